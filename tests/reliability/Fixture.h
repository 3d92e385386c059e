// A folder of its own per case: the shared files, the download folders and
// the programs' output all live there and go with it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Harness.h"
#include "LeakCheckedTest.h"

// Under AddressSanitizer freed memory sits in quarantine, so memory figures
// are the sanitizer's, not ours: the cases leave those checks out.
#if defined(__SANITIZE_ADDRESS__)
#define QBX_RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_RELIABILITY_ASAN 1
#endif
#endif

namespace rel {

inline constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

class Reliability : public qbxtest::LeakCheckedTest {
protected:
    Reliability() {
        fs::create_directories(Shared());
        fs::create_directories(Logs());
    }

    const fs::path& Root() const { return m_dir.Path(); }
    fs::path Shared() const { return Root() / "shared"; }
    fs::path Logs() const { return Root() / "logs"; }

    // A file of the shared folder, with content of its own.
    fs::path Share(const std::string& name, uint64_t size) {
        const fs::path path = Shared() / name;
        WritePatternFile(path, size, ++m_nSeed);
        return path;
    }

    // An empty download folder of its own.
    fs::path Downloads(const std::string& name) {
        const fs::path path = Root() / name;
        fs::create_directories(path);
        return path;
    }

    std::unique_ptr<Server> Serve(const std::vector<fs::path>& files,
                                  const std::vector<std::string>& extraArgs = {}) {
        return Server::Start(Logs(), files, extraArgs);
    }

    std::unique_ptr<ChildProcess> Get(const Server& server, const fs::path& folder,
                                      const fs::path& file,
                                      const std::vector<std::string>& extra = {},
                                      std::optional<rlim_t> fileSizeLimit = {}) {
        return StartGet(Logs(), server.Port(), folder, file.string(), extra, fileSizeLimit);
    }

    // Waits until a download into `copy` has written at least `bytes`.
    ::testing::AssertionResult Underway(ChildProcess& get, const fs::path& copy, long long bytes) {
        if (WaitUntil([&] { return FileSize(copy) >= bytes || !get.Running(); }, kLongWait) &&
            get.Running())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the download of " << copy << " was not underway: " << FileSize(copy) << " bytes"
               << get.Describe();
    }

private:
    TempDir m_dir;
    uint64_t m_nSeed = 0;
};

} // namespace rel
