// The words of the file server's events, for every front end: the activity
// line of each event, and the box that a departure shows.
#pragma once

#include <string>

#include "ServerEvents.h"

std::string ActivityLine(const SServerEvent& event);

struct SServerBox {
    const char* text = nullptr; // null: no box
    unsigned type = 0;          // MB_ kinds, MessageBox.h
};
// The box of a client's departure for the engine's `reason`.
SServerBox DepartureBox(int reason);
