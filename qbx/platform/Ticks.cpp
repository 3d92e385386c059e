#include "Ticks.h"

#include <time.h>

namespace {
uint32_t (*g_source)() = nullptr;
}

uint32_t GetTickCount() {
    if (g_source)
        return g_source();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Wraps every 49.7 days, as the ping arithmetic expects.
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

void SetTickCountSource(uint32_t (*source)()) {
    g_source = source;
}
