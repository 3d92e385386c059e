/*
 * Fills Avahi's table of main-loop functions so that a descriptor watch becomes up to two socket
 * notifiers and a time-out becomes a timer. Avahi creates, changes and frees these objects through
 * the table; Qt's event loop then calls back with the user data given at creation. All state sits
 * in the heap objects, which belong to the caller from the New function until the matching Free.
 */
#include "AvahiQtPoll.h"

#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <sys/time.h>

// The names Avahi declares; defined here, outside any namespace.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // The event last delivered, kept after the callback returns; 0 until the first one.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    // Made when a direction is first wanted, so either may stay null.
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer timer;
};

namespace {

void Fire(AvahiWatch* watch, AvahiWatchEvent event) {
    // Our dispatchers wake a read notifier for a hang-up or an error too;
    // reading is how the D-Bus library then learns of it.
    watch->happened = event;
    // The callback may free the watch: nothing of it is touched afterwards.
    watch->callback(watch, watch->fd, event, watch->userdata);
}

void WatchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
    // Error and hang-up have no notifier of their own: a watch that asks only for those still gets
    // a read notifier, and hears AVAHI_WATCH_IN.
    const bool wantRead = events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP);
    const bool wantWrite = events & AVAHI_WATCH_OUT;
    if (wantRead && !watch->read) {
        watch->read = std::make_unique<QSocketNotifier>(watch->fd, QSocketNotifier::Read);
        QObject::connect(watch->read.get(), &QSocketNotifier::activated,
                         [watch] { Fire(watch, AVAHI_WATCH_IN); });
    }
    if (wantWrite && !watch->write) {
        watch->write = std::make_unique<QSocketNotifier>(watch->fd, QSocketNotifier::Write);
        QObject::connect(watch->write.get(), &QSocketNotifier::activated,
                         [watch] { Fire(watch, AVAHI_WATCH_OUT); });
    }
    // A notifier no longer wanted is switched off, not destroyed, so a later update can switch it
    // on again.
    if (watch->read)
        watch->read->setEnabled(wantRead);
    if (watch->write)
        watch->write->setEnabled(wantWrite);
}

AvahiWatch* WatchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata) {
    auto* watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    // Last, because the notifiers are built from the descriptor stored above.
    WatchUpdate(watch, events);
    return watch;
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* watch) {
    return watch->happened;
}

void WatchFree(AvahiWatch* watch) {
    delete watch;
}

void TimeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
    if (!tv) {
        timeout->timer.stop();
        return;
    }
    // Avahi gives an absolute time of the wall clock.
    timeval now{};
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
    const long long ms =
        (long long)(tv->tv_sec - now.tv_sec) * 1000 + (long long)(tv->tv_usec - now.tv_usec) / 1000;
    // A time already past fires on the next turn of the loop; the upper bound, one day, keeps the
    // value within an int.
    timeout->timer.start(int(ms < 0 ? 0 : ms > 86400000 ? 86400000 : ms));
}

AvahiTimeout* TimeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer.setSingleShot(true);
    QObject::connect(&timeout->timer, &QTimer::timeout,
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    // With a null time the time-out exists but stays stopped until an update gives it one.
    TimeoutUpdate(timeout, tv);
    return timeout;
}

void TimeoutFree(AvahiTimeout* timeout) {
    delete timeout;
}

} // namespace

CAvahiQtPoll::CAvahiQtPoll() {
    m_poll.userdata = this;
    m_poll.watch_new = WatchNew;
    m_poll.watch_update = WatchUpdate;
    m_poll.watch_get_events = WatchGetEvents;
    m_poll.watch_free = WatchFree;
    m_poll.timeout_new = TimeoutNew;
    m_poll.timeout_update = TimeoutUpdate;
    m_poll.timeout_free = TimeoutFree;
}
