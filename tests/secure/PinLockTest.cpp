// The pins under their lock: two programs that pin at the same moment each
// keep the other's pin, round after round; the lock is a file of its own
// beside the pins, private like them.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "ChildProcess.h"
#include "LeakCheckedTest.h"
#include "PinStore.h"

namespace fs = std::filesystem;
using qbxtest::ChildProcess;

namespace {

class PinLock : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-pin-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    static std::unique_ptr<ChildProcess> Writer(const std::string& pins, const std::string& name,
                                                char digit) {
        ChildProcess::Options options;
        options.stdinPipe = true;
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{PIN_WRITER_PATH, pins, name, std::string(64, digit)}, options);
    }

    std::string m_root;
};

TEST_F(PinLock, TwoProgramsPinningAtOnceKeepBothPinsEveryRound) {
    constexpr int kRounds = 30;
    int kept = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new folder each round: the first pin makes the folder, the lock
        // and the file, as on a first pairing.
        const std::string pins = m_root + "/" + std::to_string(round) + "/qbxshare/qbxshare.pins";
        auto first = Writer(pins, "desk", 'a');
        auto second = Writer(pins, "laptop", 'b');
        // Both are started and waiting; one line lets both go.
        ASSERT_TRUE(first->WriteStdin("go\n"));
        ASSERT_TRUE(second->WriteStdin("go\n"));
        ASSERT_TRUE(first->WaitExit());
        ASSERT_TRUE(second->WaitExit());
        EXPECT_EQ(first->ExitCode(), 0) << first->Describe();
        EXPECT_EQ(second->ExitCode(), 0) << second->Describe();
        CPinStore store(pins);
        std::string error;
        ASSERT_TRUE(store.Load(error)) << error;
        const bool both = store.FindByName(CPin::ERole::server, "desk") &&
                          store.FindByName(CPin::ERole::server, "laptop");
        EXPECT_TRUE(both) << store.Pins().size() << " pin(s) kept";
        kept += both ? 1 : 0;
    }
    EXPECT_EQ(kept, kRounds);
}

TEST_F(PinLock, TheLockIsAPrivateFileBesideThePinsThatSavesDoNotReplace) {
    const std::string pins = m_root + "/data/qbxshare/QBXShareServer.pins";
    std::string error;
    const auto pin = [&](const std::string& name) {
        return CPinStore::Update(
            pins,
            [&](CPinStore& store) {
                store.Pin(CPin::ERole::client, name, std::string(64, 'c'), 1798235877);
                return true;
            },
            error);
    };
    ASSERT_TRUE(pin("10.0.0.7")) << error;
    const std::string lock = CPinStore::LockPathFor(pins);
    EXPECT_EQ(lock, m_root + "/data/qbxshare/QBXShareServer.pins.lock");
    struct stat before {};
    ASSERT_EQ(stat(lock.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat((m_root + "/data/qbxshare").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    ASSERT_TRUE(pin("10.0.0.8")) << error;
    struct stat after {};
    ASSERT_EQ(stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a lock held across saves is one file";
    // A change that changes nothing leaves the pins as they were.
    struct stat pinsBefore {};
    ASSERT_EQ(stat(pins.c_str(), &pinsBefore), 0);
    ASSERT_TRUE(CPinStore::Update(
        pins, [](CPinStore&) { return false; }, error))
        << error;
    struct stat pinsAfter {};
    ASSERT_EQ(stat(pins.c_str(), &pinsAfter), 0);
    EXPECT_EQ(pinsAfter.st_ino, pinsBefore.st_ino);
}

} // namespace
