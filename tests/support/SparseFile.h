// Files past 4 GiB on a disk without 4 GiB to spare: a hole but for a few
// marks of pseudo-random bytes, so that a block put in the wrong place or
// lost on the way shows when the copy is compared with the original.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qbxtest {

// A file of `size` bytes at `path`, a hole but for 1 KiB marks at its start,
// around 2 GiB and 4 GiB and at its end. With a `length` below `size`, the
// first `length` bytes of that same file: a part of it, as a .part is.
::testing::AssertionResult MakeSparseFile(const std::string& path, uint64_t size,
                                          uint64_t length = UINT64_MAX);

} // namespace qbxtest
