// What a download does with files, below the engine: the target held in
// its folder whatever is renamed meanwhile, the folders of a set, the blocks
// moved to and from disk, and the digest of a prefix.
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DownloadPlan.h"
#include "DownloadTarget.h"
#include "FileBlocks.h"
#include "HashWorker.h"
#include "ShareTestSupport.h"
#include "platform/Exceptions.h"

using namespace sharetest;

namespace {

// These tests call the file classes directly, without a client or a socket, so the fixture only
// provides a temporary folder and ways to name, open and fill things in it.
class DownloadFiles : public LeakCheckedTest {
public:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    std::string Path(const std::string& name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }
    // The folder `name` (made), open as a download's folder is.
    CFolderFd OpenFolder(const std::string& name) const {
        // The result is ignored, so a folder that already exists is simply opened. A real failure
        // shows in the open that follows.
        mkdir(Path(name).c_str(), 0700);
        return CFolderFd(open(Path(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    static void Write(CDownloadTarget& target, const std::string& bytes) {
        target.Write(bytes.data(), uint32_t(bytes.size()));
    }

    QTemporaryDir m_dir;
};

// A target is opened in "in", gets its bytes, and then the names around it are changed before
// Complete. Complete has to work on the folder that is held open, not on the path, and must refuse
// when the .part's name no longer leads to the file that was written.
TEST_F(DownloadFiles, ATargetStaysInTheFolderItWasOpenedInWhateverIsRenamed) {
    struct Case {
        const char* label;
        std::function<void(DownloadFiles&)> meanwhile;
        bool placed;                            // Complete succeeded
        std::map<std::string, std::string> end; // what the names hold afterwards
    };
    const Case cases[] = {
        {"nothing", [](DownloadFiles&) {}, true, {{"in/f.bin", "new"}}},
        {"the folder renamed",
         [](DownloadFiles& t) {
             ASSERT_EQ(rename(t.Path("in").c_str(), t.Path("moved").c_str()), 0);
         },
         true,
         {{"moved/f.bin", "new"}}},
        {"the folder swapped for a link elsewhere",
         [](DownloadFiles& t) {
             ASSERT_EQ(rename(t.Path("in").c_str(), t.Path("old").c_str()), 0);
             ASSERT_EQ(mkdir(t.Path("elsewhere").c_str(), 0700), 0);
             // The path "in" now leads to "elsewhere". A rename by path would put the file there;
             // through the held folder it lands in "old", which is the same folder under its new
             // name.
             ASSERT_EQ(symlink(t.Path("elsewhere").c_str(), t.Path("in").c_str()), 0);
         },
         true,
         {{"old/f.bin", "new"}, {"elsewhere/f.bin", "<none>"}}},
        {"the .part replaced by another file",
         [](DownloadFiles& t) {
             // The target still has its own file open, but that file has no name any more.
             // Renaming whatever is called f.bin.part would present a stranger's content as the
             // download, so nothing is placed and the stranger's file stays.
             ASSERT_EQ(unlink(t.Path("in/f.bin.part").c_str()), 0);
             WriteFile(t.Path("in/f.bin.part"), "a stranger's");
         },
         false,
         {{"in/f.bin.part", "a stranger's"}, {"in/f.bin", "<none>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All names that any row uses are cleared, so a row does not find what another one left.
        for (const char* folder : {"in", "moved", "old", "elsewhere"}) {
            unlink(Path(folder).c_str()); // a link goes, never what it leads to
            QDir(QString::fromStdString(Path(folder))).removeRecursively();
        }
        CDownloadTarget target;
        {
            const CFolderFd folder = OpenFolder("in");
            ASSERT_TRUE(target.OpenTarget(folder.Get(), Path("in"), "f.bin"));
        } // the target holds its folder by itself
        EXPECT_TRUE(target.IsNew());
        EXPECT_EQ(target.PartPath(), Path("in/f.bin.part"));
        Write(target, "new");
        c.meanwhile(*this);
        const CStatus placed = target.Complete();
        EXPECT_EQ(placed.Ok(), c.placed);
        if (!placed)
            EXPECT_EQ(placed.Failure().reason, "cannot be put in place");
        // Complete closes the target whether or not the file could be put in place, so a failed
        // one needs no further call.
        EXPECT_FALSE(target.IsOpen());
        for (const auto& [name, bytes] : c.end)
            EXPECT_EQ(Exists(Path(name)) ? ReadFile(Path(name)) : "<none>", bytes) << name;
    }
}

// A failure has to name the cause and the very path that is in the way: the final name for a
// folder, the .part for a link. The caller shows these to the user, so both are compared exactly.
TEST_F(DownloadFiles, ATargetThatCannotBeOpenedSaysWhyAndWhere) {
    const std::string victim = Path("victim");
    WriteFile(victim, "victim's own");
    struct Case {
        const char* label;
        std::function<void(const std::string& folder)> plant;
        int osError;
        std::string path; // below the folder
    };
    // ELOOP is what the system gives for a link that may not be followed. A hard link opens like
    // any other file, so EMLINK has to come from a look at the file's link count.
    const Case cases[] = {
        {"a folder at the name", [](const std::string& f) { mkdir((f + "/f.bin").c_str(), 0700); },
         EISDIR, "f.bin"},
        {"a symbolic link at the .part",
         [&](const std::string& f) { symlink(victim.c_str(), (f + "/f.bin.part").c_str()); }, ELOOP,
         "f.bin.part"},
        {"a hard link at the .part",
         [&](const std::string& f) { link(victim.c_str(), (f + "/f.bin.part").c_str()); }, EMLINK,
         "f.bin.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The pointer difference is the row's index, because c refers into the array. The folders
        // are in-0, in-1 and in-2, so the things planted do not get in each other's way.
        const std::string name = std::string("in-") + std::to_string(&c - cases);
        const CFolderFd folder = OpenFolder(name);
        c.plant(Path(name));
        CDownloadTarget target;
        const CStatus opened = target.OpenTarget(folder.Get(), Path(name), "f.bin");
        ASSERT_FALSE(opened.Ok());
        EXPECT_EQ(opened.Failure().reason, "cannot be created");
        EXPECT_EQ(opened.Failure().osError, c.osError) << std::strerror(opened.Failure().osError);
        EXPECT_EQ(opened.Failure().path, Path(name) + "/" + c.path);
        EXPECT_FALSE(target.IsOpen());
    }
    EXPECT_EQ(ReadFile(victim), "victim's own");

    // Held by another download: that one's lock keeps this one out.
    const CFolderFd folder = OpenFolder("held");
    CDownloadTarget first;
    CDownloadTarget second;
    // first has to stay open until second has been tried, since closing it would release the lock.
    ASSERT_TRUE(first.OpenTarget(folder.Get(), Path("held"), "f.bin"));
    const CStatus opened = second.OpenTarget(folder.Get(), Path("held"), "f.bin");
    ASSERT_FALSE(opened.Ok());
    // The lock is tried without waiting; a blocking one would hang here, as both targets belong to
    // the same thread.
    EXPECT_EQ(opened.Failure().osError, EWOULDBLOCK);
}

// Goes through the order of calls for a resume: OpenTarget, PrepareResume, then the offset and the
// hash of the prefix, then StartAt with what the server agreed to, then the writes.
TEST_F(DownloadFiles, AResumeOffersTheWholeChunksOfThePartAndGoesOnFromThere) {
    const std::string bytes = RandomBytes(5000, 21);
    struct Case {
        const char* label;
        std::optional<std::string> part; // none: no .part before
        // The length of the .part rounded down to whole chunks of 1024: 3000 bytes hold two, so
        // 2048 are offered, and 1023 hold none.
        uint64_t offered;
    };
    const Case cases[] = {
        {"no .part", std::nullopt, 0},
        {"an empty one", "", 0},
        {"less than a chunk", bytes.substr(0, 1023), 0},
        {"one chunk", bytes.substr(0, 1024), 1024},
        {"two and a bit", bytes.substr(0, 3000), 2048},
    };
    const CFolderFd folder = OpenFolder("in");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(Path("in/f.bin.part").c_str());
        if (c.part)
            WriteFile(Path("in/f.bin.part"), *c.part);
        CDownloadTarget target;
        ASSERT_TRUE(target.OpenTarget(folder.Get(), Path("in"), "f.bin"));
        // An empty .part counts as one that was there before, so IsNew goes by existence and not
        // by size.
        EXPECT_EQ(target.IsNew(), !c.part.has_value());
        EXPECT_EQ(target.PrepareResume(), c.offered);
        EXPECT_EQ(target.ResumeOffset(), c.offered);
        // The hash covers the offered bytes only. With 3000 bytes in the .part, the last 952 are
        // neither offered nor hashed.
        EXPECT_EQ(target.PrefixHash().Current(), CSha256::Of(bytes.substr(0, c.offered)));
        // The server's answer decides where writing goes on.
        target.StartAt(c.offered);
        // Writing goes on at the offset, so the 952 bytes beyond 2048 are replaced and not kept in
        // front of the new ones. Otherwise the file would come out longer than 5000.
        Write(target, bytes.substr(c.offered));
        // Close leaves the file under its .part name, where Complete would have renamed it.
        target.Close();
        EXPECT_EQ(ReadFile(Path("in/f.bin.part")), bytes);
    }
}

// Abandon removes the .part only if nothing arrived and the name still leads to the target's own
// file. Bytes that did arrive are kept for a later resume.
TEST_F(DownloadFiles, AnAbandonedTargetLeavesWhatArrivedAndNoEmptyFile) {
    const CFolderFd folder = OpenFolder("in");
    for (const std::string& arrived : {std::string(), std::string("some")}) {
        SCOPED_TRACE(arrived.empty() ? "nothing arrived" : "some arrived");
        CDownloadTarget target;
        ASSERT_TRUE(target.OpenTarget(folder.Get(), Path("in"), "f.bin"));
        Write(target, arrived);
        target.Abandon();
        EXPECT_EQ(Exists(Path("in/f.bin.part")), !arrived.empty());
        unlink(Path("in/f.bin.part").c_str());
    }
    // An empty file of someone else's in its place is not ours to remove.
    CDownloadTarget target;
    ASSERT_TRUE(target.OpenTarget(folder.Get(), Path("in"), "f.bin"));
    ASSERT_EQ(unlink(Path("in/f.bin.part").c_str()), 0);
    // This file is empty as well, so its size alone would make it look like the unused .part. It
    // has to be told apart by being a different file.
    WriteFile(Path("in/f.bin.part"), "");
    target.Abandon();
    EXPECT_TRUE(Exists(Path("in/f.bin.part")));
}

// Prepare is called with a file's index and plan and hands out an open folder for it. The steps
// share one CDownloadFolders, so each depends on the Open before it and on the indexes already
// prepared.
TEST_F(DownloadFiles, TheFoldersOfASetAreMadeOnceAndNeverThroughALink) {
    CDownloadFolders folders;
    PlannedFile deep{"/s/a/b/f", {"a", "b"}, "f", "", false};
    PlannedFile other{"/s/c/g", {"c"}, "g", "", false};

    // A download folder whose parent is missing is every file's problem.
    folders.Open(Path("no/such"));
    // The failed folder is reported again for the second file, with the same path and cause, and
    // not just to the first one that asks.
    for (size_t index : {0, 1}) {
        const CResult<SPreparedFolder> prepared = folders.Prepare(index, deep);
        ASSERT_FALSE(prepared.Ok());
        EXPECT_EQ(prepared.Failure().osError, ENOENT);
        EXPECT_EQ(prepared.Failure().path, Path("no/such"));
    }

    // A missing one is made one level deep, and its files' folders below it.
    folders.Open(Path("root"));
    const CResult<SPreparedFolder> first = folders.Prepare(0, deep);
    ASSERT_TRUE(first.Ok()) << first.Failure().Text();
    EXPECT_EQ(first.Value().path, Path("root") + "/a/b");
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(fstat(first.Value().fd, &held), 0);
    ASSERT_EQ(stat(Path("root/a/b").c_str(), &named), 0);
    // Equal inode numbers show that the descriptor handed out belongs to the folder that the path
    // names.
    EXPECT_EQ(held.st_ino, named.st_ino);
    // Asked again (a request sent ahead, then its turn): the same folder.
    const CResult<SPreparedFolder> again = folders.Prepare(0, deep);
    ASSERT_TRUE(again.Ok());
    // The same descriptor comes back, so asking twice does not open the folder twice.
    // CDownloadFolders keeps it; the caller does not close it.
    EXPECT_EQ(again.Value().fd, first.Value().fd);

    // A folder swapped for a link is refused, and nothing is made through it.
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("root/c").c_str()), 0);
    const CResult<SPreparedFolder> linked = folders.Prepare(1, other);
    ASSERT_FALSE(linked.Ok());
    EXPECT_EQ(linked.Failure().Text(), "c/ is not a folder");
    // Had the link been followed, something could have been made in the folder it leads to.
    EXPECT_TRUE(QDir(QString::fromStdString(Path("elsewhere"))).isEmpty());

    // A link at the name of one file of several is refused as well; one
    // downloaded alone replaces it once whole.
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("root/a/b/f").c_str()), 0);
    // Index 0 was prepared before the link was planted and would be answered with the folder
    // already held. Opening again makes Prepare look at the names afresh.
    folders.Open(Path("root"));
    const CResult<SPreparedFolder> namedLink = folders.Prepare(0, deep);
    ASSERT_FALSE(namedLink.Ok());
    EXPECT_EQ(namedLink.Failure().Text(), "a/b/f is a symbolic link, not followed");
    PlannedFile alone = PlanSingleDownload("/s/f");
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("root/f").c_str()), 0);
    EXPECT_TRUE(folders.Prepare(2, alone).Ok());
    folders.Close();
}

// A file in memory that counts its reads and writes, and can run out of room.
class CMemoryFile : public CFile {
public:
    uint32_t Read(void* buffer, uint32_t count) override {
        ++m_nReads;
        // m_nAt does not pass the size, so the subtraction cannot wrap; at the end it gives 0,
        // which readers take as the end of the file.
        const size_t got = std::min<size_t>(count, m_data.size() - m_nAt);
        std::memcpy(buffer, m_data.data() + m_nAt, got);
        m_nAt += got;
        return uint32_t(got);
    }
    void Write(const void* buffer, uint32_t count) override {
        // Counted before the check for room, so a failed write is included in the number.
        ++m_nWrites;
        // A write that does not fit is refused whole: nothing of it is stored, unlike on a real
        // disk, where part of it may be. The content is then a plain run of complete writes.
        if (m_data.size() + count > m_nRoom)
            throw CFileException(CFileException::diskFull, ENOSPC);
        m_data.append(static_cast<const char*>(buffer), count);
    }

    std::string m_data;
    size_t m_nAt = 0;
    size_t m_nRoom = SIZE_MAX;
    int m_nReads = 0;
    int m_nWrites = 0;
};

// Small chunks go in, and the file must see whole blocks and one shorter rest. When the room runs
// out, the file, the number of writes and the digest have to agree on the same prefix.
TEST(FileBlocks, TheWriterWritesWholeBlocksAndAlwaysAPrefix) {
    const std::string bytes = RandomBytes(2 * kFileBlockSize + 5000, 22);
    struct Case {
        const char* label;
        size_t room;
        int writes;     // system calls, the failed one included
        size_t written; // what the file holds
    };
    // Two blocks and 5000 bytes take three writes. With room for one block and 10 bytes the first
    // write succeeds and the second fails, so two are counted and one block is stored. Without
    // room the first one fails.
    const Case cases[] = {
        {"room for all", SIZE_MAX, 3, bytes.size()},
        {"full after the first block", kFileBlockSize + 10, 2, kFileBlockSize},
        {"full at once", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CMemoryFile file;
        file.m_nRoom = c.room;
        CHashWorker hasher;
        const auto digest = hasher.NewStream();
        CBlockWriter writer;
        writer.HashInto(&hasher, digest);
        bool failed = false;
        try {
            // The exception can come from here, when a block fills up, or from the Flush below,
            // which writes the rest, so both are inside the try.
            for (size_t at = 0; at < bytes.size(); at += kChunkSize) {
                const std::string chunk = bytes.substr(at, kChunkSize);
                writer.Write(file, reinterpret_cast<const uint8_t*>(chunk.data()),
                             uint32_t(chunk.size()));
            }
            writer.Flush(file);
        } catch (const CFileException& error) {
            failed = true;
            EXPECT_EQ(error.m_lOsError, ENOSPC);
        }
        EXPECT_EQ(failed, c.written < bytes.size());
        EXPECT_EQ(file.m_nWrites, c.writes);
        EXPECT_EQ(file.m_data, bytes.substr(0, c.written));
        EXPECT_EQ(writer.Held(), 0u) << "a failed block is not written again";
        // Only what reached the file is hashed.
        EXPECT_EQ(hasher.Digest(digest), CSha256::Of(bytes.substr(0, c.written)));
    }
}

// Reads the same bytes with different chunk sizes, one of them no power of two, and hashes all,
// some or none of them. The budget limits the hash only; the chunks handed out cover the whole
// file regardless.
TEST(FileBlocks, TheReaderGivesEveryChunkWholeAndHashesItsBudget) {
    const std::string bytes = RandomBytes(2 * kFileBlockSize + 777, 23);
    struct Case {
        uint32_t chunk;
        uint64_t budget; // bytes to hash
    };
    for (const Case& c : {Case{1024, bytes.size()}, Case{1000, 300000}, Case{4096, 0}}) {
        SCOPED_TRACE("chunks of " + std::to_string(c.chunk) + ", hashing " +
                     std::to_string(c.budget));
        CMemoryFile file;
        file.m_data = bytes;
        CHashWorker hasher;
        const auto digest = hasher.NewStream();
        CBlockReader reader;
        reader.HashInto(&hasher, digest, c.budget);
        std::string read;
        for (;;) {
            uint32_t got = 0;
            const uint8_t* chunk = reader.Next(file, c.chunk, got);
            if (got == 0)
                break;
            // A chunk ends short only at the end of the file.
            if (read.size() + got < bytes.size())
                EXPECT_EQ(got, c.chunk);
            read.append(reinterpret_cast<const char*>(chunk), got);
        }
        // Hands over what is still waiting to be hashed. Without it the digest could miss the last
        // bytes.
        reader.FlushHash();
        EXPECT_EQ(read, bytes);
        EXPECT_LT(file.m_nReads, 10) << "the file is read in blocks, not in chunks";
        EXPECT_EQ(hasher.Digest(digest), CSha256::Of(bytes.substr(0, c.budget)));
    }
}

// The size is one byte past a block, so the counts fall just before, on and after the block
// boundary, and the last one asks for a byte more than the file has.
TEST(FileBlocks, APrefixIsHashedByPositionAndTheOffsetLeftAtItsEnd) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string bytes = RandomBytes(kFileBlockSize + 1, 24);
    const std::string path = dir.filePath("f").toStdString();
    WriteFile(path, bytes);
    struct Case {
        uint64_t count;
        bool ok;
    };
    const Case cases[] = {{0, true},
                          {1, true},
                          {kFileBlockSize - 1, true},
                          {kFileBlockSize, true},
                          {kFileBlockSize + 1, true},
                          {kFileBlockSize + 2, false}};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The offset starts at a place that has nothing to do with the count, to show that it does
        // not shift what is hashed.
        lseek(fd, 7, SEEK_SET);
        CSha256 hash;
        EXPECT_EQ(HashFilePrefix(fd, c.count, hash), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(hash.Current(), CSha256::Of(bytes.substr(0, c.count)));
        // For a count of 1 the offset ends at 1 and not at 7 or 8, so a caller can go on reading
        // right after the prefix.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.count));
    }
    close(fd);

    // A descriptor that cannot be read by position has no prefix.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The three bytes are waiting, so an ordinary read would deliver them. A socket has no
    // positions, though, and a read at an offset fails there.
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    CSha256 hash;
    EXPECT_FALSE(HashFilePrefix(pair[0], 3, hash));
    close(pair[0]);
    close(pair[1]);
}

} // namespace
