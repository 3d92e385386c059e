#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <system_error>

#ifndef QBXSHARE_PATH
#error "QBXSHARE_PATH must name the qbxshare binary"
#endif

namespace rel {

std::string text::UploadStarted(const std::string& path) {
    return FormatText(kTextUploadStarted, path);
}

std::string text::ServerStarted(int port) {
    return FormatText(kTextServerStarted, port);
}

void Figure(const std::string& name, long long value, const std::string& unit) {
    // The flush puts the figure on the console even if the test dies right after. A second figure
    // of the same name within one test replaces the first in the XML output.
    std::cout << "[figure] " << name << ": " << value << ' ' << unit << std::endl;
    ::testing::Test::RecordProperty(name, std::to_string(value) + ' ' + unit);
}

void WritePatternFile(const fs::path& path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The same seed and size give the same bytes again. Overflow in the product and in the sums
    // below is plain unsigned wrap-around.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + size;
    std::vector<char> block(1 << 20);
    uint64_t left = size;
    while (left > 0) {
        const size_t n = size_t(std::min<uint64_t>(left, block.size()));
        for (size_t i = 0; i < n; i += 8) {
            // splitmix64: fast, and no two files of the suite look alike.
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            // The last word is cut to what is left: for 1025 bytes, 128 whole words are followed
            // by 1 byte of the next. Full blocks are a multiple of 8, so the sequence runs on
            // across them without a cut.
            std::memcpy(block.data() + i, &z, std::min<size_t>(8, n - i));
        }
        out.write(block.data(), std::streamsize(n));
        left -= n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFileBytes(const fs::path& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

long long FileSize(const fs::path& path) {
    // stat follows symbolic links, so a link to a regular file yields the target's size, while a
    // folder counts as no file.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

namespace {

// Compares the first `count` bytes of two files; the offset of the first
// difference, or -1 when they agree.
long long FirstDifference(const fs::path& a, const fs::path& b, long long count) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    long long offset = 0;
    while (offset < count) {
        const auto n = std::streamsize(std::min<long long>(count - offset, 1 << 20));
        fa.read(ba.data(), n);
        fb.read(bb.data(), n);
        // A file that ends or fails early counts as different, reported at the start of the block
        // and not at the exact byte.
        if (fa.gcount() != n || fb.gcount() != n)
            return offset;
        if (std::memcmp(ba.data(), bb.data(), size_t(n)) != 0) {
            // memcmp only tells that the blocks differ; this scan finds where. A difference at
            // index 4 of the second block gives 1048576 + 4 = 1048580.
            for (std::streamsize i = 0; i < n; ++i)
                if (ba[size_t(i)] != bb[size_t(i)])
                    return offset + i;
        }
        offset += n;
    }
    return -1;
}

} // namespace

::testing::AssertionResult SameContent(const fs::path& copy, const fs::path& original) {
    // Sizes must be compared first, as FirstDifference looks at no more than the given count and
    // would miss extra bytes in a longer file. A missing original has size -1 and so fails as a
    // size mismatch.
    const long long size = FileSize(copy), want = FileSize(original);
    if (size < 0)
        return ::testing::AssertionFailure() << copy << " is missing";
    if (size != want)
        return ::testing::AssertionFailure()
               << copy << " has " << size << " bytes, the original " << want;
    const long long at = FirstDifference(copy, original, size);
    if (at >= 0)
        return ::testing::AssertionFailure() << copy << " differs at byte " << at;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsPrefixOf(const fs::path& part, const fs::path& original) {
    // An empty part passes as long as the original exists; without one, even size 0 is more than
    // -1 and fails.
    const long long size = FileSize(part), full = FileSize(original);
    if (size < 0)
        return ::testing::AssertionFailure() << part << " is missing";
    if (size > full)
        return ::testing::AssertionFailure()
               << part << " has " << size << " bytes, more than the original's " << full;
    const long long at = FirstDifference(part, original, size);
    if (at >= 0)
        return ::testing::AssertionFailure() << part << " differs at byte " << at;
    return ::testing::AssertionSuccess() << part << " holds " << size << " of " << full;
}

::testing::AssertionResult IsUnlocked(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot open " << path;
    // flock locks belong to the open file, not to the process, so this fresh open conflicts with a
    // lock held through another one, shared or exclusive. LOCK_NB makes it fail at once instead of
    // waiting, and the close below gives up the lock if it was had.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (locked)
        return ::testing::AssertionFailure() << path << " is still locked";
    return ::testing::AssertionSuccess();
}

std::unique_ptr<Server> Server::Start(const fs::path& logDir, const std::vector<fs::path>& files,
                                      const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv{QBXSHARE_PATH, "serve", "--port", "0"};
    // Extra options go before the file names, which end the command line.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    for (const auto& f : files)
        argv.push_back(f.string());
    ChildProcess::Options options;
    options.logStem = logDir / "serve";
    auto process = std::make_unique<ChildProcess>(argv, options);
    const std::string prefix = "The server is started at port ";
    const auto line = process->WaitForLine(
        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, int(Milliseconds(kWait)));
    // ADD_FAILURE marks the test as failed but does not end it, so callers must check for null
    // before they use the server.
    if (!line) {
        ADD_FAILURE() << "the server did not start" << process->Describe();
        return nullptr;
    }
    // atoi reads the digits right after the prefix and stops at the first other character: "... at
    // port 40123" gives 40123.
    const int port = std::atoi(line->c_str() + prefix.size());
    // The constructor is private, out of reach of make_unique, hence the plain new.
    return std::unique_ptr<Server>(new Server(std::move(process), port));
}

bool Server::WaitForCount(const std::string& line, size_t count, Clock::duration limit) {
    // A server that has exited can log nothing more, so its end cuts the wait short. The count is
    // taken again afterwards because that alone decides the result: the lines may have come just
    // before the exit.
    return WaitUntil([&] { return Count(line) >= count || !m_process->Running(); }, limit) &&
           Count(line) >= count;
}

::testing::AssertionResult Server::Stop() {
    m_process->Signal(SIGTERM);
    if (!m_process->WaitExit(kWait))
        return ::testing::AssertionFailure()
               << "the server did not end on SIGTERM" << m_process->Describe();
    // The exit code means something only once WaitExit has succeeded. The stop line must appear
    // exactly once, so a repeated stop fails as well.
    if (m_process->ExitCode() != 0 || Count(text::kServerStopped) != 1)
        return ::testing::AssertionFailure()
               << "the server did not stop cleanly" << m_process->Describe();
    return ::testing::AssertionSuccess();
}

std::unique_ptr<ChildProcess> StartGet(const fs::path& logDir, int port, const fs::path& folder,
                                       const std::string& name,
                                       const std::vector<std::string>& extraArgs,
                                       std::optional<rlim_t> fileSizeLimit) {
    std::vector<std::string> argv{QBXSHARE_PATH,        "get",  "--port",
                                  std::to_string(port), "--to", folder.string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The host and then the file name come last, after every option.
    argv.push_back("127.0.0.1");
    argv.push_back(name);
    ChildProcess::Options options;
    options.fileSizeLimit = fileSizeLimit;
    options.logStem = logDir / "get";
    return std::make_unique<ChildProcess>(argv, options);
}

::testing::AssertionResult Downloaded(ChildProcess& get, const fs::path& copy,
                                      const fs::path& original) {
    if (!get.WaitExit(kLongWait))
        return ::testing::AssertionFailure() << "the download did not end" << get.Describe();
    // Both signs of success are required before the copy is looked at, so a process that fails
    // after writing a complete file does not pass.
    if (get.ExitCode() != 0 || get.Output().find(text::kDownloaded) == std::string::npos)
        return ::testing::AssertionFailure() << "the download failed" << get.Describe();
    return SameContent(copy, original);
}

int CountOpenFds(pid_t pid) {
    std::error_code error;
    int count = 0;
    // Both the constructor and increment take the error code, since the process may exit during
    // the walk and the plain forms would throw. A walk that breaks off gives -1, not a partial
    // count.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

std::unique_ptr<ChildProcess> StartList(const fs::path& logDir, int port,
                                        const std::vector<std::string>& extraArgs,
                                        const std::string& host) {
    std::vector<std::string> argv{QBXSHARE_PATH, "list", "--port", std::to_string(port)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(host);
    ChildProcess::Options options;
    options.logStem = logDir / "list";
    return std::make_unique<ChildProcess>(argv, options);
}

int LowestFreeFd(pid_t pid) {
    std::vector<int> used;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        used.push_back(std::atoi(it->path().filename().c_str()));
    if (error)
        return -1;
    // The folder lists descriptors in no promised order, and the scan below works only on
    // ascending numbers. With 0, 1, 2, 4 and 5 in use, free climbs to 3, matches nothing further
    // and stays 3.
    std::sort(used.begin(), used.end());
    int free = 0;
    for (int fd : used)
        if (fd == free)
            ++free;
    return free;
}

namespace {
long StatusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const size_t length = std::strlen(field);
    // The field name must carry its colon. strtol skips the blanks after it and stops at the unit:
    // "VmHWM:    5120 kB" gives 5120.
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, length, field) == 0)
            return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}
} // namespace

long PeakRssKiB(pid_t pid) {
    return StatusKiB(pid, "VmHWM:");
}

bool ResetPeakRss(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    // The flush makes the write reach the kernel here, so that a refusal shows in the stream state
    // returned below.
    clear << "5" << std::flush;
    return bool(clear);
}

long long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: fields are counted after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the ')' and the blank after it, so the first word read is field 3, the process state.
    // The search runs from the end because the name may itself hold a ')'.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    // Clock ticks become milliseconds: 37 + 5 ticks at 100 per second give 42 * 1000 / 100 = 420.
    // Dividing first would round that down to 0.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

long VmRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Reads the current size, which can fall again, unlike the peak. The 6 below is the length of
    // "VmRSS:".
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace rel
