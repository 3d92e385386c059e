// The offer our client adds to a file request, how our server accepts or
// refuses it and ends the file with its digest, and how the client tells
// our server's answers from an original server's echo.
#pragma once

#include <cstdint>
#include <string>

#include "Sha256.h"

class CQBXMessage;

// Client side.
// Adds the offer after the name: a resume from `offset` (0 for a fresh
// download, else a multiple of 1024) whose first `offset` bytes have
// `prefix` as their digest.
void AddOffer(CQBXMessage& request, uint64_t offset = 0, const CSha256::Digest& prefix = {});

// The offset served from and the full length that an accepting server gives
// in its answer to an offer of `offered`; false for an echo, for an answer
// without the values, and for an acceptance that does not hold together
// (sizes, types, an offset other than 0 or the one offered or past the
// length, a length that disagrees with value 0). A server taken for an
// original one this way is asked for no more than an original client asks,
// and its end is told by idEndOfFile, so that is the safe reading.
bool ReadAcceptance(const CQBXMessage& answer, uint64_t offered, uint64_t& offset,
                    uint64_t& length);
// Whether `message` (idFileLength or idEndOfFile) is our server's error
// form, and its reason, made safe to show on one line.
bool ReadError(const CQBXMessage& message, std::string& reason);
// The digest that idEndOfFile carries after an acceptance; false without one.
bool ReadEndDigest(const CQBXMessage& end, CSha256::Digest& digest);

// Server side.
// Whether a file request carries the offer.
bool HasOffer(const CQBXMessage& request);
// The resume that an offer asks for: its offset and the digest of the
// client's prefix; offset 0 for a fresh download and for a resume that does
// not hold together (not a multiple of 1024, a digest of another size).
uint64_t ReadOfferedResume(const CQBXMessage& request, CSha256::Digest& prefix);
// Turns the request's echoed offer values into the acceptance of a download
// from `offset` of a file of `length` bytes (value 0 is the caller's).
void AcceptOffer(CQBXMessage& answer, uint64_t offset, uint64_t length);
// Makes `message` the error form with `reason`: the refusal of a request,
// or the end of a file that could not be read.
void SetError(CQBXMessage& message, const std::string& reason);
// Makes value 0 of the end the digest of the whole file.
void SetEndDigest(CQBXMessage& end, const CSha256::Digest& digest);
