// The offer our client adds to a file request, how our server accepts it,
// and how the client tells an acceptance from an original server's echo.
#pragma once

#include <cstdint>

class CQBXMessage;

// Adds the offer of a fresh download (offset 0, no digest) after the name.
void AddOffer(CQBXMessage& request);

// The full length that an accepting server gives in its answer to an offer;
// false for an echo, for an answer without the values, and for an
// acceptance that does not hold together (sizes, types, an offset other than
// the 0 offered, a length that disagrees with value 0). A server taken for
// an original one this way is asked for no more than an original client
// asks, and its end is told by idEndOfFile, so that is the safe reading.
bool ReadAcceptance(const CQBXMessage& answer, uint64_t& length);

// Server side: whether a file request carries the offer.
bool HasOffer(const CQBXMessage& request);
// Turns the request's echoed offer values into the acceptance of a download
// from byte 0 of a file of `length` bytes (value 0 is the caller's).
void AcceptOffer(CQBXMessage& answer, uint64_t length);
