// Preloaded into a client (LD_PRELOAD=libbind_source.so), makes each IPv4
// connection it opens come from the address in QBX_BENCH_SOURCE, one of
// 127.0.0.0/8. Many clients on one machine then meet a server as clients of
// many machines do, each address within the server's limit per address. The
// client itself is unchanged; a socket it bound itself keeps its address.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

bool Unbound(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
           local.sin_family == AF_INET && local.sin_port == 0 &&
           local.sin_addr.s_addr == htonl(INADDR_ANY);
}

} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
    static const auto real = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    const char* source = std::getenv("QBX_BENCH_SOURCE");
    if (source && address && address->sa_family == AF_INET && Unbound(fd)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &local.sin_addr) == 1) {
            // A failed bind leaves the system's choice, as without the library.
            const int saved = errno;
            bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
            errno = saved;
        }
    }
    return real(fd, address, size);
}
