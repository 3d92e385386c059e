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
