// SIGINT and SIGTERM as events of the Qt loop, through a signalfd. A signal
// never interrupts a system call; the engines' socket waits watch the
// descriptor (given to them as their interrupt descriptor) and give up when
// it turns readable. SIGUSR2, the operator's request for a new browser
// token, has a watcher of its own and interrupts nothing.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalWatcher {
public:
    // Blocks the watched signals for the whole process; call before any
    // thread exists so that none of them receives the signals instead.
    static void BlockSignals();

    enum class Watched { stop, renew };
    explicit CSignalWatcher(std::function<void(int signal)> onSignal,
                            Watched watched = Watched::stop);
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;
    ~CSignalWatcher();

    bool IsValid() const { return m_fd >= 0; }
    // Readable while a signal is pending: the engines' waits on a peer end
    // as soon as one is (SetInterruptFd). It must outlive them.
    int Fd() const { return m_fd; }

private:
    void OnReadable();

    std::function<void(int)> m_onSignal;
    bool m_bStops = true;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
