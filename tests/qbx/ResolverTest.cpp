// Name lookups given up while the system's resolver still works: the lookup
// is freed once the resolver is done, not left to it for good. The lookups
// run in a world of the test's own, in a child process with a network and
// mount namespace: a hosts file that knows one name, and a name server that
// takes every question and never answers, so a lookup of any other name
// lasts exactly the resolver's time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "TempFolder.h"
#include "platform/Socket.h"

namespace {

constexpr int kCannotIsolate = 77;
// The resolver gives a question one second; the lookups that are given up
// wait far less, and the wait for the resolver's end far more.
constexpr int kGiveUpMs = 100;
constexpr auto kResolverEndLimit = std::chrono::seconds(20);

// What the child reports: empty when all went well.
std::string g_failure;

bool Fail(const std::string& what, int error = 0) {
    if (g_failure.empty())
        g_failure = what + (error ? std::string(": ") + std::strerror(error) : "");
    return false;
}

bool Isolate() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 &&
        unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        _exit(kCannotIsolate);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("cannot make the mounts private", errno);
    std::optional<qbxtest::CTempFolder> folder;
    try {
        folder.emplace("qbx-resolver");
    } catch (const std::system_error& error) {
        return Fail("cannot make a folder", error.code().value());
    }
    const std::pair<const char*, const char*> files[] = {
        {"/etc/hosts", "10.1.2.3 known.example\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    };
    bool mounted = true;
    for (const auto& [target, content] : files) {
        const std::string source = folder->Str(std::filesystem::path(target).filename().string());
        std::ofstream(source) << content;
        if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            mounted = Fail(std::string("cannot put a file over ") + target, errno);
    }
    // The mounts hold the files; the folder is no longer needed.
    folder.reset();
    if (!mounted)
        return false;

    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
        return Fail("cannot see the loopback interface", errno);
    loopback.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
        return Fail("cannot bring the loopback interface up", errno);
    close(control);

    // Questions reach it and are never answered (no refusal either).
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fail("cannot take the name server's port", errno);
    return true; // the server socket stays open until the child ends
}

bool WaitUntilNoLookupHeld() {
    const auto deadline = std::chrono::steady_clock::now() + kResolverEndLimit;
    while (qbx::LookupsHeld() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool RunLookups() {
    const int interrupt = eventfd(1, EFD_CLOEXEC); // readable from the start
    struct Case {
        const char* name;
        const char* host;
        int timeoutMs;
        int interruptFd;
        bool found;
    };
    const Case cases[] = {
        {"a name the hosts file knows", "known.example", 10000, -1, true},
        {"a lookup past its deadline", "silent.example", kGiveUpMs, -1, false},
        {"a lookup given up for a request to end", "silent.example", 10000, interrupt, false},
    };
    for (const Case& c : cases) {
        uint32_t found = 0;
        if (qbx::ResolveIPv4(c.host, found, c.timeoutMs, c.interruptFd) != c.found)
            return Fail(std::string(c.name) + ": found is not " + (c.found ? "true" : "false"));
        if (c.found && found != htonl(0x0A010203))
            return Fail(std::string(c.name) + ": not the address of the hosts file");
        // A lookup given up returns while its thread still waits for the
        // name server, which holds the question for a second.
        if (!c.found && qbx::LookupsHeld() != 1)
            return Fail(std::string(c.name) + ": the resolver was not still at work");
        if (!WaitUntilNoLookupHeld())
            return Fail(std::string(c.name) +
                        ": the lookup is still held after the resolver ended");
    }
    close(interrupt);
    return true;
}

TEST(Resolver, ALookupGivenUpIsFreedWhenTheResolverEnds) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        const bool ok = Isolate() && RunLookups();
        if (!ok && write(report[1], g_failure.data(), g_failure.size()) < 0)
            _exit(2);
        _exit(ok ? 0 : 1);
    }
    close(report[1]);
    std::string failure;
    char block[512];
    for (ssize_t n; (n = read(report[0], block, sizeof block)) > 0;)
        failure.append(block, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kCannotIsolate)
        GTEST_SKIP() << "no namespaces here to give the resolver a world of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0) << failure;
}

} // namespace
