// The limit the real client is measured against: one blocking socket, one
// request at a time (or `--window` of them in flight), each chunk written to
// the target file as it comes.
//
//   baseline_client [--port N] [--to DIR] [--window W] [--timeout S] HOST NAME
//
// NAME is an item as the server lists it, or the final component of exactly
// one item. Exit status 0 after the whole file has arrived.

#include "BaselineWire.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/time.h>

using namespace baseline;

namespace {

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: baseline_client [--port N] [--to DIR] [--window W] [--timeout S] HOST NAME\n");
    exit(2);
}

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "baseline_client: %s\n", what.c_str());
    exit(1);
}

long Number(const char* text, long lo, long hi) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi)
        Usage();
    return v;
}

std::string FinalComponent(const std::string& name) {
    size_t cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

int Connect(const std::string& host, long port, long timeoutSeconds) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        Fail("cannot resolve " + host);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0)
        Fail(std::string("connect: ") + strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering ends the wait instead of hanging a run.
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            Fail(std::string("write: ") + strerror(errno));
        }
        p += k;
        n -= size_t(k);
    }
}

// Control messages that end the connection from the server's side.
void CheckStillServed(const Message& m) {
    if (m.id == idServerStopping || m.id == idUserDisconnected)
        Fail("the server ended the connection");
}

} // namespace

int main(int argc, char** argv) {
    long port = 6000;
    long window = 1;
    long timeout = 30;
    std::string dir = ".";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = Number(argv[++i], 1, 65535);
        else if (a == "--window" && i + 1 < argc)
            window = Number(argv[++i], 1, 256);
        else if (a == "--timeout" && i + 1 < argc)
            timeout = Number(argv[++i], 1, 86400);
        else if (a == "--to" && i + 1 < argc)
            dir = argv[++i];
        else if (a.starts_with("--"))
            Usage();
        else
            args.push_back(a);
    }
    if (args.size() != 2)
        Usage();
    const std::string& wanted = args[1];

    int fd = Connect(args[0], port, timeout);
    try {
        Reader reader(fd);
        Writer out;
        Message m;

        std::vector<std::string> list;
        do {
            if (!reader.Read(m))
                Fail("the server closed the connection");
            CheckStillServed(m);
        } while (m.id != idFileList);
        for (const Value& v : m.values)
            list.emplace_back(v.Text());

        std::string name;
        for (const std::string& item : list)
            if (item == wanted)
                name = item;
        if (name.empty()) {
            int matches = 0;
            for (const std::string& item : list)
                if (FinalComponent(item) == wanted) {
                    name = item;
                    ++matches;
                }
            if (matches != 1)
                Fail(matches ? "the name is ambiguous: " + wanted : "not shared: " + wanted);
        }

        std::string target = dir + "/" + FinalComponent(name);
        int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 || flock(file, LOCK_EX | LOCK_NB) != 0)
            Fail("cannot create " + target + ": " + strerror(errno));

        out.Begin(idRequestFile, 1);
        out.Text(name);
        Send(fd, out);

        do {
            if (!reader.Read(m))
                Fail("the server closed the connection");
            CheckStillServed(m);
        } while (m.id != idFileLength);
        // The length goes back with the first request, as the real client does.
        out.Begin(idRequestChunk, int32_t(m.values.size()));
        for (const Value& v : m.values)
            out.Raw(v.raw, v.rawSize);
        Send(fd, out);

        out.Begin(idRequestChunk, 0);
        const std::vector<uint8_t> next(out.Data(), out.Data() + out.Size());
        for (long i = 1; i < window; ++i)
            SendAll(fd, next.data(), next.size());

        for (;;) {
            if (!reader.Read(m))
                Fail("the server closed the connection");
            if (m.id == idFileChunk) {
                if (!m.values.empty() && m.values[0].kind == typeBuffer)
                    WriteAll(file, m.values[0].payload, m.values[0].size);
                SendAll(fd, next.data(), next.size());
            } else if (m.id == idEndOfFile) {
                break;
            } else {
                CheckStillServed(m);
            }
        }
        if (::close(file) != 0)
            Fail(std::string("close: ") + strerror(errno));

        out.Begin(idClientClosing, 0);
        Send(fd, out);
        // The farewell is courtesy: whatever ends the wait ends it.
        try {
            while (reader.Read(m) && m.id != idUserDisconnected) {
            }
        } catch (const Error&) {
        }
    } catch (const Error& e) {
        Fail(e.what());
    }
    ::close(fd);
    printf("The file was downloaded successfully.\n");
    return 0;
}
