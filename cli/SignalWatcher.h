// Signals as events of the Qt loop, through a signalfd. A signal never
// interrupts a system call. SIGINT and SIGTERM end the program: the engines'
// socket waits watch that watcher's descriptor (given to them as their
// interrupt descriptor) and give up when it turns readable. SIGUSR1 asks a
// running program for something (serve: open pairing) and cuts no wait short,
// as does SIGUSR2 (serve: a new token for browsers).
#pragma once

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

class CSignalWatcher {
public:
    // Blocks the watched signals for the whole process; call before any
    // thread exists so that none of them receives the signals instead.
    static void BlockSignals();

    // SIGINT and SIGTERM.
    explicit CSignalWatcher(std::function<void(int signal)> onSignal);
    // Signals that ask something of the program (of those BlockSignals
    // blocks), told with no interrupt of any wait.
    CSignalWatcher(const std::vector<int>& requests, std::function<void(int signal)> onSignal);
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;
    ~CSignalWatcher();

    // The signal that asked the program to end: the first one taken from a
    // watcher's descriptor, else one still waiting there; 0 for none.
    static int Caught();

    bool IsValid() const { return m_fd >= 0; }
    // Readable while a signal is pending: the engines' waits on a peer end
    // as soon as one is (SetInterruptFd). It must outlive them.
    int Fd() const { return m_fd; }

private:
    CSignalWatcher(const std::vector<int>& watched, bool interrupts,
                   std::function<void(int)> onSignal);
    void OnReadable();

    int m_fd = -1;
    bool m_bInterrupts = true;
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
