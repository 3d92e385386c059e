// Walks folders that arbitrary input builds, as `serve` walks a shared
// folder. Each input line makes one thing in a folder made before it: its
// first byte says what (a file, a folder, a link to a file or folder inside
// the tree or outside it, a dangling link, a pipe, a second name of a file
// outside), its second byte in which folder, the rest is the name. A finding
// is a sanitizer report, or a list that holds anything but the regular files
// below the shared folder reached without a link, each once, in byte order.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SharedTree.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Bounds the work of one input.
constexpr size_t kMaxThings = 64;

struct Place {
    std::string base; // the temporary folder of this process, canonical
    std::string root; // the shared folder
    std::string outside;
    FILE* notes = nullptr;
};

// Never destroyed: the folder is removed at exit, after static objects are
// gone. libFuzzer may end without exit handlers; fuzz/run.sh gives each run
// a TMPDIR of its own, which it removes.
const Place& ThePlace() {
    static const Place& place = *[] {
        auto* made = new Place;
        Place& p = *made;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qbx-tree-fuzz.XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr);
        p.base = fs::canonical(pattern).string();
        p.root = p.base + "/shared";
        p.outside = p.base + "/outside";
        p.notes = std::fopen("/dev/null", "w");
        Check(p.notes != nullptr);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(ThePlace().base, ignored);
        });
        return made;
    }();
    return place;
}

std::string NameOf(const std::string& bytes) {
    std::string name = bytes.substr(0, NAME_MAX);
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
    if (name.empty() || name == "." || name == "..")
        name = "n" + name;
    return name;
}

// The tree the input describes; returns the folders made, the shared one first.
std::vector<std::string> Build(const Place& place, const uint8_t* data, size_t size) {
    std::vector<std::string> folders{place.root};
    std::vector<std::string> files;
    fs::create_directory(place.root);
    fs::create_directory(place.outside);
    const std::string secret = place.outside + "/secret";
    std::FILE* out = std::fopen(secret.c_str(), "w");
    if (out)
        std::fclose(out);

    size_t start = 0;
    for (size_t made = 0; start < size && made < kMaxThings; ++made) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        const std::string line(reinterpret_cast<const char*>(data) + start, end - start);
        start = end + 1;
        if (line.size() < 2)
            continue;
        const std::string& folder = folders[uint8_t(line[1]) % folders.size()];
        const std::string path = folder + "/" + NameOf(line.substr(2));
        const std::string& someFile =
            files.empty() ? secret : files[uint8_t(line[1]) % files.size()];
        int rc = 0;
        switch (line[0]) {
        case 'f':
            rc = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (rc >= 0) {
                close(rc);
                files.push_back(path);
            }
            break;
        case 'd':
            if (mkdir(path.c_str(), 0755) == 0)
                folders.push_back(path);
            break;
        case 'l': // to a file inside
            rc = symlink(someFile.c_str(), path.c_str());
            break;
        case 'L': // to a folder inside or outside
            rc = symlink((line.size() % 2 ? place.outside : folders.front()).c_str(), path.c_str());
            break;
        case 'x':
            rc = symlink((place.base + "/nowhere").c_str(), path.c_str());
            break;
        case 'p':
            rc = mkfifo(path.c_str(), 0600);
            break;
        case 'h':
            rc = link(secret.c_str(), path.c_str());
            break;
        default:
            break;
        }
        (void)rc;
    }
    return folders;
}

// The regular files below `folder` reached without following a link.
void Expected(const std::string& folder, std::vector<std::string>& files) {
    DIR* dir = opendir(folder.c_str());
    Check(dir != nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat info {};
        Check(lstat(path.c_str(), &info) == 0);
        if (S_ISREG(info.st_mode))
            files.push_back(path);
        else if (S_ISDIR(info.st_mode))
            Expected(path, files);
    }
    closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& place = ThePlace();
    std::error_code ignored;
    fs::remove_all(place.root, ignored);
    fs::remove_all(place.outside, ignored);
    Build(place, data, size);

    std::vector<std::string> paths;
    Check(CollectSharedPaths({place.root}, paths, place.notes));
    std::vector<std::string> expected;
    Expected(place.root, expected);
    std::sort(expected.begin(), expected.end());
    // Byte order, each once, and nothing else.
    Check(std::is_sorted(paths.begin(), paths.end()));
    Check(paths == expected);
    for (const std::string& path : paths) {
        Check(path.compare(0, place.root.size() + 1, place.root + "/") == 0);
        // No part below the shared folder is a link.
        for (size_t at = place.root.size() + 1; at <= path.size(); ++at) {
            if (at != path.size() && path[at] != '/')
                continue;
            struct stat info {};
            Check(lstat(path.substr(0, at).c_str(), &info) == 0 && !S_ISLNK(info.st_mode));
        }
    }
    return 0;
}
