/*
 * Serves both clocks from one monotonic reading; a replacement source changes only the 32-bit tick
 * count, while NowMs keeps following the system clock.
 */
#include "Ticks.h"

#include <time.h>

namespace {
uint32_t (*g_source)() = nullptr;

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}
} // namespace

uint32_t GetTickCount() {
    if (g_source)
        return g_source();
    // Wraps every 49.7 days, as the ping arithmetic expects.
    return uint32_t(MonotonicMs());
}

void SetTickCountSource(uint32_t (*source)()) {
    g_source = source;
}

int64_t qbx::NowMs() {
    return int64_t(MonotonicMs());
}
