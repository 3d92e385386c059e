// Folders and several files in one command: `serve` on folders, `get` with
// several NAMEs, --all and --under, and lists that try to leave the
// download folder.
#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "CliSupport.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"

using namespace sharetest;
using namespace clitest;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>; // relative path -> bytes

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Keys in `files` name files only; a folder that holds nothing has no key to make it, so it goes
// in `emptyFolders`.
void MakeTree(const std::string& root, const Tree& files,
              const std::vector<std::string>& emptyFolders = {}) {
    fs::create_directories(root);
    for (const auto& [path, bytes] : files) {
        // create_directories accepts a folder that is already there, so files that share a parent
        // need no order among themselves.
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        WriteFile(root + "/" + path, bytes);
    }
    for (const std::string& folder : emptyFolders)
        fs::create_directories(root + "/" + folder);
}

// Every file below `root` with its bytes, and every folder as "name/".
Tree ReadTree(const std::string& root) {
    Tree tree;
    std::error_code error;
    // The error_code forms end the walk instead of throwing: a `root` that does not exist gives an
    // empty tree, so a test sees a mismatch and not an exception.
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        // lexically_relative works on the text of the paths alone. fs::relative would resolve
        // symbolic links first and could name the target instead of the link.
        const std::string relative = it->path().lexically_relative(root).string();
        // Ask for the link first: is_directory follows links and would report a link to a folder
        // as a folder. The walk does not enter linked folders by default, so what lies behind a
        // link never shows up here.
        if (it->is_symlink())
            tree[relative] = "->";
        else if (it->is_directory())
            tree[relative + "/"] = "";
        else
            tree[relative] = ReadFile(it->path().string());
    }
    return tree;
}

// The files of `files` with the folders that hold them, as ReadTree gives them.
Tree WithFolders(const Tree& files) {
    Tree tree = files;
    // Climbs from each file to the top: "photos/2025/deep/er/b.bin" adds "photos/2025/deep/er/",
    // "photos/2025/deep/", "photos/2025/" and "photos/". The loop ends because the parent of
    // "photos" is empty, which holds for relative paths only.
    for (const auto& [path, bytes] : files)
        for (fs::path folder = fs::path(path).parent_path(); !folder.empty();
             folder = folder.parent_path())
            tree[folder.string() + "/"] = "";
    return tree;
}

// Counts whole lines that are equal to `line`; a line that merely holds the text does not count.
size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// Gives each test a temporary folder with a place for downloads below it. SetUp only names the
// download folder and does not create it, so a test can tell whether `get` made it.
class CliTree : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path().toStdString();
        m_folder = m_root + "/downloads";
    }
    // Qt cannot name every byte that a file name may hold.
    void TearDown() override {
        // With the error_code, a removal that fails neither throws nor fails the test.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Builds a `get` command line: options first, then the host, then the NAMEs. It reads m_folder
    // at the time of the call, so a test that moves the download folder must do so before.
    std::vector<std::string> GetArgs(uint32_t port, const std::vector<std::string>& options,
                                     const std::vector<std::string>& names = {}) const {
        std::vector<std::string> args{"get", "--port", std::to_string(port), "--to", m_folder};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("127.0.0.1");
        args.insert(args.end(), names.begin(), names.end());
        return args;
    }

    QTemporaryDir m_dir;
    std::string m_root;
    // The value of --to. HostileNamesLandNowhere puts it elsewhere.
    std::string m_folder;
};

TEST_F(CliTree, FoldersArriveAsTheSameTree) {
    const std::string share = m_root + "/share";
    // Each entry is here for a reason: two files named a.jpg that only their folders tell apart,
    // "photos2" that begins like "photos", a file of zero bytes, and a name with a blank and a
    // byte (FF) that is not valid UTF-8.
    const Tree files = {
        {"photos/2024/a.jpg", RandomBytes(3000, 1)},
        {"photos/2025/a.jpg", RandomBytes(2500, 2)},
        {"photos/2025/deep/er/b.bin", RandomBytes(5000, 3)},
        {"photos2/c.txt", "next door"},
        {"empty.txt", ""},
        {"na me \xC3\xA9 \xFF.txt", "blanks and bytes beyond ASCII"},
    };
    // The two empty folders appear in no expected tree: a list of files cannot carry them, so they
    // must not arrive.
    MakeTree(share, files, {"photos/none", "void"});
    const std::string empty = m_root + "/nothing";
    fs::create_directories(empty);
    CServeProcess tree({share});
    CServeProcess none({empty});
    ASSERT_TRUE(tree.Started());
    ASSERT_TRUE(none.Started());

    // Picks some of the shared files and gives them the paths they should have after the download,
    // as pairs of shared path and arrived path. at() throws on a path that is not in `files`, so a
    // typing error cannot pass as an empty file.
    const auto only = [&files](const std::map<std::string, std::string>& renamed) {
        Tree tree;
        for (const auto& [from, to] : renamed)
            tree[to] = files.at(from);
        return tree;
    };
    struct Case {
        const char* label;
        bool emptyShare;
        std::vector<std::string> options;
        std::vector<std::string> names; // "@" stands for the shared folder
        // Holds files only, as WithFolders adds their folders at the comparison. An empty tree
        // asks for more: `get` must not even create the --to folder.
        Tree expected;
        std::string out; // a line that standard output holds
    };
    // The paths below --to depend on how files are chosen. --all keeps them relative to the share,
    // --under cuts off the given folder as well ("photos/2024/a.jpg" becomes "2024/a.jpg"),
    // several NAMEs keep the folders, and a single NAME leaves just "b.bin". The plain "c.txt"
    // finds photos2/c.txt without its folder.
    const Case cases[] = {
        {"every file, empty folders left out",
         false,
         {"--all"},
         {},
         files,
         "6 of 6 files arrived."},
        {"with requests ahead", false, {"--all", "--window", "16"}, {}, files, ""},
        {"under a folder, not its namesake next door",
         false,
         {"--all", "--under", "@/photos"},
         {},
         only({{"photos/2024/a.jpg", "2024/a.jpg"},
               {"photos/2025/a.jpg", "2025/a.jpg"},
               {"photos/2025/deep/er/b.bin", "2025/deep/er/b.bin"}}),
         "3/3 files: 2025/deep/er/b.bin (5000 bytes)"},
        {"several NAMEs",
         false,
         {},
         {"@/photos/2025/deep/er/b.bin", "c.txt", "@/photos/2024/a.jpg"},
         only({{"photos/2025/deep/er/b.bin", "photos/2025/deep/er/b.bin"},
               {"photos2/c.txt", "photos2/c.txt"},
               {"photos/2024/a.jpg", "photos/2024/a.jpg"}}),
         "2/3 files: photos2/c.txt (9 bytes)"},
        {"one NAME alone goes into the folder",
         false,
         {},
         {"@/photos/2025/deep/er/b.bin"},
         only({{"photos/2025/deep/er/b.bin", "b.bin"}}),
         LoadClientText(IDS_DOWNLOAD_SUCCEEDED)},
        {"an empty shared folder",
         true,
         {"--all"},
         {},
         {},
         "Nothing to fetch: the server shares no files."},
    };
    // Clients served so far, for the server with files and for the empty one. The servers outlive
    // the cases and their output keeps growing, so the wait at the end of the loop needs a running
    // total for each.
    size_t served[2] = {0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, files of the case before would show up in ReadTree, and the check that no
        // folder was made would fail.
        fs::remove_all(m_folder);
        CServeProcess& server = c.emptyShare ? none : tree;
        std::vector<std::string> options = c.options;
        std::vector<std::string> names = c.names;
        // Puts the real path in place of a leading "@": "@/photos" becomes share + "/photos". It
        // works on copies because the cases are const and the temporary folder is known only at
        // run time.
        for (auto* list : {&options, &names})
            for (std::string& arg : *list)
                if (arg[0] == '@')
                    arg = share + arg.substr(1);
        const Result r = RunQbxshare(GetArgs(server.m_port, options, names));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        // The added line break makes the text match up to the end of its line. For a case with an
        // empty `out`, all that is asked is some line break in the output.
        EXPECT_TRUE(Contains(r.out, c.out + "\n")) << r.out;
        if (c.expected.empty()) {
            EXPECT_FALSE(fs::exists(m_folder));
        } else {
            EXPECT_EQ(ReadTree(m_folder), WithFolders(c.expected));
        }
        // One client at a time: the next one waits until this one has gone.
        const size_t gone = ++served[c.emptyShare ? 1 : 0];
        ASSERT_TRUE(SpinUntil(
            [&] { return CountLines(server.Program().Lines(), kTextClientDisconnected) == gone; }));
    }
}

// The shape of a real share: many small files, each a round trip of its own
// with the next file's request sent ahead.
TEST_F(CliTree, TenThousandFilesInAHundredFoldersRoundTripByteForByte) {
    const std::string share = m_root + "/share";
    Tree files;
    // 25 and 4 have no common factor, so i % 25 and i % 4 together give 100 different folders with
    // 100 files each. Sizes run from 0 to 4099 bytes: file 0 and file 4100 are empty, and file 111
    // has 4107 % 4100 = 7 bytes. The index is also the seed of the bytes.
    for (int i = 0; i < 10000; ++i)
        files["d" + std::to_string(i % 25) + "/e" + std::to_string(i % 4) + "/f" +
              std::to_string(i) + ".bin"] = RandomBytes(size_t(i * 37 % 4100), uint32_t(i));
    MakeTree(share, files);
    CServeProcess serve({share});
    ASSERT_TRUE(serve.Started());

    const Result r = RunQbxshare(GetArgs(serve.m_port, {"--all"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "10000 of 10000 files arrived.\n")) << r.out;
    // diff -r compares contents and also reports names found on one side only, so exit code 0
    // rules out lost, extra and changed files alike.
    ChildProcess diff({"/usr/bin/diff", "-r", share, m_folder});
    ASSERT_TRUE(diff.WaitExit(kRunMs));
    EXPECT_EQ(diff.ExitCode(), 0) << diff.Stdout();
}

TEST_F(CliTree, ServeListsFoldersSortedAndFollowsNoLink) {
    const std::string share = m_root + "/share";
    MakeTree(share, {{"b/z", "1"}, {"a", "2"}, {"B", "3"}, {"a b/c", "4"}, {"sub/deeper/f", "5"}});
    // "secret" can be reached from the share only through sub/link-out. If the walk followed that
    // link, the file would turn up in the list.
    MakeTree(m_root + "/outside", {{"secret", "6"}});
    fs::create_symlink(share + "/a", share + "/link-in");
    fs::create_directory_symlink(m_root + "/outside", share + "/sub/link-out");
    // A FIFO is neither file, folder nor link. Opening one for reading normally blocks until a
    // writer comes, so it must not be offered for download.
    ASSERT_EQ(mkfifo((share + "/fifo").c_str(), 0600), 0);
    WriteFile(m_root + "/first", "7");
    WriteFile(m_root + "/last", "8");

    // Sorting applies within a folder only; the arguments keep their order. In one sorted list
    // "/last" would come before "/share", but it is expected at the end.
    CServeProcess serve({m_root + "/first", share, m_root + "/last"});
    ASSERT_TRUE(serve.Started());
    const Result list = RunQbxshare({"list", "--port", std::to_string(serve.m_port), "127.0.0.1"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // Byte order: capitals first, a name before its longer namesakes.
    EXPECT_EQ(list.out, m_root + "/first\n" + share + "/B\n" + share + "/a\n" + share + "/a b/c\n" +
                            share + "/b/z\n" + share + "/sub/deeper/f\n" + m_root + "/last\n");
    // The server has to end before its standard error can be read as a whole.
    serve.Program().Signal(SIGTERM);
    const Result served = Finish(serve.Program());
    // The walk's notes, apart from the departure boxes of the list's client.
    const std::string note = "qbxshare: " + share + "/";
    // Cuts standard error into lines and keeps those that begin with `note`. Text after the last
    // line break is not looked at.
    std::vector<std::string> notes;
    for (size_t start = 0, end; (end = served.err.find('\n', start)) != std::string::npos;
         start = end + 1)
        if (served.err.compare(start, note.size(), note) == 0)
            notes.push_back(served.err.substr(start, end - start));
    // The order of the notes is not part of what is tested, so both sides are compared sorted.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "qbxshare: " + share + "/fifo: not a regular file, skipped",
                         "qbxshare: " + share + "/link-in: a symbolic link, not followed",
                         "qbxshare: " + share + "/sub/link-out: a symbolic link, not followed"}));
}

TEST_F(CliTree, ServeRefusesAListBeyondTheClientsBound) {
    // Long paths, and the folder given many times over: a list past 64 MiB
    // from a thousand files on disk.
    std::string deep = m_root;
    // Sixteen levels of 201 characters give 3216 on top of m_root. That stays under Linux's limit
    // of 4096 for a path, and each name of 200 stays under the usual 255, so the files can really
    // be created.
    for (int level = 0; level < 16; ++level)
        deep += "/" + std::string(200, char('a' + level));
    Tree files;
    // The number in front makes the names unique. They are 191 to 193 characters long, so a whole
    // path takes at least 3216 + 1 + 191 = 3408 bytes.
    for (int i = 0; i < 1000; ++i)
        files[std::to_string(i) + std::string(190, 'f')] = "";
    MakeTree(deep, files);
    std::vector<std::string> args{"serve", "--port", "0"};
    // 22 times 1000 files at 3408 bytes or more come to at least 74976000 bytes, beyond the
    // 67108864 allowed. The message must say 22000 files, so a folder given again counts again.
    for (int copy = 0; copy < 22; ++copy)
        args.push_back(deep);
    const Result r = RunQbxshare(args);
    // Exit code 2 stands apart from the 1 that the download tests below expect when only some
    // files arrive.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "the list of 22000 files takes")) << r.err;
    EXPECT_TRUE(Contains(r.err, "more than a client accepts (67108864)")) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no start line: " << r.out;
}

// Downloads from a server in this process, which lists whatever it is told.
class CliTreeServer : public CliTree {
public:
    void SetUp() override {
        CliTree::SetUp();
        ASSERT_TRUE(StartOnLowPort(m_server, m_port));
    }

    // Writes the files and returns their full paths in the map's byte order, not in the order they
    // were written down. Tests rely on that when they take paths[0] as the first name or speak of
    // the third file.
    std::vector<std::string> Share(const Tree& files) {
        MakeTree(m_root + "/share", files);
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : files)
            paths.push_back(m_root + "/share/" + path);
        return paths;
    }

    // The log of a server that has served `files` one after another: no
    // request for a file came before the end of the one before.
    std::vector<std::string> ServedLog(const std::vector<std::string>& files) const {
        // One line for the arrival, two for each file and one for the departure, so two files make
        // six lines. Tests compare the whole log, so an extra or a misplaced request shows too.
        std::vector<std::string> log{kTextClientConnected};
        for (const std::string& file : files) {
            log.push_back(FormatText(kTextUploadStarted, file));
            log.push_back(kTextUploadCompleted);
        }
        log.push_back(kTextClientDisconnected);
        return log;
    }

    CRecordingFileServer m_server;
    uint32_t m_port = 0;
};

TEST_F(CliTreeServer, HostileNamesLandNowhere) {
    // Served relative to our working folder, so that "ok/good.txt" is a file.
    const std::string work = m_root + "/work";
    MakeTree(work, {{"ok/good.txt", "good"}, {"x", "outside"}});
    // Takes the working folder when it is constructed, so it must stand before setCurrent. The
    // destructor puts it back even if an ASSERT leaves the test early; otherwise later tests in
    // this process would run inside a folder that TearDown removes.
    struct Restore {
        QString folder = QDir::currentPath();
        ~Restore() { QDir::setCurrent(folder); }
    } restore;
    QDir::setCurrent(QString::fromStdString(work));
    // Lies two levels below `work` so that a name that climbs out by one level, such as "../x",
    // would land in work/in, where the comparison of all of `work` finds it.
    m_folder = work + "/in/downloads";
    fs::create_directories(m_folder);
    fs::create_directories(m_root + "/elsewhere");
    std::string deep, longPath;
    // The two paths break different limits. `deep` has 10000 folders with names of one letter.
    // `longPath` is only 30 folders deep, well under 256, but takes 30 * 201 + 1 = 6031 bytes,
    // more than a path may have on Linux.
    for (int i = 0; i < 10000; ++i)
        deep += "d/";
    for (int i = 0; i < 30; ++i)
        longPath += std::string(200, 'l') + "/";
    deep += "f";
    longPath += "f";

    struct Case {
        const char* label;
        std::vector<std::string> listed;
        // Runs after the download folder has been made afresh and before `get` starts. Left empty,
        // it is skipped.
        std::function<void()> prepare;
        Tree expected;                   // in --to afterwards
        std::vector<std::string> errors; // parts of standard error
    };
    // The zero byte name is built with its length, 6, because a plain literal would end at the
    // zero and become "ok/a". The expected messages show names escaped: the zero byte as \x00 and
    // each backslash doubled. Good names stand beside the bad ones to show that a refusal costs
    // only the refused entry.
    const Case cases[] = {
        {"climbing, absolute and zero byte names",
         {"../x", "/etc/passwd", "a/../../x", std::string("ok/a\0b", 6), "ok\\..\\..\\x",
          "ok/good.txt"},
         {},
         {{"ok/", ""}, {"ok/good.txt", "good"}},
         {"'../x' is not fetched: it holds '..'",
          "'/etc/passwd' is not fetched: it is absolute after the shared folder",
          "'a/../../x' is not fetched: it holds '..'",
          "'ok/a\\x00b' is not fetched: it holds a zero byte",
          "'ok\\\\..\\\\..\\\\x' is not fetched: it holds '..'", "1 of 6 files arrived."}},
        {"a very deep entry and a very long one make no folder",
         {deep, longPath, "ok/good.txt"},
         {},
         {{"ok/", ""}, {"ok/good.txt", "good"}},
         {"is not fetched: it is 10000 folders deep, more than 256",
          "is not fetched: its path would be", "1 of 3 files arrived."}},
        {"a link in the download folder where a folder goes",
         {"ok/good.txt", "../x"},
         [&] { fs::create_directory_symlink(m_root + "/elsewhere", m_folder + "/ok"); },
         {{"ok", "->"}},
         {"'ok/good.txt' is not fetched: ok/ is not a folder", "0 of 2 files arrived."}},
        {"a link where the file goes",
         {"ok/good.txt", "../x"},
         [&] {
             fs::create_directories(m_folder + "/ok");
             // The target of this link does not exist. A `get` that opened the name through the
             // link would create it, and the check that "elsewhere" is empty would fail.
             fs::create_symlink(m_root + "/elsewhere/file", m_folder + "/ok/good.txt");
         },
         {{"ok/", ""}, {"ok/good.txt", "->"}},
         {"'ok/good.txt' is not fetched: ok/good.txt is a symbolic link, not followed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        if (c.prepare)
            c.prepare();
        // The same server runs through all cases. Its list is replaced only while no client is
        // connected, which the wait at the end of the loop sees to.
        m_server.m_shared = c.listed;
        const Result r = RunQbxshare(GetArgs(m_port, {"--all"}));
        EXPECT_EQ(r.exitCode, 1);
        for (const std::string& part : c.errors)
            EXPECT_TRUE(Contains(r.err, part)) << part << " in " << r.err;
        EXPECT_EQ(ReadTree(m_folder), c.expected);
        // Nothing landed beside the download folder or behind the links.
        Tree whole = WithFolders({{"ok/good.txt", "good"}, {"x", "outside"}});
        // The two levels above the downloads hold no file of their own in WithFolders' input, so
        // they are added by hand. With the expected downloads put below them, `whole` is the
        // complete content of `work`, and anything else there is a failure.
        whole["in/"] = "";
        whole["in/downloads/"] = "";
        for (const auto& [path, bytes] : c.expected)
            whole["in/downloads/" + path] = bytes;
        EXPECT_EQ(ReadTree(work), whole);
        // Needs its own check: the folder lies outside `work`, and ReadTree does not look behind
        // links.
        EXPECT_TRUE(fs::is_empty(m_root + "/elsewhere"));
        EXPECT_EQ(ReadFile(work + "/x"), "outside");
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
}

TEST_F(CliTreeServer, AFolderSwappedForALinkMidwayLeadsNowhere) {
    // Another local user who may write to the download folder swaps each
    // folder that `get` makes with a link to elsewhere and back, as fast as
    // the system allows, for the whole download.
    constexpr int kFiles = 5000;
    Tree files;
    // Odd numbers go to "a" and even ones to "b", 2500 each. Each file holds its own number, so
    // bytes that end up under another file's name are noticed.
    for (int i = 0; i < kFiles; ++i)
        files[std::string(i % 2 ? "a" : "b") + "/f" + std::to_string(i)] = std::to_string(i);
    m_server.m_shared = Share(files);
    const std::string elsewhere = m_root + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(m_folder);
    // Each exchange needs both names to exist. The links are made now, while the folders "a" and
    // "b" come from `get` itself.
    for (const char* folder : {"a", "b"})
        fs::create_directory_symlink(elsewhere, m_folder + "/" + folder + "-link");

    std::atomic<bool> stop = false;
    std::atomic<long> swaps = 0;
    std::thread flipper([&] {
        const std::string a = m_folder + "/a", b = m_folder + "/b";
        const std::string aLink = a + "-link", bLink = b + "-link";
        while (!stop) {
            for (const auto* pair : {&a, &b}) {
                const std::string& link = pair == &a ? aLink : bLink;
                // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing in
                // between. Until `get` has made the folder the call fails and is not counted. A
                // second swap puts the folder back under its own name.
                if (renameat2(AT_FDCWD, pair->c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
                    0)
                    ++swaps;
            }
        }
    });
    const Result r = RunQbxshare(GetArgs(m_port, {"--all"}));
    // Must come before join, or the thread would loop forever. No ASSERT stands between the start
    // of the thread and join, since leaving the test with a running std::thread ends the process.
    stop = true;
    flipper.join();

    // Too few swaps would let the other checks pass without having tested anything.
    EXPECT_GT(swaps, 1000) << "the race never ran";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << ReadTree(elsewhere).size() << " files outside --to";
    // Every file that arrived is whole, in one of the two folders of its
    // name (the swap may have left it under the link's old name).
    int arrived = 0;
    for (const auto& [path, bytes] : ReadTree(m_folder)) {
        // Skips links and folders. A file cannot be taken for a link here, as its bytes are a
        // number.
        if (bytes == "->" || path.back() == '/')
            continue;
        ++arrived;
        // Maps a path back to the shared name: "a-link/f7" has the folder "a-link", whose first
        // letter gives "a/f7".
        const std::string folder = path.substr(0, path.find('/'));
        const std::string file = path.substr(path.find('/') + 1);
        const std::string named = folder.substr(0, 1) + "/" + file;
        // A leftover such as "f7.part" is no key in `files` and fails here, so only complete files
        // under their final names are allowed.
        ASSERT_TRUE(files.count(named)) << path;
        EXPECT_EQ(bytes, files.at(named)) << path;
    }
    // The race decides how many files are lost, so neither a fixed number nor an exit code is
    // expected. What must hold is that `get` reports just as many files as lie in the folder. The
    // line is looked for in both outputs.
    EXPECT_TRUE(Contains(r.err + r.out, std::to_string(arrived) + " of " + std::to_string(kFiles) +
                                            " files arrived."))
        << arrived << " files in --to; " << r.err.substr(0, 2000);
}

TEST_F(CliTreeServer, AnEndHalfWayKeepsWhatArrived) {
    Tree files;
    // 3000 bytes make three chunks of 1024, 1024 and 952 bytes, which the answer limit further
    // down counts on.
    for (int i = 1; i <= 5; ++i)
        files["f" + std::to_string(i)] = RandomBytes(3000, uint32_t(i));
    const std::vector<std::string> paths = Share(files);
    struct Case {
        const char* label;
        bool stopServer; // or let the client's time-out end it
        std::vector<std::string> errors;
    };
    // The silent server's messages are one string of four lines, so they must come in this order
    // with nothing between them: a time-out each for f3, f4 and f5, then the total.
    const Case cases[] = {
        {"the server stops",
         true,
         {std::string(LoadClientText(IDS_SERVER_STOPPED)) + "\n",
          "qbxshare: the connection ended; 2 of 5 files arrived.\n"}},
        // Each file that gets no answer costs only itself.
        {"the server falls silent",
         false,
         {"qbxshare: 'f3' got no answer from the server within 1 seconds; the connection is "
          "opened again for the rest.\n"
          "qbxshare: 'f4' got no answer from the server within 1 seconds; the connection is "
          "opened again for the rest.\n"
          "qbxshare: 'f5' got no answer from the server within 1 seconds; the connection is "
          "opened again for the rest.\n"
          "qbxshare: 2 of 5 files arrived.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The f3.part of the case before must go, or the next `get` could resume from it and the
        // count of chunks would no longer fit.
        fs::remove_all(m_folder);
        // A server for each case, as one of them gets stopped and the counts of requests and
        // answers have to start anew.
        CRecordingFileServer server;
        uint32_t port = 0;
        ASSERT_TRUE(StartOnLowPort(server, port));
        server.m_shared = paths;
        // Three chunks a file: the third file gets one, then no answer comes.
        server.m_nAnswerLimit = 7;
        // Started without waiting for its end, because the test has to watch the server, and in
        // one case stop it, while the client runs.
        auto get = StartQbxshare(GetArgs(port, {"--all", "--timeout", "1"}));
        // The request after that chunk shows that it has been written.
        ASSERT_TRUE(SpinUntil([&] { return server.m_nRequestChunks >= 10; }));
        if (c.stopServer)
            server.StopServer();

        const Result r = Finish(*get);
        EXPECT_EQ(r.exitCode, 1);
        for (const std::string& part : c.errors)
            EXPECT_TRUE(Contains(r.err, part)) << part << " in " << r.err;
        // A time-out for single files must not be reported as the end of the whole connection.
        if (!c.stopServer) {
            EXPECT_FALSE(Contains(r.err, "connection ended")) << r.err;
        }
        // What arrived of the third file waits as its .part for a resume.
        EXPECT_EQ(ReadTree(m_folder), (Tree{{"f1", files["f1"]},
                                            {"f2", files["f2"]},
                                            {"f3.part", files["f3"].substr(0, 1024)}}));
        // SpinUntil is evaluated first in both cases, but only the server that was not stopped has
        // to reach zero users.
        ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }) || c.stopServer);
    }
}

TEST_F(CliTreeServer, AFileThatCannotBeWrittenCostsOnlyItself) {
    const Tree files = {{"a.txt", "alpha"}, {"big.bin", RandomBytes(30000, 4)}, {"c.txt", "gamma"}};
    const std::vector<std::string> paths = Share(files);
    struct Case {
        const char* label;
        // Handed to RunQbxshare for the client's run; an empty value sets no limit.
        std::optional<rlim_t> fileSizeLimit;
        std::function<void()> prepare;
        std::string error;
        std::vector<std::string> served; // the files the server sent whole
    };
    // Lies between the few bytes of the text files and the 30000 of big.bin, so only that one hits
    // it. It is no multiple of 1024, so the limit falls inside a chunk.
    static constexpr rlim_t limit = 10000;
    // The cases differ in what the server sees. When a write fails, big.bin is already on its way
    // and is still sent to its end, so the log has all three files. When a folder sits where
    // big.bin.part should go, the file is never asked for, and the log has only the other two.
    const Case cases[] = {
        {"a write fails half way",
         limit,
         {},
         "'big.bin' cannot be written (File too large); the rest of it is dropped.",
         paths},
        {"a file cannot be created",
         {},
         [&] { fs::create_directories(m_folder + "/big.bin.part"); },
         "qbxshare: big.bin: " + std::string(LoadClientText(IDS_CREATE_FILE_FAILED)),
         {paths[0], paths[2]}},
    };
    m_server.m_shared = paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_folder);
        // The log belongs to the fixture's server and would otherwise still hold the lines of the
        // case before.
        m_server.m_log.clear();
        if (c.prepare)
            c.prepare();
        const Result r = RunQbxshare(GetArgs(m_port, {"--all", "--window", "4"}), c.fileSizeLimit);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, c.error + "\n")) << r.err;
        EXPECT_TRUE(Contains(r.err, "qbxshare: 2 of 3 files arrived.\n")) << r.err;
        EXPECT_EQ(ReadFile(m_folder + "/a.txt"), "alpha");
        EXPECT_EQ(ReadFile(m_folder + "/c.txt"), "gamma");
        // Three served files mark the case with the size limit. In the other one big.bin.part is a
        // folder and has no bytes to compare.
        if (c.served.size() == 3) {
            const std::string partial = ReadFile(m_folder + "/big.bin.part");
            EXPECT_EQ(partial, files.at("big.bin").substr(0, limit));
        }
        // The log's last line tells of the client's departure, so it is compared only once the
        // client has gone.
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        EXPECT_EQ(m_server.m_log, ServedLog(c.served));
    }
}

} // namespace
