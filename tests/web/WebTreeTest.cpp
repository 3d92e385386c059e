// The shared paths as the page names them, and a folder's files.
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "WebPage.h"
#include "WebTree.h"

namespace {

// Builds real files in temporary folders and compares the names and texts that the tree and the
// page give for them with expected ones. A tree case writes its files first, hands their absolute
// paths to Build, and only then asks for the top name, the list, a folder's files or one file. The
// page case sends a tree holding one awkward file name through RenderWebPage and looks for pieces
// of the result. The size case needs neither files nor a tree.
TEST(WebTree, NamesFromTheFolderAboveTheCommonOne) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    for (const char* name : {"p", "p/2024", "p/2025", "p/2024x", "q"})
        std::filesystem::create_directories(root + "/" + name);
    for (const char* name : {"p/2024/a", "p/2025/b", "p/2024x/c", "p/top", "q/d"})
        std::ofstream(root + "/" + name) << name;
    // The last part of the temporary folder's own path. Files under both p and q have only root in
    // common, so root's name becomes the top name and leads every expected name.
    const std::string top = dir.path().section('/', -1).toStdString();
    struct Case {
        const char* what;
        // The name p/none appears here but is not written above, so Build gets a path with no file
        // behind it. That case expects p/top once, although it is given twice.
        std::vector<std::string> shared; // below root
        std::string topName;
        std::vector<std::string> names;
    } cases[] = {
        {"one folder", {"p/2024/a", "p/2025/b"}, "p", {"p/2024/a", "p/2025/b"}},
        {"one file", {"p/top"}, "p", {"p/top"}},
        {"a folder and a file above it", {"p/2024/a", "p/top"}, "p", {"p/2024/a", "p/top"}},
        {"a name that only begins like another folder",
         {"p/2024/a", "p/2024x/c"},
         "p",
         {"p/2024/a", "p/2024x/c"}},
        {"two trees", {"p/2024/a", "q/d"}, top, {top + "/p/2024/a", top + "/q/d"}},
        {"a file twice, and one that is gone", {"p/top", "p/top", "p/none"}, "p", {"p/top"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths;
        for (const std::string& name : c.shared)
            paths.push_back(root + "/" + name);
        CWebTree tree;
        tree.Build(paths);
        EXPECT_EQ(tree.TopName(), c.topName);
        std::vector<std::string> names;
        for (const SWebFile& file : tree.Files())
            names.push_back(file.name);
        // Comparing whole vectors checks the order of the files as well as their names.
        EXPECT_EQ(names, c.names);
    }
}

TEST(WebTree, AFolderHoldsOnlyWhatIsBelowIt) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    std::filesystem::create_directories(root + "/p/a/b");
    std::filesystem::create_directories(root + "/p/a/bc");
    std::vector<std::string> paths;
    // The names differ right after "b": '.', '/' and 'c' follow it, so matching a folder by its
    // leading characters alone would mix them up. The folder common to all four is p/a, so names
    // start at "a": p/a/b/1 becomes a/b/1.
    for (const char* name : {"p/a/b/1", "p/a/b.txt", "p/a/bc/2", "p/a/b/c"}) {
        paths.push_back(root + "/" + name);
        std::ofstream(paths.back()) << "x";
    }
    CWebTree tree;
    tree.Build(paths);
    const auto names = [&tree](const std::string& folder) {
        std::vector<std::string> out;
        for (const SWebFile& file : tree.FilesUnder(folder))
            out.push_back(file.name);
        return out;
    };
    EXPECT_EQ(names("a/b"), (std::vector<std::string>{"a/b/1", "a/b/c"}));
    EXPECT_EQ(names("a").size(), 4u);
    // The empty name stands for the whole tree.
    EXPECT_EQ(names("").size(), 4u);
    EXPECT_TRUE(names("a/b.txt").empty()) << "a file is no folder";
    EXPECT_TRUE(names("a/").empty());
    EXPECT_TRUE(names("a/x").empty());
    EXPECT_NE(tree.FindFile("a/b.txt"), nullptr);
    EXPECT_EQ(tree.FindFile("a/b"), nullptr) << "a folder is no file";
    // On disk this path would lead to b.txt, but a lookup takes a name only as the tree spells it.
    EXPECT_EQ(tree.FindFile("a/../a/b.txt"), nullptr);
}

TEST(WebPage, NamesAreEscapedInTextAndLinks) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    std::filesystem::create_directories(root + "/p");
    const std::string path = root + "/p/<b>&\"x\" 100%.txt";
    std::ofstream(path) << "x";
    CWebTree tree;
    tree.Build({path});
    const std::string page = RenderWebPage(tree, "QBX Share on <host>");
    EXPECT_NE(page.find("<title>QBX Share on &lt;host&gt;</title>"), std::string::npos);
    // Inside the link the name is percent-encoded, so its own '%' becomes %25 and the blank %20,
    // while the slash after p stays a separator.
    EXPECT_NE(page.find("href=\"f/p/%3Cb%3E%26%22x%22%20100%25.txt\""), std::string::npos);
    EXPECT_NE(page.find(">&lt;b&gt;&amp;&quot;x&quot; 100%.txt</a>"), std::string::npos);
    // Searches the whole page, so a single place that puts out the name unescaped fails the test.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(WebPage, SizesAsPeopleReadThem) {
    // The values sit around the changes of form: 1023 is still bytes, and 10 KiB has lost the
    // decimal that 1.5 KiB has. 3000000 / 1048576 is about 2.86, shown as 2.9 MiB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {10 * 1024, "10 KiB"},
        {3000000, "2.9 MiB"},
        {5ull << 30, "5.0 GiB"},
        {3ull << 40, "3.0 TiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(SizeText(bytes), text) << bytes;
}

} // namespace
