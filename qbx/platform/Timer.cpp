/*
 * Runs a callback through one single-shot QTimer, made by the first Start and reused by later
 * ones; before that, Stop does nothing and IsActive is false.
 */
#include "Timer.h"

#include <QThread>
#include <QTimer>

#include "Assert.h"

CTimer::CTimer(std::function<void()> onTimeout) : m_onTimeout(std::move(onTimeout)) {}

CTimer::~CTimer() = default;

void CTimer::Start(int ms) {
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] { m_onTimeout(); });
    }
    QBX_ASSERT(m_timer->thread() == QThread::currentThread(),
               "a timer is started on the thread whose loop runs it");
    // A negative wait counts as 0, so the callback still comes from the loop.
    m_timer->start(ms < 0 ? 0 : ms);
}

void CTimer::Stop() {
    if (m_timer)
        m_timer->stop();
}

bool CTimer::IsActive() const {
    return m_timer && m_timer->isActive();
}
