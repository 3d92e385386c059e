// Writes the reader fuzz target's seed corpus into the folder it is given:
// one file per golden message and stream (GoldenMessages.h).
#include <cstdio>
#include <fstream>

#include "GoldenMessages.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    for (const golden::Seed& seed : golden::Seeds()) {
        std::ofstream out(std::string(argv[1]) + "/" + seed.name,
                          std::ios::binary | std::ios::trunc);
        out.write(seed.bytes.data(), std::streamsize(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", seed.name.c_str());
            return 1;
        }
    }
    return 0;
}
