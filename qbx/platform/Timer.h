// A one-shot timer on the event loop of the thread that first starts it; the
// only place besides the notifier that touches Qt. Its callback runs from
// the loop, never inside Start.
#pragma once

#include <functional>
#include <memory>

class QTimer;

class CTimer {
public:
    explicit CTimer(std::function<void()> onTimeout);
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;
    ~CTimer();

    // Calls back once, `ms` from now; a timer already running starts again.
    void Start(int ms);
    void Stop();
    bool IsActive() const;

private:
    std::function<void()> m_onTimeout;
    // Made at the first Start, so that it belongs to the loop it runs on.
    std::unique_ptr<QTimer> m_timer;
};
