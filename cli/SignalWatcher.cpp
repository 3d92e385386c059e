#include "SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace {

int g_caught = 0;

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void CSignalWatcher::BlockSignals() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int CSignalWatcher::Caught() {
    if (g_caught != 0)
        return g_caught;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (const int signal : {SIGINT, SIGTERM})
        if (sigismember(&pending, signal) == 1)
            return signal;
    return 0;
}

CSignalWatcher::CSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal)) {
    const sigset_t set = WatchedSignals();
    m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { OnReadable(); });
}

CSignalWatcher::~CSignalWatcher() {
    m_notifier.reset();
    if (m_fd >= 0)
        close(m_fd);
}

void CSignalWatcher::OnReadable() {
    signalfd_siginfo info{};
    while (read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        // Taken from the descriptor, the request must still cut every later
        // wait short: the program is on its way out.
        qbx::SetInterrupted();
        const int signal = int(info.ssi_signo);
        if (g_caught == 0 && (signal == SIGINT || signal == SIGTERM))
            g_caught = signal;
        m_onSignal(signal);
    }
}
