// The limit the real server is measured against: the same download exchange
// on one blocking socket, one connection at a time, nothing else.
//
//   baseline_server [--port N] [--once] FILE...
//
// Shares the files under their absolute paths, prints the same start line as
// the real server, and ends with status 0 on SIGTERM or SIGINT (or after one
// connection with --once).

#include "BaselineWire.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace baseline;

namespace {

// Set once by the signal handler and never cleared; both the accept loop and the request loop test
// it, so one signal ends them in turn.
volatile sig_atomic_t g_stop = 0;
// -1 means no socket to wake. main resets each descriptor variable before closing the socket, so a
// late signal can't shut down a descriptor number that has been reused.
volatile int g_listenFd = -1;
volatile int g_connFd = -1;

// shutdown() wakes a blocked accept or recv at once, which EINTR alone does
// not when the signal lands just before the call.
void OnSignal(int) {
    // The flag goes first, so whoever the shutdown wakes already sees it set.
    g_stop = 1;
    if (g_listenFd >= 0)
        shutdown(g_listenFd, SHUT_RDWR);
    // Only the receiving side is shut, which leaves Run able to send its stopping message.
    if (g_connFd >= 0)
        shutdown(g_connFd, SHUT_RD);
}

[[noreturn]] void Usage() {
    fprintf(stderr, "usage: baseline_server [--port N] [--once] FILE...\n");
    exit(2);
}

// Serves one client on a socket it doesn't own: main closes that after this object is gone. It
// holds at most one open file, and keeps a reference to the list of paths, which must outlive it.
class Connection {
public:
    Connection(int fd, const std::vector<std::string>& files)
        : m_fd(fd), m_reader(fd), m_files(files) {}
    ~Connection() { CloseFile(); }

    // Sends the file list unasked, then answers requests in order of arrival until the client says
    // goodbye, the input ends or a signal comes. Errors thrown on the way are caught in main.
    void Run() {
        m_out.Begin(idFileList, int32_t(m_files.size()));
        for (const std::string& f : m_files)
            m_out.Text(f);
        Send(m_fd, m_out);

        Message m;
        while (!g_stop && m_reader.Read(m)) {
            switch (m.id) {
            case idRequestChunk:
                AnswerChunk(m);
                break;
            case idRequestFile:
                AnswerFile(m);
                break;
            case idClientPing:
                Echo(m);
                break;
            case idClientClosing:
                m_out.Begin(idUserDisconnected, 0);
                Send(m_fd, m_out);
                return;
            // Unknown messages are skipped without a reply.
            default:
                break;
            }
        }
        if (g_stop) {
            m_out.Begin(idServerStopping, 0);
            Send(m_fd, m_out);
        }
    }

private:
    // Answers reuse the request: value 0 is replaced, the rest follow as they came.
    void Tail(const Message& m, size_t from) {
        for (size_t i = from; i < m.values.size(); ++i)
            m_out.Raw(m.values[i].raw, m.values[i].rawSize);
    }

    // Each request takes the next piece from the file's own read position, so the request carries
    // no offset.
    void AnswerChunk(const Message& m) {
        if (m_file < 0)
            return; // requests still in flight after the end of a file
        // The buffer takes the place of value 0, so a request with three values gets three back,
        // and an empty one still gets one.
        int32_t count = int32_t(m.values.empty() ? 1 : m.values.size());
        m_out.Begin(idFileChunk, count);
        uint8_t* slot = m_out.BytesSlot(kChunkSize);
        ssize_t n;
        do {
            // Reads straight into the outgoing message, which saves a copy.
            n = ::read(m_file, slot, kChunkSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fprintf(stderr, "baseline_server: read: %s\n", strerror(errno));
            CloseFile();
            return;
        }
        if (n == 0) {
            // Closing here makes later requests fall out at the top: with a window of 4, three are
            // still in flight when the first meets the end.
            CloseFile();
            // Begin replaces the chunk message started above. No buffer is added this time, so all
            // the request's values go back, from value 0.
            m_out.Begin(idEndOfFile, int32_t(m.values.size()));
            Tail(m, 0);
        } else {
            m_out.CommitBytes(kChunkSize, uint32_t(n));
            Tail(m, 1);
        }
        Send(m_fd, m_out);
    }

    void AnswerFile(const Message& m) {
        // A new request drops the file in progress, even if the new name is then refused.
        CloseFile();
        std::string_view name = m.values.empty() ? std::string_view() : m.values[0].Text();
        bool shared = false;
        // Only an exact match with a listed path is opened; a missing name is empty and matches
        // none.
        for (const std::string& f : m_files)
            shared = shared || f == name;
        if (!shared) {
            fprintf(stderr, "baseline_server: not shared: %.*s\n", int(name.size()), name.data());
            return;
        }
        std::string path(name);
        m_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // The shared lock admits other readers but fails at once if someone holds an exclusive
        // one. It goes when the file is closed.
        if (m_file < 0 || flock(m_file, LOCK_SH | LOCK_NB) != 0 || fstat(m_file, &st) != 0) {
            fprintf(stderr, "baseline_server: cannot open %s: %s\n", path.c_str(), strerror(errno));
            CloseFile();
            return;
        }
        int32_t count = int32_t(m.values.empty() ? 1 : m.values.size());
        m_out.Begin(idFileLength, count);
        // Only the low 32 bits of the size are sent: a 5 GiB file is announced as 1073741824.
        m_out.Integer(int32_t(uint32_t(uint64_t(st.st_size))));
        Tail(m, 1);
        Send(m_fd, m_out);
    }

    void Echo(const Message& m) {
        m_out.Begin(m.id, int32_t(m.values.size()));
        Tail(m, 0);
        Send(m_fd, m_out);
    }

    void CloseFile() {
        if (m_file >= 0)
            ::close(m_file);
        m_file = -1;
    }

    int m_fd;
    Reader m_reader;
    Writer m_out;
    const std::vector<std::string>& m_files;
    int m_file = -1;
};

} // namespace

int main(int argc, char** argv) {
    long port = 6000;
    bool once = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = strtol(argv[++i], &end, 10);
            if (*end || port < 0 || port > 65535)
                Usage();
        } else if (a == "--once") {
            once = true;
        } else if (a.starts_with("--")) {
            Usage();
        } else {
            char full[PATH_MAX];
            // Resolves links and relative parts now, so listed names are absolute; a path that
            // doesn't exist stops the start.
            if (!realpath(a.c_str(), full)) {
                fprintf(stderr, "baseline_server: %s: %s\n", a.c_str(), strerror(errno));
                return 2;
            }
            files.emplace_back(full);
        }
    }
    if (files.empty())
        Usage();

    // With no SA_RESTART among the flags, a signal makes a blocked accept fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 5) != 0) {
        fprintf(stderr, "The server cannot be started.\n");
        return 1;
    }
    // With port 0 the system picks one, so the real number is read back before it is printed.
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    g_listenFd = lfd;
    printf("The server is started at port %d.\n", ntohs(addr.sin_port));
    // Stdout is buffered when it is a pipe, and a script waiting for this line would not see it.
    fflush(stdout);

    int status = 0;
    while (!g_stop) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A stop goes back to the loop condition and ends with status 0; other errors end with
            // 1.
            if (errno == EINTR || g_stop)
                continue;
            fprintf(stderr, "baseline_server: accept: %s\n", strerror(errno));
            status = 1;
            break;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        g_connFd = fd;
        try {
            // The temporary dies at the end of this statement, or during unwinding, so its file is
            // closed before the socket.
            Connection(fd, files).Run();
        } catch (const Error& e) {
            // Once a stop is asked for, a broken exchange is expected and not reported.
            if (!g_stop)
                fprintf(stderr, "baseline_server: %s\n", e.what());
        }
        g_connFd = -1;
        ::close(fd);
        if (once)
            break;
    }
    g_listenFd = -1;
    ::close(lfd);
    return status;
}
