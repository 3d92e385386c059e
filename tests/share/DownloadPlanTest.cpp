// Where `get` puts each of several files, and which of a server's entries a
// request picks: the rules that keep a hostile list inside the download folder.
#include <climits>
#include <gtest/gtest.h>

#include "DownloadPlan.h"

namespace {

// `parts` folders named `folder`, and `file` below them.
std::string Deep(size_t parts, const std::string& folder = "d", const std::string& file = "f") {
    // Each folder adds one separator, so with the defaults Deep(2) is "d/d/f", and with 0 parts
    // the bare file name is left.
    std::string path;
    for (size_t i = 0; i < parts; ++i)
        path += folder + '/';
    return path + file;
}

// Below the download folder ".", 4,095 bytes with `extra` 0.
std::string LongPath(size_t extra) {
    // Sixteen folders of 250 bytes with their separators make 16 * 251 = 4,016 bytes, the file
    // name adds 77, and the leading "./" the last 2 of the 4,095. The parts stay under 255 bytes
    // and the depth under 256, so the total length is the one limit these paths can reach.
    return Deep(16, std::string(250, 'p'), std::string(77 + extra, 'q'));
}

// PlanDownloads answers with one PlannedFile per entry in the order given, and a refused entry
// keeps its slot. The expected places are what is left once the folders common to the entries are
// taken off: beside /srv/p/top.txt, /srv/p/2024/a.jpg becomes 2024/a.jpg.
TEST(DownloadPlan, PlacesBelowTheSharedFolderOrRefuses) {
    struct Case {
        const char* label;
        std::vector<std::string> entries;
        // Relative place for each entry, or "!" and a part of the refusal.
        std::vector<std::string> expected;
    };
    // Name length, depth and path length are each tried at the limit and one past it. A harmless
    // neighbour is still placed when the other entry is refused; only entries on different drives
    // are both refused. The string with a zero byte is given its length, 8, because building it
    // from a plain literal would stop at the zero. In the last case both separators split alike,
    // so both entries come to 1.txt and the first one keeps the place.
    const Case cases[] = {
        {"equal names in different folders",
         {"/srv/p/2024/a.jpg", "/srv/p/2025/a.jpg", "/srv/p/top.txt"},
         {"2024/a.jpg", "2025/a.jpg", "top.txt"}},
        {"Windows paths", {"C:\\data\\x\\a.txt", "C:\\data\\b.txt"}, {"x/a.txt", "b.txt"}},
        {"mixed separators", {"/srv/a\\b/c.txt", "/srv/a/d.txt"}, {"b/c.txt", "d.txt"}},
        {"relative entries", {"rel/a", "rel/sub/b"}, {"a", "sub/b"}},
        {"a colon inside a name is no drive", {"/srv/x:y/a", "/srv/z"}, {"x:y/a", "z"}},
        {"a colon after a root is no drive", {"/:x/f1", "/srv/f2"}, {":x/f1", "srv/f2"}},
        {"nor after a digit", {"1:\\a", "1:\\b"}, {"a", "b"}},
        {"a lower-case drive", {"c:\\a\\x", "c:\\a\\y"}, {"x", "y"}},
        {"drives that differ", {"C:\\a\\x", "D:\\b\\y"}, {"!drive", "!drive"}},
        {"absolute among relative",
         {"/etc/passwd", "../x", "a/../../x", "ok.txt"},
         {"!absolute", "!'..'", "!'..'", "ok.txt"}},
        {"backslash climbing", {"/srv/x\\..\\..\\y", "/srv/z"}, {"!'..'", "z"}},
        {"a root inside the path", {"/srv/a//b.txt", "/srv/c.txt"}, {"!absolute", "c.txt"}},
        {"a folder, not a file", {"/srv/a/", "/srv/c.txt"}, {"!names a folder", "c.txt"}},
        {"a dot", {"/srv/./a", "/srv/b"}, {"!'.'", "b"}},
        {"a zero byte", {std::string("/srv/a\0b", 8), "/srv/c"}, {"!zero byte", "c"}},
        {"a part as long as a name may be",
         {"/s/" + std::string(NAME_MAX, 'n') + "/a", "/s/b"},
         {std::string(NAME_MAX, 'n') + "/a", "b"}},
        {"a part longer",
         {"/s/" + std::string(NAME_MAX + 1, 'n') + "/a", "/s/b"},
         {"!longer than 255 bytes", "b"}},
        {"as deep as allowed",
         {"/s/" + Deep(kMaxFolderDepth), "/s/g"},
         {Deep(kMaxFolderDepth), "g"}},
        {"deeper",
         {"/s/" + Deep(kMaxFolderDepth + 1), "/s/g"},
         {"!257 folders deep, more than 256", "g"}},
        {"far deeper", {Deep(10000), "g"}, {"!10000 folders deep", "g"}},
        {"a path that just fits", {"/s/" + LongPath(0), "/s/g"}, {LongPath(0), "g"}},
        {"one byte longer",
         {"/s/" + LongPath(1), "/s/g"},
         {"!would be 4096 bytes long, more than 4095", "g"}},
        {"two entries for one place",
         {"/srv/a/1.txt", "/srv/a\\1.txt"},
         {"1.txt", "!take the place"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<PlannedFile> plan = PlanDownloads(c.entries);
        // The loop indexes the plan and the expectations with the same i, so a difference in size
        // has to end the test here.
        ASSERT_EQ(plan.size(), c.expected.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            SCOPED_TRACE(Printable(c.entries[i]));
            EXPECT_EQ(plan[i].entry, c.entries[i]);
            if (c.expected[i][0] == '!') {
                // Only the text after the '!' has to occur in the refusal, so "!drive" accepts
                // whatever message contains "drive".
                EXPECT_NE(plan[i].refusal.find(c.expected[i].substr(1)), std::string::npos)
                    << plan[i].refusal;
            } else {
                // An empty refusal is what tells a placed entry from a refused one, so it is
                // checked along with the place.
                EXPECT_EQ(plan[i].refusal, "");
                EXPECT_EQ(plan[i].Relative(), c.expected[i]);
            }
        }
    }
}

// SelectEntries returns whether the whole request could be met, and fills either the selection or
// lines that describe the problems. One bad name fails the request even when the other names are
// found.
TEST(DownloadPlan, SelectsNamesAllOrAFolder) {
    // The list is built to mislead simple matching: /a/b/x is there twice, /a/b is a file as well
    // as the folder of another entry, and /a/bc/y begins with the same text as /a/b without being
    // below it.
    const std::vector<std::string> entries = {"/a/b/x",      "/a/bc/y", "/a/b",
                                              "C:\\a\\b\\z", "/q/x",    "/a/b/x"};
    struct Case {
        const char* label;
        // Filled by position: the names asked for, whether everything is wanted, and the folder
        // that narrows "everything", where an empty folder means no narrowing.
        FetchRequest request;
        bool ok;
        std::vector<std::string> selected;
        // A part of the first problem line, looked at only when `ok` is false.
        std::string problem;
    };
    // Asking for everything yields five of the six entries, as the repeated one counts once. The
    // root "/" leaves out the entry with a drive. A name may be a whole entry or its final part:
    // "y" finds /a/bc/y, while "x" fits both /a/b/x and /q/x and is refused.
    const Case cases[] = {
        {"all, each once",
         {{}, true, ""},
         true,
         {"/a/b/x", "/a/bc/y", "/a/b", "C:\\a\\b\\z", "/q/x"},
         ""},
        {"under a folder, not a longer name", {{}, true, "/a/b"}, true, {"/a/b/x"}, ""},
        {"under a folder written with a separator", {{}, true, "/a/b/"}, true, {"/a/b/x"}, ""},
        {"under the root", {{}, true, "/"}, true, {"/a/b/x", "/a/bc/y", "/a/b", "/q/x"}, ""},
        {"under a Windows folder", {{}, true, "C:\\a"}, true, {"C:\\a\\b\\z"}, ""},
        {"under nothing shared", {{}, true, "/none"}, false, {}, "no file under '/none'"},
        {"names in the user's order",
         {{"y", "/a/b/x"}, false, ""},
         true,
         {"/a/bc/y", "/a/b/x"},
         ""},
        {"a name twice", {{"y", "/a/bc/y"}, false, ""}, true, {"/a/bc/y"}, ""},
        {"an ambiguous name", {{"y", "x"}, false, ""}, false, {}, "'x' names several"},
        {"an unknown name", {{"y", "nope"}, false, ""}, false, {}, "no file 'nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> selected;
        std::vector<std::string> problems;
        EXPECT_EQ(SelectEntries(entries, c.request, selected, problems), c.ok);
        if (c.ok) {
            EXPECT_EQ(selected, c.selected);
            EXPECT_TRUE(problems.empty());
        } else {
            // front() on an empty vector is undefined, so the test has to stop here if no problem
            // was reported.
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
        }
    }
}

TEST(DownloadPlan, NamesMatchAsListedOrAsShownWithTheSameProblemLines) {
    // The first entry holds a real line feed, the second a backslash and the letter n. Shown with
    // escapes, the first looks exactly like the second does raw, which is what makes that name
    // ambiguous.
    const std::vector<std::string> entries = {"/srv/x\ny",   "/srv/x\\ny", "/srv/dup",
                                              "/srv/dup",    "/a/z.txt",   "/b/z.txt",
                                              "/c/\x1b.txt", "/q/r",       "r"};
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> selected; // when there is no problem
        // Complete lines, compared exactly. An ambiguous name takes several: a heading, then an
        // indented line for each candidate.
        std::vector<std::string> problems;
    };
    // A match on a whole entry wins over final parts, so "r" means the entry "r" and not /q/r as
    // well. An entry listed twice is one candidate, and naming it by path and by final part still
    // selects it once.
    const Case cases[] = {
        {"a control byte as it is", {"/srv/x\ny"}, {"/srv/x\ny"}, {}},
        {"as list shows one entry, and as another is",
         {"/srv/x\\ny"},
         {},
         {"qbxshare: '/srv/x\\\\ny' names several shared files:", "  /srv/x\\ny",
          "  /srv/x\\\\ny"}},
        {"an entry listed twice is one file", {"/srv/dup", "dup"}, {"/srv/dup"}, {}},
        {"a final part of two entries",
         {"z.txt"},
         {},
         {"qbxshare: 'z.txt' names several shared files:", "  /a/z.txt", "  /b/z.txt"}},
        {"a final part as list shows it", {"\\x1b.txt"}, {"/c/\x1b.txt"}, {}},
        {"a whole entry before final parts", {"r", "/q/r"}, {"r", "/q/r"}, {}},
        {"each problem in the user's order",
         {"nope", "z.txt", "/srv/dup"},
         {},
         {"qbxshare: the server shares no file 'nope'.",
          "qbxshare: 'z.txt' names several shared files:", "  /a/z.txt", "  /b/z.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> selected;
        std::vector<std::string> problems;
        // The return value has to agree with the problem lines: true exactly when there are none.
        EXPECT_EQ(SelectEntries(entries, {c.names, false, ""}, selected, problems),
                  c.problems.empty());
        EXPECT_EQ(problems, c.problems);
        if (c.problems.empty())
            EXPECT_EQ(selected, c.selected);
    }
}

} // namespace
