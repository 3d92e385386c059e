// A TCP relay on 127.0.0.1 that passes bytes between a client and a server
// in a thread of its own and keeps what went each way, so that a test can
// look at what an observer of the network saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qbxtest {

class Relay {
public:
    // Listens on a free port; each connection it takes is passed to
    // 127.0.0.1:`targetPort`, one at a time.
    explicit Relay(uint16_t targetPort);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();

    uint16_t Port() const { return m_port; }
    // Everything the server sent, and everything the client sent, so far.
    std::string FromServer() const;
    std::string FromClient() const;
    // Bytes of `marker` anywhere in what either side sent.
    bool Saw(const std::string& marker) const;

private:
    void Run();
    void Pass(int client, int server);

    int m_listener = -1;
    uint16_t m_port = 0;
    uint16_t m_targetPort;
    int m_stopPipe[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::string m_fromServer;
    std::string m_fromClient;
    std::thread m_thread;
};

} // namespace qbxtest
