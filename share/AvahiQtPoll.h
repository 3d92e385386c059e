// Avahi's main-loop interface over the running Qt event loop: descriptor
// watches are socket notifiers, time-outs single-shot timers. Whatever event
// dispatcher the program installed drives the responder's connection, on the
// program's one thread.
#pragma once

#include <avahi-common/watch.h>

class CAvahiQtPoll {
public:
    CAvahiQtPoll();
    CAvahiQtPoll(const CAvahiQtPoll&) = delete;
    CAvahiQtPoll& operator=(const CAvahiQtPoll&) = delete;

    // Valid as long as this object; every watch and time-out made through it
    // must be freed before (avahi_client_free does that).
    const AvahiPoll* Get() const { return &m_poll; }

private:
    AvahiPoll m_poll{};
};
