#include "SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace {

sigset_t WatchedSignals(CSignalWatcher::Watched watched) {
    sigset_t set;
    sigemptyset(&set);
    if (watched == CSignalWatcher::Watched::stop) {
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
    } else {
        sigaddset(&set, SIGUSR2);
    }
    return set;
}

} // namespace

void CSignalWatcher::BlockSignals() {
    for (const Watched watched : {Watched::stop, Watched::renew}) {
        const sigset_t set = WatchedSignals(watched);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
}

CSignalWatcher::CSignalWatcher(std::function<void(int)> onSignal, Watched watched)
    : m_onSignal(std::move(onSignal)), m_bStops(watched == Watched::stop) {
    const sigset_t set = WatchedSignals(watched);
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
        if (m_bStops)
            qbx::SetInterrupted();
        m_onSignal(int(info.ssi_signo));
    }
}
