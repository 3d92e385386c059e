#include "EventDispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Ticks.h"

namespace {
using qbx::NowMs;

constexpr uint32_t kEventsOf[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
} // namespace

CEventDispatcher::CEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
}

CEventDispatcher::~CEventDispatcher() {
    ::close(m_wake);
    ::close(m_epoll);
}

void CEventDispatcher::UpdateWatch(int fd) {
    Watch& w = m_watches[size_t(fd)];
    uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type)
        if (w.notifiers[type])
            wanted |= kEventsOf[type];
    if (wanted == w.events)
        return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = fd;
    // A descriptor closed without unregistering has left the epoll set on
    // its own, and its number may be back: fall back from one call to the other.
    if (wanted == 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    } else if (w.events == 0) {
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    } else if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    w.events = wanted;
}

void CEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (size_t(fd) >= m_watches.size())
        m_watches.resize(size_t(fd) + 1);
    Watch& w = m_watches[size_t(fd)];
    // Another notifier in the place means that its descriptor was closed
    // under it and the number given out again: the epoll set has lost the
    // number, even though the events it should watch are the same.
    if (w.notifiers[type] && w.notifiers[type] != notifier)
        w.events = 0;
    w.notifiers[type] = notifier;
    ++w.generation;
    UpdateWatch(fd);
}

void CEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || size_t(fd) >= m_watches.size() || type < 0 || type > 2)
        return;
    Watch& w = m_watches[size_t(fd)];
    if (w.notifiers[type] != notifier)
        return;
    w.notifiers[type] = nullptr;
    ++w.generation;
    UpdateWatch(fd);
}

void CEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                     QObject* object) {
    m_timers.push_back({timerId, interval, timerType, object, NowMs() + interval, false});
}

bool CEventDispatcher::unregisterTimer(int timerId) {
    const auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                 [timerId](const Timer& t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool CEventDispatcher::unregisterTimers(QObject* object) {
    const auto before = m_timers.size();
    std::erase_if(m_timers, [object](const Timer& t) { return t.object == object; });
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo>
CEventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (const Timer& t : m_timers)
        if (t.object == object)
            list.append(TimerInfo(t.id, int(t.interval), t.type));
    return list;
}

int CEventDispatcher::remainingTime(int timerId) {
    for (const Timer& t : m_timers)
        if (t.id == timerId)
            return int(std::max<int64_t>(0, t.deadline - NowMs()));
    return -1;
}

// Each emission is a meta-call even with nobody listening, twice per pass;
// knowing whether anyone listens is cheaper than asking every time. No count:
// Qt reports one disconnection for several connections, or one invalid
// method for a receiver's whole set, so a count drifts. Nor can the
// notifications ask: Qt may hold the lock that asking takes. The next pass asks.
void CEventDispatcher::UpdateListeners() {
    m_bAwakeHeard = isSignalConnected(QMetaMethod::fromSignal(&CEventDispatcher::awake));
    m_bBlockHeard = isSignalConnected(QMetaMethod::fromSignal(&CEventDispatcher::aboutToBlock));
}

void CEventDispatcher::connectNotify(const QMetaMethod&) {
    m_bListenersChanged.store(true);
}

void CEventDispatcher::disconnectNotify(const QMetaMethod&) {
    m_bListenersChanged.store(true);
}

void CEventDispatcher::wakeUp() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void CEventDispatcher::interrupt() {
    m_interrupt.store(true);
    wakeUp();
}

int CEventDispatcher::TimeoutMs() const {
    int64_t next = -1;
    for (const Timer& t : m_timers)
        if (!t.active && (next < 0 || t.deadline < next))
            next = t.deadline;
    if (next < 0)
        return -1;
    return int(std::clamp<int64_t>(next - NowMs(), 0, 24 * 3600 * 1000));
}

int CEventDispatcher::ActivateTimers() {
    if (m_timers.empty())
        return 0;
    const int64_t now = NowMs();
    std::vector<std::pair<int64_t, int>> due; // deadline, id
    for (const Timer& t : m_timers)
        if (!t.active && t.deadline <= now)
            due.emplace_back(t.deadline, t.id);
    // Earliest first; timers due at once keep the order they were started in.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    int fired = 0;
    for (const auto& entry : due) {
        const int id = entry.second;
        // Earlier timer events may have removed or restarted this one.
        auto find = [this, id] {
            return std::find_if(m_timers.begin(), m_timers.end(),
                                [id](const Timer& t) { return t.id == id; });
        };
        auto it = find();
        if (it == m_timers.end() || it->active || it->deadline > now)
            continue;
        // A timer that fell behind skips the missed periods.
        it->deadline += it->interval;
        if (it->deadline <= now)
            it->deadline = now + it->interval;
        it->active = true;
        QObject* object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        it = find();
        if (it != m_timers.end())
            it->active = false;
    }
    return fired;
}

bool CEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    m_interrupt.store(false);
    const uint32_t pass = ++m_nPasses;
    if (m_bListenersChanged.load(std::memory_order_relaxed) && m_bListenersChanged.exchange(false))
        UpdateListeners();
    if (m_bAwakeHeard)
        emit awake();
    QCoreApplication::sendPostedEvents();

    const bool wait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.load();
    if (wait && m_bBlockHeard)
        emit aboutToBlock();
    if (m_interrupt.load())
        return false;

    epoll_event ready[32];
    int n = epoll_wait(m_epoll, ready, 32, wait ? TimeoutMs() : 0);
    if (n < 0)
        n = 0; // EINTR: a signal; go round again

    struct Due {
        int fd;
        uint32_t events;
        uint32_t generation;
    };
    Due due[32];
    int count = 0;
    // A wake-up mostly stands for posted events, which the next pass sends:
    // it counts as work, so that processing "until nothing is left" goes on.
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == m_wake) {
            uint64_t value;
            [[maybe_unused]] const ssize_t r = ::read(m_wake, &value, sizeof value);
            woken = true;
            continue;
        }
        if (size_t(fd) < m_watches.size())
            due[count++] = {fd, ready[i].events, m_watches[size_t(fd)].generation};
    }

    int activated = 0;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers)) {
        // A loop nested in a handler has polled afresh and served what was
        // still ready; the rest of this list is old news by then.
        for (int i = 0; i < count && m_nPasses == pass; ++i) {
            for (int type = 0; type < 3 && m_nPasses == pass; ++type) {
                // A notifier may go, or its descriptor be reused, while an
                // earlier one is handled: only the one that was polled hears.
                const Watch& w = m_watches[size_t(due[i].fd)];
                if (w.generation != due[i].generation)
                    break;
                const uint32_t hit = kEventsOf[type] | (type != 2 ? EPOLLERR | EPOLLHUP : 0);
                if (!w.notifiers[type] || !(due[i].events & hit))
                    continue;
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(w.notifiers[type], &event);
                ++activated;
            }
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers))
        activated += ActivateTimers();
    return activated > 0 || woken;
}
