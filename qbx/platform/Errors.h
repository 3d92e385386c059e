// How qbx/ and qbx/platform report a failure: the operation answers false
// (or SOCKET_ERROR) and keeps an error code, which ErrorText words. A code
// is an errno value as the system gave it (positive) or one of the
// library's own below (negative); 0 is none. Inside the messaging core a
// peer's bad bytes raise the archive and file exceptions instead, and the
// engines catch them at their edge (qbx::CatchDataErrors, Exceptions.h) and
// turn them into a disconnect reason.
#pragma once

#include <string>

namespace qbx {
enum ErrorCode : int {
    errNone = 0,
    errNoAddress = -1,   // the host name has no IPv4 address, or the lookup failed
    errInterrupted = -2, // the program was asked to end meanwhile
};

// The words for `code`: the system's own for an errno value.
std::string ErrorText(int code);

// What a step that never waits answers (a handshake or a frame taken as far
// as the bytes already here allow): done, more bytes needed, or failed, the
// failure's code kept by the object as for any other call.
enum class EProgress { done, more, failed };
} // namespace qbx
