// A secure download past 4 GiB between two qbxshare processes: the file
// arrives byte for byte, through records as through the plain stream.
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "CliSecureSupport.h"
#include "FileCompare.h"
#include "SparseFile.h"

using namespace securecli;

namespace {
// Of type uint64_t so that products such as 4 * kGiB, which is 2^32, don't wrap in 32 bits.
constexpr uint64_t kGiB = uint64_t(1) << 30;

TEST(CliSecureLong, FileOf4GiBAnd1KiBArrivesWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir.path().toLocal8Bit().constData(), &disk), 0);
    // f_bavail counts blocks of f_frsize bytes that an unprivileged process may still use; the
    // cast comes first so that the product is formed in 64 bits.
    const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
    if (free < 10 * kGiB)
        GTEST_SKIP() << "needs 10 GiB free in " << dir.path().toStdString() << ", has "
                     << free / kGiB << " GiB";
    const std::string root = dir.path().toStdString();
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied now, because later changes to the environment may invalidate the pointer getenv
    // returned. At the end, old is only tested for null.
    const std::string oldData = old ? old : "";

    // 4294968320 bytes, just past what 32 bits hold: a length cut to 32 bits would come out as
    // 1024, so such a mistake would show as a 1 KiB file.
    const uint64_t size = 4 * kGiB + 1024;
    const std::string source = root + "/huge.bin";
    ASSERT_TRUE(qbxtest::MakeSparseFile(source, size));

    const Peer server(root + "/server");
    const Peer client(root + "/client");
    Serving serving = Serve(server, {source});
    ASSERT_NE(serving.securePort, 0);
    // The server is already running here, so it must take up pins written after its start.
    client.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
    server.Pin(CPin::ERole::client, "127.0.0.1", client.Fingerprint());
    auto get = client.Start({"get", "--secure", "--secure-port", std::to_string(serving.securePort),
                             "--to", root + "/in", "127.0.0.1", "huge.bin"});
    ASSERT_TRUE(get->WaitExit(20 * 60 * 1000));
    EXPECT_EQ(get->ExitCode(), 0) << get->Describe();
    // -1 means that no differing offset was found.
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
