// Folders as stored ZIPs: what unzip makes of the archives, the length told
// before the first byte, the ZIP64 forms, and an archive that cannot be
// finished.
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ZipTestSupport.h"

using namespace ziptest;

namespace {

// Writes small files, streams them through CZipStream into an archive and lets the unzip program
// judge the result by its exit status, its listing or the bytes it extracts. The entries carry a
// size that is fixed before the stream starts. The last two tests therefore break that promise,
// once with a file that is too short and once with one that does not exist, and read the stream
// directly to see how it reports the failure.
TEST_F(ZipStreamTest, UnzipTakesEveryArchiveWhole) {
    const std::string big(300000, 'b');
    const std::string a = Write("a", "alpha");
    const std::string empty = Write("empty", "");
    const std::string b = Write("b", big);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries; // name, path
        // Bytes asked for in each Read. With 7 or 1 a header does not fit into one call, so the
        // stream has to resume in the middle of it.
        size_t block;
    } cases[] = {
        {"one empty file", {{"e/empty", empty}}, 4096},
        {"UTF-8 names and blanks", {{"fotos/Ärger ü.txt", a}, {"日本/b c", b}}, 7},
        {"a name that is no UTF-8", {{"bad\xff.txt", a}}, 4096},
        {"a block smaller than a header", {{"x/a", a}, {"x/b", b}, {"x/e", empty}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SZipEntry> entries;
        for (const auto& [name, path] : c.entries) {
            // The size must be the file's real one, since the stream fails when a file ends before
            // it.
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            entries.push_back({name, path, uint64_t(info.st_size), int64_t(info.st_mtime)});
        }
        CZipStream zip(entries, OpenPlain());
        const std::string archive = Make(zip, c.block);
        int status = 0;
        const std::string tested = Shell("unzip -t " + Quoted(archive), status);
        EXPECT_EQ(status, 0) << tested;
        for (const auto& [name, path] : c.entries) {
            std::ifstream in(path, std::ios::binary);
            const std::string expected((std::istreambuf_iterator<char>(in)), {});
            // unzip takes the name as a pattern: its wildcards are escaped.
            EXPECT_EQ(Shell("unzip -p " + Quoted(archive) + " " + Quoted(name), status), expected)
                << name;
        }
    }
}

TEST_F(ZipStreamTest, UnzipRestoresTheModificationTime) {
    const std::string a = Write("a", "alpha");
    // The plain DOS time of a ZIP entry has no time zone and steps of two seconds; here the
    // restored time must match to the second.
    CZipStream zip({{"a", a, 5, 1700000000}}, OpenPlain());
    const std::string archive = Make(zip);
    const std::string to = m_dir.filePath("x").toStdString();
    int status = 0;
    Shell("unzip -q -d " + Quoted(to) + " " + Quoted(archive), status);
    ASSERT_EQ(status, 0);
    struct stat info {};
    ASSERT_EQ(stat((to + "/a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1700000000);
}

// More entries than the 16-bit count holds: the ZIP64 end records.
TEST_F(ZipStreamTest, SeventyThousandEntries) {
    // One file of one byte serves as the content of every entry, so only the archive grows. A
    // 16-bit count ends at 65535, which 70000 exceeds.
    const std::string a = Write("a", "x");
    std::vector<SZipEntry> entries;
    for (int i = 0; i < 70000; ++i)
        entries.push_back({"d/" + std::to_string(i), a, 1, 0});
    CZipStream zip(entries, OpenPlain());
    const std::string archive = Make(zip, 1 << 20);
    int status = 0;
    // The status of a pipeline is that of its last command, here tail; what unzip made of the
    // archive shows in the summary line checked below.
    const std::string listed = Shell("unzip -l " + Quoted(archive) + " | tail -n 1", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(listed.find("70000 files"), std::string::npos) << listed;
}

TEST_F(ZipStreamTest, AFileThatEndsEarlyEndsTheArchive) {
    const std::string a = Write("a", "short");
    // The entry promises 5000 bytes but the file has 5. Read may first deliver what it has, so the
    // loop runs until a result that is not positive.
    CZipStream zip({{"a", a, 5000, 0}}, OpenPlain());
    std::vector<uint8_t> buffer(65536);
    ssize_t n = 0;
    while ((n = zip.Read(buffer.data(), buffer.size())) > 0) {
    }
    // Zero would mean a finished archive, -1 a failed one.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(zip.FailedName(), "a");
    EXPECT_EQ(zip.FailureReason(), "it became shorter while the ZIP was made");
    EXPECT_EQ(zip.Read(buffer.data(), buffer.size()), -1) << "it stays failed";
}

TEST_F(ZipStreamTest, AFileThatCannotBeOpenedEndsTheArchive) {
    // No file of this name was written, so the opener returns a negative descriptor, and its
    // reason comes back unchanged from FailureReason.
    CZipStream zip({{"gone", m_dir.filePath("gone").toStdString(), 1, 0}}, OpenPlain());
    std::vector<uint8_t> buffer(100);
    ssize_t n = 0;
    while ((n = zip.Read(buffer.data(), buffer.size())) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(zip.FailureReason(), "cannot open");
}

} // namespace
