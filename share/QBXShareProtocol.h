// The download protocol spoken by both programs.
#pragma once

#include <cstdint>

enum : int32_t {
    idFileList = 0,
    idRequestFile = 1,
    idFileLength = 2,
    idRequestChunk = 3,
    idFileChunk = 4,
    idEndOfFile = 5,
};

inline constexpr uint32_t kChunkSize = 1024;

// The ports an operator or a user may give, and the one offered first.
inline constexpr int32_t kMinPort = 1;
inline constexpr int32_t kMaxPort = 9999;
inline constexpr int32_t kDefaultPort = 6000;
// A free port is looked for from here up, above the well-known ones.
inline constexpr int32_t kFirstFreePort = 1024;

// An extension that an original peer never sees. Every value after index 0
// of idRequestFile comes back unchanged in an original server's
// idFileLength, so our client offers it there; an echo tells it that the
// server speaks only the original protocol, which it then speaks too. Our
// server answers an offer with the accepted tag and sends nothing new to a
// client that made none.
//
// Offer, idRequestFile: value 0 the name; value 1 kOfferTag; value 2 bytes,
// the 8-byte little-endian resume offset K (0 for a fresh download, else a
// multiple of kChunkSize); value 3 bytes, the 32-byte SHA-256 of the
// client's first K bytes (no bytes when K is 0).
// Acceptance, idFileLength: value 0 the length modulo 2^32 (as always);
// value 1 kAcceptedTag; value 2 bytes, the 8-byte offset served from (K when
// the server's first K bytes have that digest, else 0); value 3 bytes, the
// 8-byte full length. The chunk requests that follow obey the one-at-a-time
// count for what is left: ceil((length - offset) / 1024) + 1.
// Refusal, idFileLength: value 0 the integer 0; value 1 kErrorTag; value 2
// a short reason text, shown to the user. The server holds no file then.
// End, idEndOfFile, after an acceptance: value 0 bytes, the 32-byte SHA-256
// of the whole file (bytes 0 to length, the resumed prefix included); or,
// when the file could not be read to its end, value 1 kErrorTag and value 2
// the reason, in place of the digest.
inline constexpr char kOfferTag[] = "qbxshare/1";
inline constexpr char kAcceptedTag[] = "qbxshare/1 ok";
inline constexpr char kErrorTag[] = "qbxshare/1 error";
enum : int {
    kOfferTagIndex = 1,
    kOfferOffsetIndex = 2,
    kOfferDigestIndex = 3,
    kAcceptedOffsetIndex = 2,
    kAcceptedLengthIndex = 3,
    kErrorTagIndex = 1,
    kErrorReasonIndex = 2,
    kEndDigestIndex = 0,
};
inline constexpr uint32_t kOfferOffsetBytes = 8;
inline constexpr uint32_t kOfferDigestBytes = 32;
// A reason longer than this is cut: it is one line of a message box.
inline constexpr uint32_t kMaxErrorReasonBytes = 200;
