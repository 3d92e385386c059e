// Read readiness of one descriptor on the owning thread's event loop; the
// only place that touches Qt's socket notifier.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CNotifier {
public:
    CNotifier(int fd, std::function<void()> onReady);
    CNotifier(const CNotifier&) = delete;
    CNotifier& operator=(const CNotifier&) = delete;
    ~CNotifier();

    void SetEnabled(bool enabled);
    bool IsEnabled() const;
    // Off now, on again after `ms`.
    void PauseFor(int ms);
    // Calls `onSoon` from the event loop soon: for bytes already taken from
    // the descriptor that are still to be handled.
    void CallSoon();
    void SetSoonHandler(std::function<void()> onSoon);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
