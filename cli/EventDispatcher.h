// A lean event dispatcher for programs without windows: epoll for socket
// notifiers, an eventfd for wake-ups, a short list for timers. Qt's own Unix
// dispatcher rebuilds its poll set on every pass, which costs more than the
// whole message exchange of a download chunk.
#pragma once

#include <QAbstractEventDispatcher>
#include <atomic>
#include <cstdint>
#include <vector>

class CEventDispatcher : public QAbstractEventDispatcher {
public:
    explicit CEventDispatcher(QObject* parent = nullptr);
    ~CEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    struct Watch {
        QSocketNotifier* notifiers[3] = {}; // indexed by QSocketNotifier::Type
        uint32_t events = 0;                // what epoll watches now
        uint32_t generation = 0;            // changes whenever a notifier comes or goes
    };
    struct Timer {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject* object;
        int64_t deadline; // steady clock, ms
        bool active;      // its event is being delivered
    };

    void UpdateWatch(int fd);
    void UpdateListeners();
    int ActivateTimers();
    int TimeoutMs() const;

    int m_epoll = -1;
    int m_wake = -1;
    std::vector<Watch> m_watches; // by descriptor
    std::vector<Timer> m_timers;
    std::atomic<bool> m_interrupt{false};
    bool m_bAwakeHeard = false;
    bool m_bBlockHeard = false;
    std::atomic<bool> m_bListenersChanged{false};
    uint32_t m_nPasses = 0; // tells a pass that a loop nested in it has run
};
