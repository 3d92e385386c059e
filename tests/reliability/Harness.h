// Programs under test as child processes, the files they move, and bounded
// waits: what every reliability case needs around the qbxshare binary.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QBXClientTexts.h"
#include "QBXServerTexts.h"

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "RawPeer.h"
#include "TempFolder.h"
#include "WireBytes.h"

namespace rel {

namespace fs = std::filesystem;
// Processes, raw peers and the byte form come from the shared test support.
using namespace qbxtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: machines running the suite are shared and noisy.
inline constexpr std::chrono::milliseconds kWait = std::chrono::milliseconds(kWaitMs);
inline constexpr std::chrono::milliseconds kLongWait = 120s;

// Texts exactly as the programs show them.
// The programs' own texts, under the names these cases use.
namespace text {
inline constexpr const char* kDownloaded = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);
inline constexpr const char* kServerStoppedRunning = LoadClientText(IDS_SERVER_STOPPED);
inline constexpr const char* kReceiveFailed = LoadClientText(IDS_RECEIVE_FAILED);
inline constexpr const char* kCreateFailed = LoadClientText(IDS_CREATE_FILE_FAILED);
inline constexpr const char* kConnected = kTextClientConnected;
inline constexpr const char* kDisconnected = kTextClientDisconnected;
inline constexpr const char* kUploadCompleted = kTextUploadCompleted;
inline constexpr const char* kServerStopped = kTextServerStopped;
inline constexpr const char* kCannotStart = kTextCannotStart;
inline constexpr const char* kBoxReceiveError = kTextReceiveError;
inline constexpr const char* kBoxSendError = kTextSendError;
std::string UploadStarted(const std::string& path);
std::string ServerStarted(int port);
} // namespace text

// Spins until `done()` holds or `limit` has passed; true when it holds.
template <class Predicate> bool WaitUntil(Predicate done, Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

inline long long Milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A figure the suite reports: printed, and kept in the test's XML output.
void Figure(const std::string& name, long long value, const std::string& unit);

// A fresh folder of the test's, removed with its content when it goes.
class TempDir : public qbxtest::CTempFolder {
public:
    TempDir() : CTempFolder("qbx-reliability") {}
};

// Writes `size` bytes of a pseudo-random pattern that depends on `seed`.
void WritePatternFile(const fs::path& path, uint64_t size, uint64_t seed);
std::string ReadFileBytes(const fs::path& path);
void WriteFileBytes(const fs::path& path, const std::string& bytes);
// Size of a regular file; -1 when there is none.
long long FileSize(const fs::path& path);
::testing::AssertionResult SameContent(const fs::path& copy, const fs::path& original);
// `part` holds the first bytes of `original`, no more than it has.
::testing::AssertionResult IsPrefixOf(const fs::path& part, const fs::path& original);
// Nobody keeps the file open under a lock: an exclusive lock is had at once.
::testing::AssertionResult IsUnlocked(const fs::path& path);

// `qbxshare serve --port 0`: on the free port its start line names.
class Server {
public:
    static std::unique_ptr<Server> Start(const fs::path& logDir, const std::vector<fs::path>& files,
                                         const std::vector<std::string>& extraArgs = {});

    int Port() const { return m_port; }
    ChildProcess& Proc() { return *m_process; }
    size_t Count(const std::string& line) const { return m_process->CountLines(line); }
    bool WaitForCount(const std::string& line, size_t count, Clock::duration limit = kWait);
    // SIGTERM: the server logs its stop and exits with 0.
    ::testing::AssertionResult Stop();

private:
    Server(std::unique_ptr<ChildProcess> process, int port)
        : m_process(std::move(process)), m_port(port) {}

    std::unique_ptr<ChildProcess> m_process;
    int m_port;
};

// `qbxshare get` of `name` from the server on `port` into `folder`.
std::unique_ptr<ChildProcess> StartGet(const fs::path& logDir, int port, const fs::path& folder,
                                       const std::string& name,
                                       const std::vector<std::string>& extraArgs = {},
                                       std::optional<rlim_t> fileSizeLimit = {});

// A finished download: exit 0, the success text, the copy equal to the
// original.
::testing::AssertionResult Downloaded(ChildProcess& get, const fs::path& copy,
                                      const fs::path& original);

// `qbxshare list` of the server on `port` of `host`.
std::unique_ptr<ChildProcess> StartList(const fs::path& logDir, int port,
                                        const std::vector<std::string>& extraArgs = {},
                                        const std::string& host = "127.0.0.1");

// What a process holds: open descriptors and resident memory.
int CountOpenFds(pid_t pid);
// The lowest descriptor number that the process does not use.
int LowestFreeFd(pid_t pid);
long VmRssKiB(pid_t pid);
// The peak of VmRSS (VmHWM), and its reset to the current size; false when
// the kernel does not allow the reset.
long PeakRssKiB(pid_t pid);
bool ResetPeakRss(pid_t pid);
// User and system time used so far.
long long CpuMs(pid_t pid);

} // namespace rel
