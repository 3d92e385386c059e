#include "ProcessProbe.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qbxtest {

namespace {

bool IsWaitCall(long number) {
    for (const long wait : {
#ifdef SYS_poll
             long(SYS_poll),
#endif
#ifdef SYS_select
             long(SYS_select),
#endif
#ifdef SYS_epoll_wait
             long(SYS_epoll_wait),
#endif
#ifdef SYS_epoll_pwait2
             long(SYS_epoll_pwait2),
#endif
             long(SYS_ppoll), long(SYS_pselect6), long(SYS_epoll_pwait)})
        if (number == wait)
            return true;
    return false;
}

// The system call the thread is blocked in; nothing while it runs.
std::optional<long> BlockedCall(const std::string& task) {
    std::ifstream in(task + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return std::nullopt;
    try {
        return std::stol(first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each time the thread gave up the processor, whether it waited or was
// preempted: unchanged while it stays blocked.
std::optional<long long> Switches(const std::string& task) {
    std::ifstream in(task + "/status");
    std::string line;
    long long total = 0;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stoll(line.substr(line.find(':') + 1));
            ++found;
        }
    }
    return found == 2 ? std::optional(total) : std::nullopt;
}

uint32_t Hex(const std::string& text) {
    return uint32_t(std::stoul(text, nullptr, 16));
}

} // namespace

bool BlockedInAWait(pid_t pid, const std::function<bool()>& meanwhile) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    const auto before = Switches(task);
    const auto call = BlockedCall(task);
    if (!before || !call || !IsWaitCall(*call))
        return false;
    if (meanwhile && !meanwhile())
        return false;
    const auto callAfter = BlockedCall(task);
    return callAfter == call && Switches(task) == before;
}

std::vector<STcpSocket> TcpSockets() {
    std::vector<STcpSocket> sockets;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        STcpSocket s;
        s.localAddress = Hex(local.substr(0, 8));
        s.localPort = uint16_t(Hex(local.substr(9)));
        s.remoteAddress = Hex(remote.substr(0, 8));
        s.remotePort = uint16_t(Hex(remote.substr(9)));
        s.state = int(Hex(state));
        s.sendQueue = Hex(queues.substr(0, 8));
        s.receiveQueue = Hex(queues.substr(9));
        s.inode = inode;
        sockets.push_back(s);
    }
    return sockets;
}

std::vector<STcpSocket> TcpSocketsOf(pid_t pid) {
    std::vector<unsigned long> inodes;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.push_back(std::stoul(target.substr(8)));
    }
    std::vector<STcpSocket> held;
    for (const STcpSocket& s : TcpSockets())
        for (const unsigned long inode : inodes)
            if (s.inode == inode && inode != 0)
                held.push_back(s);
    return held;
}

std::optional<STcpSocket> TcpSocket(uint16_t localPort, uint16_t remotePort) {
    for (const STcpSocket& s : TcpSockets())
        if (s.localPort == localPort && s.remotePort == remotePort)
            return s;
    return std::nullopt;
}

} // namespace qbxtest
