// Bounded waits on the Qt event loop, for tests that drive engines on the
// test's own thread.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace qbxtest {

// Generous on purpose: the suite runs many tests at once on machines that do
// other work too, and a wait that succeeds returns as soon as its condition
// holds. Only a wait that fails lasts this long.
inline constexpr int kWaitMs = 60000;

// Serves events until `done` holds or `timeoutMs` has passed; returns done().
inline bool SpinUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    // Wakes the wait now and then, so conditions that change outside the
    // event loop (another thread, another process) are seen too.
    QTimer wake;
    wake.start(2);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Serves events for about `ms` milliseconds: only for checks that something
// does NOT happen, where a slow machine can make the check weaker but never
// makes it fail.
inline void SpinFor(int ms) {
    SpinUntil([] { return false; }, ms);
}

} // namespace qbxtest
