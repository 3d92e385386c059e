// A relay between one client and a server on 127.0.0.1, on a thread of its
// own: it counts what the server sends, and may flip one byte of it or stop
// passing it on after a count, so that a test sees what moved and what a
// fault on the way does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "RawPeer.h"

namespace qbxtest {

class ByteRelay {
public:
    struct Options {
        // The byte of the server's stream right after these bytes is flipped
        // (its lowest bit), once; empty for none.
        std::string flipAfter;
        // Nothing more of the server's stream is passed on past this count.
        uint64_t pauseAfter = UINT64_MAX;
    };

    // Relays to the server at `serverPort`; listens on a low port (2000 to
    // 9999) for one client.
    ByteRelay(uint16_t serverPort, Options options);
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;
    ~ByteRelay();

    bool Listening() const { return m_listener.Port() != 0; }
    uint16_t Port() const { return m_listener.Port(); }
    // Bytes of the server's stream passed on to the client so far.
    uint64_t ServerBytes() const { return m_nServerBytes; }
    bool Flipped() const { return m_bFlipped; }
    bool Paused() const { return m_bPaused; }

private:
    void Run();
    // Passes on what `from` has, through the fault the options ask for when
    // it is the server; false once either side has ended.
    bool Pass(int from, int to, bool fromServer);

    uint16_t m_nServerPort;
    Options m_options;
    RawListener m_listener;
    std::string m_tail; // the server's last bytes, to find flipAfter across reads
    std::atomic<uint64_t> m_nServerBytes{0};
    std::atomic<bool> m_bFlipped{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

} // namespace qbxtest
