// Files on disk: open modes and their failures, advisory locks between
// readers and writers, and a full disk.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LeakCheckedTest.h"
#include "TempFolder.h"
#include "platform/Exceptions.h"
#include "platform/File.h"

namespace {
namespace fs = std::filesystem;

// Takes a shared lock: other readers may open the file, a writer may not.
constexpr unsigned kRead = CFile::modeRead | CFile::shareDenyWrite;
// Takes an exclusive lock and, unless modeNoTruncate is added, empties an existing file.
constexpr unsigned kWrite = CFile::modeWrite | CFile::modeCreate | CFile::shareExclusive;

class DiskFile : public qbxtest::LeakCheckedTest {
protected:
    std::string Path(const char* name) const { return m_dir.Str(name); }
    // Replaces what an earlier row left under the name. The temporary stream is closed at the end
    // of its statement, so the content is on disk before the path is returned.
    std::string Make(const char* name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary) << content;
        return Path(name);
    }
    // A file that cannot be opened also gives an empty string, so tests that need to know whether
    // a file exists ask the file system instead.
    static std::string Content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qbxtest::CTempFolder m_dir{"qbx-file"};
};

TEST_F(DiskFile, WriteThenReadBack) {
    // A fixed mask makes the mode checked below predictable: 0666 without the bits of 027 is 0640.
    // The mask belongs to the whole process, so it is put back right after the open.
    const mode_t old = umask(027);
    CFile out;
    ASSERT_TRUE(out.Open(Path("a.bin"), kWrite));
    umask(old);
    // Without this flag a program started by this process would inherit the descriptor, and with
    // it the lock.
    EXPECT_TRUE(fcntl(out.m_hFile, F_GETFD) & FD_CLOEXEC);
    out.Write("hello, ", 7);
    out.Write("world", 5);
    EXPECT_EQ(out.GetLength(), 12u);
    out.Close();
    // Closing twice must do no harm, while writing to the closed file must throw.
    out.Close();
    EXPECT_FALSE(out.IsOpen());
    EXPECT_THROW(out.Write("x", 1), CFileException);

    struct stat st {};
    ASSERT_EQ(stat(Path("a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    CFile in;
    ASSERT_TRUE(in.Open(Path("a.bin"), kRead));
    EXPECT_EQ(in.GetFilePath(), Path("a.bin"));
    EXPECT_EQ(in.GetLength(), 12u);
    char buffer[20] = {};
    EXPECT_EQ(in.Read(buffer, 5), 5u);
    // 20 bytes are asked for but 12 - 5 = 7 are left, so 7 come back. At the end of the file a
    // read gives 0 and does not throw.
    EXPECT_EQ(in.Read(buffer + 5, 20), 7u) << "fewer only at the end";
    EXPECT_EQ(std::string(buffer), "hello, world");
    EXPECT_EQ(in.Read(buffer, 20), 0u);
}

TEST_F(DiskFile, CreateEmptiesUnlessAskedNotTo) {
    const struct {
        const char* name;
        unsigned flags;
        const char* left;
    } rows[] = {
        {"create", kWrite, ""},
        {"create without truncation", kWrite | CFile::modeNoTruncate, "old content"},
        {"write without create", CFile::modeWrite | CFile::shareExclusive, "old content"},
    };
    for (const auto& row : rows) {
        const std::string path = Make("t.bin", "old content");
        CFile f;
        ASSERT_TRUE(f.Open(path, row.flags)) << row.name;
        // Nothing is written between open and close, so what is left in the file is the doing of
        // the open alone.
        f.Close();
        EXPECT_EQ(Content(path), row.left) << row.name;
    }
}

TEST_F(DiskFile, CreateNewOpensOnlyAFileItMakes) {
    const std::string victim = Make("victim", "precious");
    const struct {
        const char* name;
        std::function<void(const std::string& at)> plant;
        bool opens;
    } rows[] = {
        {"nothing there", [](const std::string&) {}, true},
        {"plain file", [](const std::string& at) { std::ofstream(at) << "own"; }, false},
        {"empty file", [](const std::string& at) { std::ofstream{at}; }, false},
        {"dangling symbolic link",
         [&](const std::string& at) { fs::create_symlink(Path("nowhere"), at); }, false},
        {"symbolic link", [&](const std::string& at) { fs::create_symlink(victim, at); }, false},
        {"folder", [](const std::string& at) { fs::create_directory(at); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = Path("target");
        // The folder row needs remove_all. For a link it removes the link itself, so the victim
        // survives from row to row.
        fs::remove_all(at);
        row.plant(at);
        CFile f;
        CFileException error;
        EXPECT_EQ(
            f.Open(at, CFile::modeWrite | CFile::modeCreateNew | CFile::shareExclusive, &error),
            row.opens);
        if (f.IsOpen()) {
            EXPECT_EQ(f.GetLength(), 0u);
            f.Write("new", 3);
        } else {
            // Every refusal is EEXIST, even for the dangling link: creating exclusively does not
            // follow a link at the name, so the link itself counts as something that exists.
            EXPECT_EQ(error.m_lOsError, EEXIST);
        }
        f.Close();
        EXPECT_EQ(Content(victim), "precious");
        // Following the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(Path("nowhere")));
    }
}

TEST_F(DiskFile, NoLinksRefusesWhatWouldWriteElsewhere) {
    const std::string victim = Make("victim", "precious");
    const struct {
        const char* name;
        std::function<void(const std::string& at)> plant;
        // A hard link is refused although it is no link to follow: it is a second name of the
        // victim, so writing through it would change the victim. What gives it away is the file's
        // link count.
        bool opens; // with modeNoLinks
    } rows[] = {
        {"symbolic link", [&](const std::string& at) { fs::create_symlink(victim, at); }, false},
        {"dangling symbolic link",
         [&](const std::string& at) { fs::create_symlink(Path("nowhere"), at); }, false},
        {"hard link", [&](const std::string& at) { fs::create_hard_link(victim, at); }, false},
        {"plain file", [&](const std::string& at) { std::ofstream(at) << "own"; }, true},
        {"nothing there", [](const std::string&) {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = Path("target");
        fs::remove(at);
        row.plant(at);
        CFile f;
        CFileException error;
        // Without modeCreateNew an existing plain file is accepted, so the refusals here are due
        // to modeNoLinks and not to the name being taken.
        EXPECT_EQ(f.Open(at, kWrite | CFile::modeNoTruncate | CFile::modeNoLinks, &error),
                  row.opens);
        if (f.IsOpen())
            f.Write("new", 3);
        f.Close();
        EXPECT_EQ(Content(victim), "precious");
        EXPECT_FALSE(fs::exists(Path("nowhere")));
    }
}

TEST_F(DiskFile, OpenAtStaysInTheFolderItWasGiven) {
    fs::create_directory(Path("real"));
    fs::create_directory(Path("elsewhere"));
    // The descriptor stands for the folder itself and not for its path, so it goes on naming the
    // same folder after the rename below.
    const int folder = open(Path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The folder is swapped for a link after it was opened: what is opened
    // at its descriptor is still inside it.
    fs::rename(Path("real"), Path("moved"));
    // From here on, opening by the path "real/new.txt" would land in "elsewhere". That folder
    // staying empty is the proof that the descriptor was used.
    fs::create_directory_symlink(Path("elsewhere"), Path("real"));

    CFile f;
    ASSERT_TRUE(f.OpenAt(folder, "new.txt", kWrite | CFile::modeNoLinks));
    EXPECT_EQ(f.GetFilePath(), "new.txt");
    f.Write("inside", 6);
    f.Close();
    EXPECT_EQ(Content(Path("moved/new.txt")), "inside");
    EXPECT_TRUE(fs::is_empty(Path("elsewhere")));

    fs::create_symlink(Path("elsewhere/victim"), Path("moved/link"));
    // Each row would lead out of the folder or has no file to open: a name with a separator could
    // climb with "..", "." is the folder itself, and -1 is no descriptor.
    const struct {
        const char* name;
        int folderFd;
        std::string file;
        int cause;
    } rows[] = {
        {"a separator in the name", folder, "../elsewhere/x", CFileException::badPath},
        {"a link at the name", folder, "link", CFileException::badPath},
        {"a name that is the folder itself", folder, ".", CFileException::accessDenied},
        {"no folder", -1, "x", CFileException::genericException},
    };
    for (const auto& row : rows) {
        CFileException error;
        // The same CFile is used for each row, so a failed open must leave it closed and ready for
        // the next.
        EXPECT_FALSE(f.OpenAt(row.folderFd, row.file, kWrite | CFile::modeNoLinks, &error))
            << row.name;
        EXPECT_EQ(error.m_cause, row.cause) << row.name;
        EXPECT_FALSE(f.IsOpen()) << row.name;
    }
    EXPECT_TRUE(fs::is_empty(Path("elsewhere")));
    close(folder);
}

TEST_F(DiskFile, SetLengthCutsAndExtendsWhereThePositionStays) {
    const std::string path = Make("t.bin", "old content");
    CFile f;
    ASSERT_TRUE(f.Open(path, kWrite | CFile::modeNoTruncate));
    // The position is 0 from the open and stays there, so "ab" is written at the start and moves
    // it to 2.
    f.SetLength(0);
    EXPECT_EQ(f.GetLength(), 0u);
    f.Write("ab", 2);
    // The file grows to "ab" and two zero bytes while the position stays at 2. The "c" then
    // replaces the first zero byte, giving "abc" and one zero byte, 4 bytes in all.
    f.SetLength(4);
    f.Write("c", 1);
    f.Close();
    EXPECT_EQ(Content(path), std::string("abc\0", 4));
    EXPECT_THROW(f.SetLength(0), CFileException);
}

TEST_F(DiskFile, OpenFailuresHaveTheirCause) {
    const std::string file = Make("plain", "x");
    // A pipe in a shared file's place would block the server's reads forever.
    const std::string pipe = Path("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The zero-byte row must be refused before the system sees the path: a C string ends at the
    // zero, so the existing file "plain" would be opened in its place.
    const struct {
        const char* name;
        std::string path;
        unsigned flags;
        int cause;
    } rows[] = {
        {"missing file", Path("missing"), kRead, CFileException::fileNotFound},
        {"missing folder for a new file", Path("none/new"), kWrite, CFileException::fileNotFound},
        {"folder read", m_dir.Str(), kRead, CFileException::accessDenied},
        {"folder written", m_dir.Str(), kWrite, CFileException::accessDenied},
        {"file used as a folder", file + "/x", kRead, CFileException::badPath},
        {"empty path", "", kRead, CFileException::fileNotFound},
        {"zero byte in the path", file + std::string("\0x", 2), kRead, CFileException::badPath},
        {"pipe read", pipe, kRead, CFileException::accessDenied},
        {"device written", "/dev/null", kWrite, CFileException::accessDenied},
    };
    for (const auto& row : rows) {
        CFile f;
        CFileException error;
        EXPECT_FALSE(f.Open(row.path, row.flags, &error)) << row.name;
        EXPECT_EQ(error.m_cause, row.cause) << row.name;
        // The system error has to be set even where the system call itself may well succeed, as
        // for /dev/null, which is refused for not being a regular file.
        EXPECT_NE(error.m_lOsError, 0) << row.name;
        EXPECT_FALSE(f.IsOpen()) << row.name;
    }
}

TEST_F(DiskFile, UnreadableFileIsAccessDenied) {
    // Root passes the permission check whatever the mode, so the open would succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const std::string path = Make("secret", "x");
    chmod(path.c_str(), 0);
    CFile f;
    CFileException error;
    EXPECT_FALSE(f.Open(path, kRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::accessDenied);
    EXPECT_EQ(error.m_lOsError, EACCES);
}

// Readers share, a writer excludes; a writer that cannot have the lock must
// not have emptied the file on its way.
TEST_F(DiskFile, LocksBetweenReadersAndWriters) {
    // Rows whose first open writes use modeNoTruncate, so that "content" is still there to show
    // whether the second open emptied the file.
    const struct {
        const char* name;
        unsigned first;
        unsigned second;
        bool secondOpens;
    } rows[] = {
        {"two readers", kRead, kRead, true},
        {"writer while read", kRead, kWrite, false},
        {"reader while written", kWrite | CFile::modeNoTruncate, kRead, false},
        {"two writers", kWrite | CFile::modeNoTruncate, kWrite, false},
        {"unlocked reader while written", kWrite | CFile::modeNoTruncate,
         CFile::modeRead | CFile::shareDenyNone, true},
    };
    for (const auto& row : rows) {
        const std::string path = Make("shared.bin", "content");
        CFile first;
        ASSERT_TRUE(first.Open(path, row.first)) << row.name;
        // flock locks belong to the single open and not to the process, so two CFile objects in
        // one process exclude each other as two programs would.
        CFile second;
        CFileException error;
        EXPECT_EQ(second.Open(path, row.second, &error), row.secondOpens) << row.name;
        if (!row.secondOpens) {
            EXPECT_EQ(error.m_cause, CFileException::sharingViolation) << row.name;
            // kWrite asks for truncation, so this holds only if the lock is taken first and the
            // file emptied afterwards. Truncating as part of the open would empty it under the
            // reader.
            EXPECT_EQ(Content(path), "content") << row.name;
        }
        second.Close();
        first.Close();
        // Succeeds only if Close gave up the lock, and if the refused open left nothing behind in
        // the second object.
        EXPECT_TRUE(second.Open(path, row.second)) << row.name << ", after the first closed";
    }
}

// The locks are real flock locks, seen by any other open of the file.
TEST_F(DiskFile, LocksAreSeenByOtherOpens) {
    const std::string path = Make("other.bin", "x");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        CFile reader;
        ASSERT_TRUE(reader.Open(path, kRead));
        EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
        // The probe's own shared lock is dropped, so the exclusive request below starts from
        // nothing and can be refused only because of the reader.
        flock(fd, LOCK_UN);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    {
        CFile writer;
        ASSERT_TRUE(writer.Open(path, kWrite));
        // Even a shared lock is refused, which shows that the writer's lock is exclusive.
        EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), -1);
    }
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "closing released the lock";
    ::close(fd);
}

// In a child, so that the file size limit stays there.
TEST_F(DiskFile, FileSizeLimitIsDiskFull) {
    const std::string path = Path("big.bin");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path here, so it runs no destructors and does not
    // remove the temporary folder that the parent still uses.
    if (pid == 0) {
        // By default this signal would kill the child at the limit. Ignored, it lets the write
        // fail with EFBIG, which CFile can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        CFile f;
        if (!f.Open(path, kWrite))
            _exit(4);
        static const char block[4096] = {};
        try {
            // 4096 bytes against a limit of 1000: the system may first accept a part and fails
            // once the limit is reached, so Write must not take the short count for success.
            f.Write(block, sizeof block);
        } catch (const CFileException& e) {
            // EFBIG has to be reported as diskFull with the system's own code kept. Any other pair
            // exits with 1.
            _exit(e.m_cause == CFileException::diskFull && e.m_lOsError == EFBIG ? 0 : 1);
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to compare, so this is checked first. Besides
    // the codes named below, 3 means that the limit could not be set and 4 that the file did not
    // open.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other cause, 2: no failure";
}
} // namespace
