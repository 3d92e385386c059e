#include "RequestWindow.h"

#include <algorithm>

void CRequestWindow::Set(int window) {
    m_nSet = std::clamp(window, 1, kMax);
    m_nCurrent = m_nSet;
}

void CRequestWindow::OnIdleRequestAnswered(Clock::time_point now) {
    if (m_requestSent == Clock::time_point{})
        return;
    m_roundTrip = std::min(m_roundTrip, now - m_requestSent);
    m_requestSent = {};
    // The pause between files says nothing of the rate.
    m_since = now;
    m_nAnswersSince = m_nAnswers;
}

void CRequestWindow::Sample(Clock::time_point now) {
    const Clock::duration elapsed = now - m_since;
    const uint64_t answers = m_nAnswers - m_nAnswersSince;
    const bool measured = m_since != Clock::time_point{};
    m_since = now;
    m_nAnswersSince = m_nAnswers;
    if (!measured || m_roundTrip == Clock::duration::max() || elapsed.count() <= 0)
        return;
    // The answers of two round trips at the rate of the last sample.
    const double wanted =
        2.0 * double(answers) * double(m_roundTrip.count()) / double(elapsed.count());
    m_nCurrent = int(std::clamp(wanted, double(m_nSet), double(kMax)));
}
