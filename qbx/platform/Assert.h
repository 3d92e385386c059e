// Checks of a caller's preconditions and of the engines' state changes. A
// broken one is a programming error, never a peer's doing (bad bytes raise
// the archive and file exceptions), so it stops the program at once, saying
// where. On in the builds that tests and the sanitizer stage run
// (QBX_ASSERTIONS, the default), off in the package's release build.
#pragma once

namespace qbx {
[[noreturn]] void AssertionFailed(const char* condition, const char* why, const char* file,
                                  int line);
} // namespace qbx

#if QBX_ASSERTIONS
#define QBX_ASSERT(condition, why)                                                                 \
    ((condition) ? void(0) : ::qbx::AssertionFailed(#condition, why, __FILE__, __LINE__))
#else
// Still compiled, so that a check cannot rot unseen, but never evaluated.
#define QBX_ASSERT(condition, why) ((void)sizeof((condition) ? 1 : 0))
#endif
