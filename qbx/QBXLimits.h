// Bounds that keep one peer from holding the single thread.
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
} // namespace qbx
