/*
 * Reads two files in step, a block of 1 MiB at a time, so memory use does not grow with their
 * size. A file that cannot be opened reads as empty.
 */
#include "FileCompare.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace qbxtest {

int64_t FirstDifference(const std::string& a, const std::string& b) {
    std::ifstream one(a, std::ios::binary);
    std::ifstream two(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    int64_t offset = 0;
    for (;;) {
        one.read(x.data(), std::streamsize(x.size()));
        two.read(y.data(), std::streamsize(y.size()));
        const std::streamsize n = one.gcount();
        if (n != two.gcount())
            return offset + std::min(n, two.gcount());
        if (n == 0)
            return -1;
        if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) {
            // The index in the block is added to the bytes before it: index 5 of the second block
            // gives 1048581.
            const auto [p, q] = std::mismatch(x.begin(), x.begin() + n, y.begin());
            return offset + (p - x.begin());
        }
        offset += n;
    }
}

} // namespace qbxtest
