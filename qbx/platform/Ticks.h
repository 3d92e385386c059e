// The program's clocks: the millisecond tick count of ping answers,
// replaceable for tests, and the steady clock that every deadline and time-out
// is measured on.
#pragma once

#include <cstdint>

uint32_t GetTickCount();
// A null source restores the system's monotonic clock.
void SetTickCountSource(uint32_t (*source)());

namespace qbx {
// Milliseconds on the monotonic clock: it never jumps with the wall clock.
int64_t NowMs();
} // namespace qbx
