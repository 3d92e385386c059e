// SIGINT and SIGTERM as events of the Qt loop, through a signalfd. A signal
// never interrupts a system call; the engines' socket waits watch the
// descriptor (given to them as their interrupt descriptor) and give up when
// it turns readable.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalWatcher {
public:
    // Blocks the two signals for the whole process; call before any thread
    // exists so that none of them receives the signals instead.
    static void BlockSignals();

    explicit CSignalWatcher(std::function<void(int signal)> onSignal);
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
    void OnReadable();

    int m_fd = -1;
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
