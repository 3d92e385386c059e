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
