// Files too large to read into memory, compared as they are.
#pragma once

#include <cstdint>
#include <string>

namespace qbxtest {

// Compares two files block by block; the first offset that differs (the
// shorter one's length when one is a prefix of the other), or -1.
int64_t FirstDifference(const std::string& a, const std::string& b);

} // namespace qbxtest
