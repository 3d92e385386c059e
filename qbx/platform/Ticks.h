// The millisecond tick count of ping answers, replaceable for tests.
#pragma once

#include <cstdint>

uint32_t GetTickCount();
// A null source restores the system's monotonic clock.
void SetTickCountSource(uint32_t (*source)());
