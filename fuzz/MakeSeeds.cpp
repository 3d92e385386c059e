// Writes a fuzz target's seed corpus into the folder it is given:
//   reader   one file per golden message and stream (GoldenMessages.h)
//   plan     file lists a hostile server might send, as PlanFuzz reads them
//   tree     shared folders with links, pipes and odd names, as TreeFuzz builds them
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "GoldenMessages.h"

namespace {

std::string Repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// The download folder, then one entry a line.
std::vector<golden::Seed> PlanSeeds() {
    return {
        {"two-years", "/home/ann/in\n/srv/p/2024/a.jpg\n/srv/p/2025/a.jpg\n/srv/p/top.txt"},
        {"windows", ".\nC:\\data\\x\\a.txt\nC:\\data\\b.txt\nc:report.txt"},
        {"climbing", "in\n../x\n/etc/passwd\na/../../x\nok\\..\\..\\x\nok/good.txt"},
        {"drives-and-colons", ".\n/:x/f1\n/srv/f2\n1:\\a\nx:y/z\nD:\\b\\y"},
        {"roots-dots-folders", ".\n/srv/a//b.txt\n/srv/./a\n/srv/a/\n/srv/c.txt"},
        {"zero-byte", std::string(".\n/srv/a\0b\n/srv/c", 17)},
        {"one-place-twice", ".\n/srv/a/1.txt\n/srv/a\\1.txt\n/srv/a/1.txt"},
        {"deep", ".\n" + Repeated("d/", 300) + "f\nq"},
        {"long", "/tmp\n" + Repeated(std::string(250, 'p') + "/", 17) + "f\n/s/g"},
    };
}

// One thing a line: what, in which folder (a byte), its name.
std::vector<golden::Seed> TreeSeeds() {
    return {
        {"photos", "d0photos\nd12024\nf2a.jpg\nd12025\nf3a.jpg\nf0top.txt"},
        {"links", "d0sub\nf1file\nl0link-in\nL1out\nLxback\nx0dangling"},
        {"specials", "p0fifo\nh0second-name\nf0\\back\\slash\nf0\xff\xfe bytes\nf0x:y"},
        {"nested", "d0a\nd1b\nd2c\nd3d\nf4deep\nL3up\nf0A\nf0B\nf0a b"},
    };
}

} // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "reader" && kind != "plan" && kind != "tree") {
        std::fprintf(stderr, "usage: %s reader|plan|tree folder\n", argv[0]);
        return 2;
    }
    const std::vector<golden::Seed> seeds = kind == "reader" ? golden::Seeds()
                                            : kind == "plan" ? PlanSeeds()
                                                             : TreeSeeds();
    for (const golden::Seed& seed : seeds) {
        std::ofstream out(std::string(argv[2]) + "/" + seed.name,
                          std::ios::binary | std::ios::trunc);
        out.write(seed.bytes.data(), std::streamsize(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", seed.name.c_str());
            return 1;
        }
    }
    return 0;
}
