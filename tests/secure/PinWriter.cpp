// Not a test: one program that pins a peer, for the tests that start
// several at once. Waits for a line on standard input, so that the test can
// let them go together, then pins NAME with FINGERPRINT in the pins at PATH.
//   qbxshare_pin_writer PATH NAME FINGERPRINT
#include <cstdio>
#include <string>

#include "PinStore.h"

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 2;
    std::string error;
    const bool saved = CPinStore::Update(
        argv[1],
        [&](CPinStore& store) {
            store.Pin(CPin::ERole::server, argv[2], argv[3], 1798235877);
            return true;
        },
        error);
    if (!saved)
        std::fprintf(stderr, "%s\n", error.c_str());
    return saved ? 0 : 1;
}
