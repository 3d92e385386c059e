/*
 * Signals are blocked first, so they stay pending until a watcher's signalfd takes them instead of
 * running their default action. The notifier then calls OnReadable from the event loop, which
 * drains the descriptor and passes each signal number to the callback. g_caught is shared by the
 * watchers and keeps the first ending signal for Caught.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace {

int g_caught = 0;

sigset_t SetOf(const std::vector<int>& watched) {
    sigset_t set;
    sigemptyset(&set);
    for (const int each : watched)
        sigaddset(&set, each);
    return set;
}

} // namespace

void CSignalWatcher::BlockSignals() {
    const sigset_t set = SetOf({SIGINT, SIGTERM, SIGUSR1, SIGUSR2});
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int CSignalWatcher::Caught() {
    if (g_caught != 0)
        return g_caught;
    // A signal not yet read from a descriptor shows only as pending; with both pending, SIGINT is
    // reported.
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (const int signal : {SIGINT, SIGTERM})
        if (sigismember(&pending, signal) == 1)
            return signal;
    return 0;
}

CSignalWatcher::CSignalWatcher(std::function<void(int)> onSignal)
    : CSignalWatcher({SIGINT, SIGTERM}, true, std::move(onSignal)) {}

CSignalWatcher::CSignalWatcher(const std::vector<int>& requests, std::function<void(int)> onSignal)
    : CSignalWatcher(requests, false, std::move(onSignal)) {}

CSignalWatcher::CSignalWatcher(const std::vector<int>& watched, bool interrupts,
                               std::function<void(int)> onSignal)
    : m_bInterrupts(interrupts), m_onSignal(std::move(onSignal)) {
    const sigset_t set = SetOf(watched);
    m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without a descriptor there is no notifier, so the callback never runs.
    if (m_fd < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { OnReadable(); });
}

CSignalWatcher::~CSignalWatcher() {
    // The notifier goes before the descriptor it watches is closed.
    m_notifier.reset();
    if (m_fd >= 0)
        close(m_fd);
}

void CSignalWatcher::OnReadable() {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so read fails once it is empty and ends the loop. Two
    // SIGUSR1 sent before a read merge into one call.
    while (read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        // Taken from the descriptor, the request must still cut every later
        // wait short: the program is on its way out.
        const int signal = int(info.ssi_signo);
        if (m_bInterrupts) {
            qbx::SetInterrupted();
            if (g_caught == 0)
                g_caught = signal;
        }
        m_onSignal(signal);
    }
}
