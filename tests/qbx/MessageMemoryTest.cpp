// A peer's announced counts and lengths must not turn into allocations: a
// reader given a few bytes that announce gigabytes fails with end of file
// having taken little memory. Checked in a child process whose address
// space is capped a little above what it already uses.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QBXMessage.h"
#include "TestStreams.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

#if defined(__SANITIZE_ADDRESS__)
#define QBX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_ASAN 1
#endif
#endif

namespace {
// 64 << 20 is 67108864 bytes (64 MiB): ample for the child's ordinary work and the 100000 bytes
// some rows really send, but far below the 2 GiB and 4 GiB the streams announce.
constexpr size_t kHeadroom = 64 << 20;

// The values double as the child's exit status, so each has to stay within 0 to 255. endOfFile is
// the one the test wants.
enum Outcome { endOfFile = 0, outOfMemory = 1, otherFailure = 2, noFailure = 3, noChild = 4 };

// The first number in statm is the size of the whole address space in pages, the same quantity
// RLIMIT_AS limits. When it cannot be read the result is 0.
size_t AddressSpaceInUse() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

Outcome ReadCapped(const std::vector<uint8_t>& stream) {
    // The limit is set in a child so that the test process itself keeps its full address space.
    const pid_t pid = fork();
    if (pid < 0)
        return noChild;
    if (pid == 0) {
        const rlimit cap{AddressSpaceInUse() + kHeadroom, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &cap) != 0)
            _exit(noChild);
        int outcome = noFailure;
        try {
            CMemoryFile file(stream);
            CArchive ar(&file, CArchive::load);
            CQBXMessage m;
            for (int i = 0; i < 3; ++i)
                m.Serialize(ar);
        } catch (const CArchiveException& e) {
            // Only the end-of-file cause counts as the wanted result; an archive error with
            // another cause fails the row.
            outcome = e.m_cause == CArchiveException::endOfFile ? endOfFile : otherFailure;
        } catch (const std::bad_alloc&) {
            outcome = outOfMemory;
        } catch (...) {
            outcome = otherFailure;
        }
        // _exit skips exit handlers and the stdio buffers inherited from the parent, and keeps the
        // child from returning into the test runner and running the remaining tests a second time.
        _exit(outcome);
    }
    int status = 0;
    // A wait interrupted by a signal returns -1 and is simply repeated.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal has no exit status, so a crash is mapped to otherFailure instead
    // of passing as 0.
    return WIFEXITED(status) ? Outcome(WEXITSTATUS(status)) : otherFailure;
}

TEST(MessageMemory, AnnouncedSizesAllocateNothingLarge) {
#ifdef QBX_ASAN
    GTEST_SKIP() << "the sanitizer reserves more address space than the cap allows";
#endif
    const std::string primer =
        "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 07 00 00 00 00 00 00 00 ";
    const std::string one = "01 80 01 00 00 00 01 00 00 00 ";
    // With real bytes behind the announced length the reader has data to take in before the stream
    // runs out, which a check for an empty remainder alone would not exercise.
    const std::vector<uint8_t> someBytes(100000, 0x5A);
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
    } rows[] = {
        {"2^31-1 values", HexBytes(primer + "01 80 01 00 00 00 FF FF FF 7F")},
        {"2^31-1 values, a few of them sent",
         HexBytes(primer +
                  "01 80 01 00 00 00 FF FF FF 7F 0A 00 05 01 00 00 00 00 00 00 00 0B 00 00 00 "
                  "00")},
        {"bytes of 4 GiB", HexBytes(primer + one + "0B FF FF FF FF")},
        {"bytes of 4 GiB, 100000 sent",
         Concat({HexBytes(primer + one + "0B FF FF FF FF"), someBytes})},
        {"text of 4 GiB", HexBytes(primer + one + "0A FF FF FF FE FF FF FF")},
        {"text of 4 GiB, 100000 sent",
         Concat({HexBytes(primer + one + "0A FF FF FF FE FF FF FF"), someBytes})},
        {"text of 2 GiB in the eight-byte form",
         HexBytes(primer + one + "0A FF FF FF FF FF FF FF FF FF FF 7F 00 00 00 00")},
        {"UTF-16 text of 2^31-1 units",
         HexBytes(primer + one + "0A FF FE FF FF FF FF FF FF FF 7F")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ReadCapped(row.stream), endOfFile) << row.name;
}
} // namespace
