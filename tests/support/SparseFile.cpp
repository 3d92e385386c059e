/*
 * Builds a test file that looks large but takes little disk space. ftruncate gives it its length
 * as a hole, then short blocks of pseudo-random bytes are written at fixed offsets. Offsets and
 * bytes depend only on `size`, while `length` merely cuts them off, so a part can be compared with
 * the start of the whole.
 */
#include "SparseFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace qbxtest {

::testing::AssertionResult MakeSparseFile(const std::string& path, uint64_t size, uint64_t length) {
    constexpr uint64_t kGiB = uint64_t(1) << 30;
    constexpr uint64_t kMark = 1024;
    length = std::min(length, size);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot create " << path << ": " << strerror(errno);
    if (ftruncate(fd, off_t(length)) != 0) {
        const int error = errno;
        close(fd);
        return ::testing::AssertionFailure()
               << "cannot make " << path << " " << length << " bytes long: " << strerror(error);
    }
    // The same marks in the same order for every length, so that a part
    // holds exactly the first bytes of the whole.
    const uint64_t end = size >= kMark ? size - kMark : 0;
    // The middle marks straddle their boundary: the one at 2 GiB - 100 puts 100 bytes before it
    // and 924 after. Below 1 KiB, `end` is 0 and the first mark is written twice, with equal
    // bytes.
    for (const uint64_t at : {uint64_t(0), 2 * kGiB - 100, 4 * kGiB - 700, end}) {
        if (at >= length)
            continue;
        // Seeding with the offset gives each mark its own bytes, the same on every run.
        std::mt19937_64 random(at);
        std::string mark(kMark, '\0');
        for (char& c : mark)
            c = char(random());
        // Cuts a mark at the file's end, so that pwrite cannot make it longer: with `length` 1000,
        // the mark at 0 gets 1000 bytes.
        const size_t count = size_t(std::min({kMark, length - at, size - at}));
        if (pwrite(fd, mark.data(), count, off_t(at)) != ssize_t(count)) {
            const int error = errno;
            close(fd);
            return ::testing::AssertionFailure()
                   << "cannot write " << path << " at " << at << ": " << strerror(error);
        }
    }
    if (close(fd) != 0)
        return ::testing::AssertionFailure() << "cannot close " << path << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

} // namespace qbxtest
