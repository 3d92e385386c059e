// A secure download past 4 GiB between two qbxshare processes: the file
// arrives byte for byte, through records as through the plain stream.
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/statvfs.h>
#include <unistd.h>

#include "CliSecureSupport.h"
#include "FileCompare.h"

using namespace securecli;

namespace {
constexpr uint64_t kGiB = uint64_t(1) << 30;

TEST(CliSecureLong, FileOf4GiBAnd1KiBArrivesWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir.path().toLocal8Bit().constData(), &disk), 0);
    const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
    // The source is sparse, but the downloaded copy may fill more than 4 GiB of real blocks.
    if (free < 10 * kGiB)
        GTEST_SKIP() << "needs 10 GiB free in " << dir.path().toStdString() << ", has "
                     << free / kGiB << " GiB";
    const std::string root = dir.path().toStdString();
    // Copied to a string below because a later setenv can invalidate this pointer; the value is
    // put back at the end.
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string oldData = old ? old : "";

    // Sparse but for a few marks, so that a misplaced block shows.
    const uint64_t size = 4 * kGiB + 1024;
    const std::string source = root + "/huge.bin";
    const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    // A fixed seed gives the same marks on every run.
    std::mt19937 random(3);
    // The second mark has 100 bytes before 2 GiB and 924 after it. The third begins 700 bytes
    // before 4 GiB, and the last, at exactly 4 GiB, overwrites its final 324 bytes. An offset cut
    // to 32 bits would turn 4 GiB into 0, onto the first mark.
    for (uint64_t at : {uint64_t(0), 2 * kGiB - 100, 4 * kGiB - 700, size - 1024}) {
        std::string mark(1024, '\0');
        for (char& c : mark)
            c = char(random());
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), off_t(at)), ssize_t(mark.size()));
    }
    close(fd);

    const Peer server(root + "/server");
    const Peer client(root + "/client");
    Serving serving = Serve(server, {source});
    ASSERT_NE(serving.securePort, 0);
    // Each side pins the other's fingerprint before the download starts.
    client.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
    server.Pin(CPin::ERole::client, "127.0.0.1", client.Fingerprint());
    auto get = client.Start({"get", "--secure", "--secure-port", std::to_string(serving.securePort),
                             "--to", root + "/in", "127.0.0.1", "huge.bin"});
    // Twenty minutes, which a transfer of about 3.5 MiB per second still meets.
    ASSERT_TRUE(get->WaitExit(20 * 60 * 1000));
    EXPECT_EQ(get->ExitCode(), 0) << get->Describe();
    // An exit code of 0 would not reveal a misplaced block, so the contents are compared too.
    EXPECT_EQ(qbxtest::FirstDifference(source, root + "/in/huge.bin"), -1);
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
    unlink((root + "/in/huge.bin").c_str());
    unlink(source.c_str());
    if (old)
        setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}
} // namespace
