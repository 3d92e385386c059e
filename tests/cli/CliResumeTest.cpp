// Downloads that resume and prove their bytes, between qbxshare processes and
// through a relay that counts what moves or damages it: a byte flipped on
// the way, a file gone from the server, and a client killed part-way whose
// next `get` moves only what was missing.
#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ByteRelay.h"
#include "CliSupport.h"
#include "QBXClientTexts.h"

using namespace sharetest;
using namespace clitest;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CliResume : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.filePath("downloads").toStdString();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_folder)));
    }

    std::string Path(const std::string& name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

    std::vector<std::string> GetArgs(uint32_t port, const std::vector<std::string>& names,
                                     const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"get", "--port", std::to_string(port), "--to", m_folder};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.0.1");
        args.insert(args.end(), names.begin(), names.end());
        return args;
    }

    // The download folder's entries.
    std::vector<std::string> Downloads() const {
        std::vector<std::string> names;
        for (const QString& name :
             QDir(QString::fromStdString(m_folder))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDir::Name))
            names.push_back(name.toStdString());
        return names;
    }

    QTemporaryDir m_dir;
    std::string m_folder;
};

TEST_F(CliResume, AByteFlippedOnTheWayIsDamagedAndTheOldCopyStays) {
    const std::string bytes = RandomBytes(300 * 1024, 41);
    const std::string path = Path("data.bin");
    WriteFile(path, bytes);
    CServeProcess serve({path});
    ASSERT_TRUE(serve.Started());
    WriteFile(m_folder + "/data.bin", "the old copy");

    // In the middle of a chunk's bytes, never in a message's header.
    ByteRelay relay(uint16_t(serve.m_port), {bytes.substr(150000, 16)});
    ASSERT_TRUE(relay.Listening());
    const Result r = RunQbxshare(GetArgs(relay.Port(), {"data.bin"}));
    EXPECT_TRUE(relay.Flipped());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qbxshare: " + std::string(LoadClientText(IDS_DOWNLOAD_DAMAGED)) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Downloads(), std::vector<std::string>{"data.bin"}) << "no .part is kept";
    EXPECT_EQ(ReadFile(m_folder + "/data.bin"), "the old copy");
}

TEST_F(CliResume, AFileGoneFromTheServerIsToldAtOnceAndTheOthersGoOn) {
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(Path("served/" + name));
        QDir().mkpath(QString::fromStdString(Path("served")));
        WriteFile(paths.back(), RandomBytes(5000, uint32_t(paths.size())));
    }
    CServeProcess serve(paths);
    ASSERT_TRUE(serve.Started());
    ASSERT_EQ(unlink(paths[1].c_str()), 0);
    const std::string refused = "The file cannot be opened on the server: it is no longer there.\n";

    SCOPED_TRACE("one file");
    // Well before the time-out: the refusal comes as the answer.
    Result r = RunQbxshare(GetArgs(serve.m_port, {"b.bin"}, {"--timeout", "60"}), {}, 30000);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qbxshare: " + refused);
    EXPECT_EQ(Downloads(), std::vector<std::string>{}) << "no file, no .part";

    SCOPED_TRACE("several files");
    r = RunQbxshare(GetArgs(serve.m_port, {"--all"}, {"--timeout", "60"}), {}, 30000);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qbxshare: b.bin: " + refused + "qbxshare: 2 of 3 files arrived.\n");
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"a.bin", "c.bin"}));
    EXPECT_EQ(ReadFile(m_folder + "/c.bin"), ReadFile(paths[2]));
}

TEST_F(CliResume, AGetKilledPartWayResumesAndMovesOnlyWhatIsMissing) {
    const uint64_t size = 8 << 20;
    const std::string bytes = RandomBytes(size, 42);
    const std::string path = Path("big.bin");
    WriteFile(path, bytes);
    CServeProcess serve({path});
    ASSERT_TRUE(serve.Started());
    const std::string part = m_folder + "/big.bin.part";

    {
        // The relay holds the rest back once 60 % has passed, and the
        // client is killed there, with no chance to tidy up.
        ByteRelay relay(uint16_t(serve.m_port), {"", size * 6 / 10});
        ASSERT_TRUE(relay.Listening());
        const auto get = StartQbxshare(GetArgs(relay.Port(), {"big.bin"}));
        ASSERT_TRUE(SpinUntil([&] { return relay.Paused(); }, kRunMs));
        // What has arrived reaches the disk block by block; give it a moment.
        ASSERT_TRUE(SpinUntil([&] { return ReadFile(part).size() >= size / 2; }, kRunMs));
        get->Signal(SIGKILL);
        Finish(*get);
    }
    const std::string kept = ReadFile(part);
    ASSERT_GE(kept.size(), size / 2);
    ASSERT_EQ(kept, bytes.substr(0, kept.size()));
    const uint64_t resumeAt = kept.size() / 1024 * 1024;

    ByteRelay relay(uint16_t(serve.m_port), {});
    ASSERT_TRUE(relay.Listening());
    const Result r = RunQbxshare(GetArgs(relay.Port(), {"big.bin"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "big.bin: resuming at ")) << r.out;
    EXPECT_TRUE(Contains(r.out, LoadClientText(IDS_DOWNLOAD_SUCCEEDED))) << r.out;
    EXPECT_EQ(ReadFile(m_folder + "/big.bin"), bytes);
    EXPECT_EQ(Downloads(), std::vector<std::string>{"big.bin"});
    // The chunks of what was missing, each with its message's own bytes,
    // and at most 1 % more for everything else.
    const uint64_t chunkMessage =
        Wire(false, idFileChunk, {WireValue::Bytes(std::string(1024, 'x'))}).size();
    const uint64_t missing = (size - resumeAt + 1023) / 1024 * chunkMessage;
    EXPECT_LE(relay.ServerBytes(), missing + size / 100);
    EXPECT_GE(relay.ServerBytes(), missing);
}

} // namespace
