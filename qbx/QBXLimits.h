// Bounds that keep one peer from holding the single thread or its memory.
#pragma once

#include <cstddef>

namespace qbx {
// One read notification handles at most this many messages while more bytes
// wait on the socket; the rest come with the next notification, in order. A
// batch list grown past it is not kept for the next notification either.
inline constexpr size_t kMaxMessagesPerNotification = 64;

// Each direction of a connection buffers this much: one read takes whatever
// has arrived, up to it, and the answers of one batch leave in few sends.
inline constexpr int kStreamBufferSize = 256 * 1024;

// The memory that reading one incoming message may cost, values and their
// bytes together; a message past it fails as a failed read. Every message a
// client sends is tiny (a request carries one path); a file list of 100,000
// full paths fits in the client's.
inline constexpr size_t kServerMaxMessageBytes = size_t(1) << 20;
inline constexpr size_t kClientMaxMessageBytes = size_t(64) << 20;

// A listener out of descriptors stays readable; it is left alone this long
// before accepting is tried again.
inline constexpr int kAcceptPauseMs = 200;
} // namespace qbx
