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
    // Calls back from the event loop soon, as if the descriptor were ready:
    // for bytes already taken from it that are still to be handled.
    void CallSoon();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
