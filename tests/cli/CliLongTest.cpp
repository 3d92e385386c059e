// A download past 4 GiB, where the announced length wraps, between two
// qbxshare processes.
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "CliSupport.h"
#include "FileCompare.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "SparseFile.h"

using namespace sharetest;
using namespace clitest;

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;

TEST(CliLong, FileOf4GiBAnd1KiBArrivesWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir.path().toLocal8Bit().constData(), &disk), 0);
    const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
    if (free < 10 * kGiB)
        GTEST_SKIP() << "needs 10 GiB free in " << dir.path().toStdString() << ", has "
                     << free / kGiB << " GiB";

    const uint64_t size = 4 * kGiB + 1024;
    const std::string source = dir.filePath("huge.bin").toStdString();
    ASSERT_TRUE(qbxtest::MakeSparseFile(source, size));

    // The server in this process counts the requests: the announced length
    // wraps to 1024, yet requests ahead must stop exactly where a download
    // one chunk at a time would, at the one answered by the end.
    CRecordingFileServer server;
    uint32_t port = 0;
    ASSERT_TRUE(StartOnLowPort(server, port));
    server.m_shared = {source};
    const std::string folder = dir.filePath("downloads").toStdString();
    const std::string target = folder + "/huge.bin";
    const Result get = RunQbxshare(
        {"get", "--port", std::to_string(port), "--to", folder, "127.0.0.1", "huge.bin"}, {},
        20 * 60 * 1000);
    EXPECT_TRUE(get.finished);
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n");
    EXPECT_EQ(qbxtest::FirstDifference(source, target), -1);
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    const int chunks = int((size + 1023) / 1024);
    EXPECT_EQ(server.m_nFileChunks, chunks);
    EXPECT_EQ(server.m_nRequestChunks, chunks + 1);
    EXPECT_EQ(server.m_log, (std::vector<std::string>{
                                kTextClientConnected, FormatText(kTextUploadStarted, source),
                                kTextUploadCompleted, kTextClientDisconnected}));
    unlink(target.c_str());
    unlink(source.c_str());
}

TEST(CliLong, APartOf4GiBIsResumedPastIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir.path().toLocal8Bit().constData(), &disk), 0);
    const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
    if (free < kGiB)
        GTEST_SKIP() << "needs 1 GiB free in " << dir.path().toStdString() << ", has "
                     << free / kGiB << " GiB";

    // Both files sparse but for the same marks; the .part ends 512 bytes
    // into the last chunk, so the resume starts at 4 GiB, where the offset
    // no longer fits 32 bits.
    const uint64_t size = 4 * kGiB + 1024;
    const std::string source = dir.filePath("huge.bin").toStdString();
    const std::string folder = dir.filePath("downloads").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/huge.bin";
    const uint64_t kept = 4 * kGiB + 512;
    ASSERT_TRUE(qbxtest::MakeSparseFile(source, size));
    ASSERT_TRUE(qbxtest::MakeSparseFile(target + ".part", size, kept));

    CRecordingFileServer server;
    uint32_t port = 0;
    ASSERT_TRUE(StartOnLowPort(server, port));
    server.m_shared = {source};
    const Result get = RunQbxshare(
        {"get", "--port", std::to_string(port), "--to", folder, "127.0.0.1", "huge.bin"}, {},
        20 * 60 * 1000);
    EXPECT_TRUE(get.finished);
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, "huge.bin: resuming at 4096.0 MiB\n" +
                           std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n");
    EXPECT_EQ(qbxtest::FirstDifference(source, target), -1);
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    // One chunk was missing: one chunk and the end were asked for.
    EXPECT_EQ(server.m_nFileChunks, 1);
    EXPECT_EQ(server.m_nRequestChunks, 2);
    unlink(target.c_str());
    unlink(source.c_str());
}

} // namespace
