// Bounds that keep one peer from holding the single thread or its memory.
#pragma once

#include <cstddef>

namespace qbx {
// One read notification handles at most this many messages while more bytes
// wait on the socket; the rest come with the next notification, in order. A
// batch list grown past it is not kept for the next notification either.
inline constexpr size_t kMaxMessagesPerNotification = 64;

// One read notification of a server's connection handles at most this many
// messages, even when all of them have arrived already: the rest wait for
// the connection's next turn, so that one fast client cannot starve the
// others of the single thread. About 1 MiB of chunk answers.
inline constexpr size_t kMaxMessagesPerTurn = 1024;

// Each direction of a connection buffers up to this much: one read takes
// whatever has arrived, up to it, and the answers of one batch leave in few
// sends. The buffers start small and grow only while bytes flow; a server
// gives them back when a connection's batch leaves them empty, so an idle
// connection costs little.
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
