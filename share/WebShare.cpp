/*
 * Serves the shared files to browsers over HTTP with libmicrohttpd, run from the program's own
 * event loop and not from a thread of the library. Start fixes the list, the page and the token,
 * then opens the port; from then on Pump runs the library whenever its epoll descriptor or the
 * timer wakes it. The library calls back into SCallbacks: Accept and Notify bound the connections,
 * Request passes on to Answer, which checks the token and picks the page, a file or a folder's
 * ZIP. What happens is told through m_onEvent, which runs inside those callbacks.
 */
#include "WebShare.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QBXServerTexts.h"
#include "WebPage.h"
#include "ZipStream.h"
#include "platform/Exceptions.h"
#include "platform/File.h"
#include "platform/Notifier.h"
#include "platform/Ticks.h"

namespace {

// The library's pool for one connection holds its request line and headers:
// a request past it is refused (414 or 431) and costs no more.
constexpr size_t kConnectionMemory = 64 * 1024;
// A folder's ZIP goes out in blocks of this size, read straight into the
// library's buffer.
constexpr size_t kZipBlock = 256 * 1024;
// Rounds of the library per wake-up of the loop before the others get their turn.
constexpr int kRoundsPerWake = 64;
constexpr size_t kTokenBytes = 16;

std::string NewToken() {
    uint8_t bytes[kTokenBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        // May return fewer bytes than asked for, or fail with EINTR when a signal comes, so the
        // loop goes on until the buffer is full.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        QBX_ASSERT(n > 0 || errno == EINTR, "the system gives random bytes");
        if (n > 0)
            got += size_t(n);
    }
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Base64url without padding: 22 characters for 128 bits.
    std::string token;
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t b : bytes) {
        // Old bits fall off the top of acc, which does no harm: at most 13 bits are waiting at a
        // time, and the mask takes six of them.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            token += alphabet[(acc >> bits) & 0x3F];
        }
    }
    // 16 bytes are 128 bits: 21 characters take 126 of them, and the last two are shifted up by
    // four to form the 22nd.
    if (bits > 0)
        token += alphabet[(acc << (6 - bits)) & 0x3F];
    return token;
}

// Compares without an early end, so that the time taken tells nothing of
// how much of a guessed token was right.
bool SameSecret(std::string_view a, std::string_view b) {
    // The empty token that Answer passes for a URL outside /t/ ends here, since the real one has
    // 22 characters.
    if (a.size() != b.size())
        return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The fixed form HTTP uses for dates: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". AnswerFile sends it
// as Last-Modified and compares an If-Range header with the same string, so a change of form would
// make resumed downloads start over.
std::string HttpDate(int64_t seconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    const time_t t = time_t(seconds);
    gmtime_r(&t, &utc);
    char text[40];
    // Names of our own: the process locale must not translate them.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// Goes by the text after the last dot of the last path part, in lower case: a/Photo.JPG gives
// image/jpeg, and x.tar.gz is taken as gz. A name without a dot, or with an extension not in the
// table, gets the general binary type.
std::string ContentType(std::string_view name) {
    static const std::pair<const char*, const char*> types[] = {
        {"txt", "text/plain; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"md", "text/markdown; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"7z", "application/x-7z-compressed"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},
        {"apk", "application/vnd.android.package-archive"},
        {"epub", "application/epub+zip"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    const std::string_view last = LastPart(name);
    const size_t dot = last.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(last.substr(dot + 1));
        // Folds ASCII letters by hand, so that the locale has no say in it.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        for (const auto& [extension, type] : types)
            if (ext == extension)
                return type;
    }
    return "application/octet-stream";
}

// attachment; filename="..." for old agents (ASCII, nothing that ends the
// quotes) and filename*=UTF-8''... with the name's own bytes.
std::string Disposition(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string plain;
    std::string encoded;
    for (const char c : name) {
        const auto b = uint8_t(c);
        // Control characters become '_' too, so a line break in a file's name cannot end the
        // header line. The two bytes of ü give "__" here and %C3%BC in the encoded form.
        plain += b >= 0x20 && b < 0x7F && c != '"' && c != '\\' ? c : '_';
        const bool attrChar = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                              (b >= '0' && b <= '9') || std::strchr("!#$&+-.^_`|~", c) != nullptr;
        // strchr also finds the terminating null of its list, so a zero byte has to be ruled out
        // separately.
        if (attrChar && b != 0) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[b >> 4];
            encoded += hex[b & 0xF];
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// Made of device, inode, size and modification time in nanoseconds, so a file that was replaced or
// rewritten gets another tag without its contents being read. The quotes belong to the tag, and
// AnswerFile compares If-Range with them in place.
std::string ETagOf(const struct stat& info) {
    // Four numbers of at most 16 hex digits, three dashes and two quotes need 69 characters and
    // the null.
    char text[96];
    std::snprintf(
        text, sizeof text, "\"%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_dev),
        static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_size),
        static_cast<unsigned long long>(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec));
    return text;
}

// With given false the header is ignored and the whole file goes out; from and count mean
// something only when given and satisfiable are both true.
struct SRange {
    bool given = false;      // one byte range that applies
    bool satisfiable = true; // false: 416
    uint64_t from = 0;
    uint64_t count = 0;
};

bool ParseNumber(std::string_view text, uint64_t& value) {
    // The largest number of 19 digits is below 2^64, so the sum cannot overflow; with 20 digits it
    // could.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

// "bytes=A-B", "bytes=A-" or "bytes=-N". Several ranges, or anything else,
// are answered with the whole file, as HTTP allows.
SRange ParseRange(std::string_view header, uint64_t length) {
    SRange range;
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit)
        return range;
    std::string_view ranges = header.substr(unit.size());
    while (!ranges.empty() && ranges.front() == ' ')
        ranges.remove_prefix(1);
    while (!ranges.empty() && ranges.back() == ' ')
        ranges.remove_suffix(1);
    const size_t dash = ranges.find('-');
    if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos)
        return range;
    uint64_t first = 0;
    uint64_t last = 0;
    const std::string_view a = ranges.substr(0, dash);
    const std::string_view b = ranges.substr(dash + 1);
    // The last N bytes: "-500" of 2000 bytes gives from 1500 and count 500. An N beyond the length
    // gives the whole file.
    if (a.empty()) {
        if (!ParseNumber(b, last))
            return range;
        range.given = true;
        // "-0", or any tail of an empty file, has no byte to send and is answered with 416 rather
        // than ignored.
        if (last == 0 || length == 0) {
            range.satisfiable = false;
            return range;
        }
        range.count = std::min(last, length);
        range.from = length - range.count;
        return range;
    }
    // Malformed numbers and a last byte before the first make the header invalid, so it is
    // ignored; an end that is left out is valid.
    if (!ParseNumber(a, first) || (!b.empty() && (!ParseNumber(b, last) || last < first)))
        return range;
    range.given = true;
    // Also catches an empty file, so length - 1 below cannot wrap around.
    if (first >= length) {
        range.satisfiable = false;
        return range;
    }
    // Both ends are inclusive: "0-99" is 100 bytes. Of a file of 50 bytes it gives end 49 and
    // count 50.
    const uint64_t end = b.empty() ? length - 1 : std::min(last, length - 1);
    range.from = first;
    range.count = end - first + 1;
    return range;
}

// An absent header and an empty one look the same to the caller.
std::string Header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Queue puts these on each response it sends. The page's address contains the token, so
// no-referrer keeps a browser from passing it on to another site, and no-store keeps answers out
// of caches.
void AddSafetyHeaders(MHD_Response* response) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
}

// Takes over the caller's reference: the library holds its own until the response is sent, so ours
// is dropped whether or not queueing worked. The response must not be touched after this call.
// MHD_NO makes the library close the connection.
MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
    if (!response)
        return MHD_NO;
    AddSafetyHeaders(response);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The library copies the text, because it sends it after this call, when a caller's temporary
// string is gone.
MHD_Result Text(MHD_Connection* connection, unsigned status, const std::string& text) {
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), (void*)text.data(), MHD_RESPMEM_MUST_COPY);
    if (response)
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    return Queue(connection, status, response);
}

// A listed file opened as the other ports open it: a regular file, shared
// against writers, the one that was listed. The descriptor, or -1 with the
// reason.
int OpenListed(const CListedFiles& listed, const std::string& path, std::string& reason) {
    CFile file;
    CFileException error;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyWrite, &error)) {
        reason = error.m_lOsError == ENOENT        ? kReasonMissing
                 : error.m_lOsError == EWOULDBLOCK ? kReasonLocked
                                                   : kReasonNotReadable;
        return -1;
    }
    // Asked with the descriptor that is already open, so the file checked is the one whose bytes
    // are sent, even if the path comes to name another one meanwhile.
    if (!listed.IsListedFile(path, file.m_hFile)) {
        reason = kReasonReplaced;
        return -1;
    }
    // The lock belongs to the open file, which the copy keeps open.
    const int fd = fcntl(file.m_hFile, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        reason = kReasonNotReadable;
    return fd;
}

// Gives the IPv4 address in host byte order, as Accept computes it, so both use the same key in
// the admission's map. 0 stands for an unknown or other kind of address.
uint32_t AddressOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return 0;
    sockaddr_in in{};
    std::memcpy(&in, info->client_addr, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

} // namespace

// Only asks and counts nothing: Accept calls it before the connection exists, and Notify counts
// the connection through Joined once it has started.
bool CConnectionBounds::MayAdmit(uint32_t address) {
    if (m_nCount >= m_nMaxClients)
        return false;
    const auto it = m_byAddress.find(address);
    return it == m_byAddress.end() || it->second < m_nMaxPerAddress;
}

void CConnectionBounds::Joined(uint32_t address) {
    ++m_nCount;
    ++m_byAddress[address];
}

void CConnectionBounds::Left(uint32_t address) {
    const auto it = m_byAddress.find(address);
    QBX_ASSERT(it != m_byAddress.end() && m_nCount > 0, "only a connection that joined leaves");
    --m_nCount;
    // Dropping an address with its last connection keeps the map no larger than the number of open
    // connections.
    if (--it->second == 0)
        m_byAddress.erase(it);
}

// One folder's ZIP on its way to a browser.
struct SZipJob {
    // The job belongs to the response: the library hands it to ReadZip for each block and to
    // FreeZip at the end.
    CZipStream stream;
    CWebShare* share;
    uint32_t address;
    std::string above; // what precedes the entries' names in the page's names
};

// Static functions with the signatures the library expects. Their first argument is the CWebShare
// that Start registered, except in ReadZip and FreeZip, where it is the SZipJob.
struct CWebShare::SCallbacks {
    static MHD_Result Accept(void* self, const struct sockaddr* address, socklen_t length) {
        auto& share = *static_cast<CWebShare*>(self);
        if (!address || address->sa_family != AF_INET || length < socklen_t(sizeof(sockaddr_in)))
            return MHD_NO;
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        const uint32_t peer = ntohl(in.sin_addr.s_addr);
        // The allowed addresses are checked before the bounds, so a stranger is told of even when
        // the server is full. A connection refused for the bounds alone raises no event.
        if (!share.m_allowed.Admits(peer)) {
            share.TellThrottled(SWebEvent::Kind::notAllowed, peer);
            return MHD_NO;
        }
        return share.Admission().MayAdmit(peer) ? MHD_YES : MHD_NO;
    }

    static void Notify(void* self, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code) {
        auto& share = *static_cast<CWebShare*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const uint32_t address = AddressOf(connection);
            // The address rides with the connection: it is gone when it closes.
            *socketContext = reinterpret_cast<void*>(uintptr_t(address) + 1);
            share.Admission().Joined(address);
            ++share.m_nOpen;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
            // The stored value is the address plus one, so that address 0 does not look like an
            // empty context. Taking the one off gives the key that Joined counted under.
            share.Admission().Left(uint32_t(reinterpret_cast<uintptr_t>(*socketContext) - 1));
            *socketContext = nullptr;
            --share.m_nOpen;
        }
    }

    static MHD_Result Request(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char*, size_t* uploadSize,
                              void** context) {
        auto& share = *static_cast<CWebShare*>(self);
        const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
            // Answered before any body is read; the connection then closes.
            MHD_Response* response =
                MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            if (response)
                MHD_add_response_header(response, "Allow", "GET, HEAD");
            return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
        }
        // The first call only has the headers: an answer given then would
        // cost the connection its keep-alive.
        static int headersSeen;
        // The context is null at the first call for a request. The address of headersSeen is just
        // a mark that this call has passed; its value is not read.
        if (!*context) {
            *context = &headersSeen;
            return MHD_YES;
        }
        if (*uploadSize > 0)
            return Text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "No body is taken here.\n");
        return MHD_Result(share.Answer(connection, AddressOf(connection), url, head));
    }

    // Ignores the position the library passes, since the stream keeps its own and is read from
    // start to end.
    static ssize_t ReadZip(void* job, uint64_t, char* buffer, size_t max) {
        auto& zip = *static_cast<SZipJob*>(job);
        const ssize_t got = zip.stream.Read(reinterpret_cast<uint8_t*>(buffer), max);
        if (got < 0) {
            // The archive cannot be whole: the connection ends short of its
            // length, so the browser cannot take it for a whole one.
            SWebEvent event;
            event.kind = SWebEvent::Kind::refused;
            event.address = zip.address;
            event.name = zip.above + zip.stream.FailedName();
            event.reason = zip.stream.FailureReason();
            zip.share->m_onEvent(event);
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        // The library takes a plain 0 as "nothing yet, ask again", so the end needs its own code.
        return got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : got;
    }

    // Runs when the response is destroyed, so a job is freed after a broken download as well as
    // after a finished one.
    static void FreeZip(void* job) { delete static_cast<SZipJob*>(job); }
};

// The timer carries the library's next deadline. It fires once, and Pump sets it anew each time.
CWebShare::CWebShare(EventHandler onEvent) : m_onEvent(std::move(onEvent)) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Pump(); });
}

// The daemon, the notifier and the timer all hold this object's pointer, so they have to stop
// first.
CWebShare::~CWebShare() {
    Stop();
}

CStatus CWebShare::Start(uint16_t port, const std::vector<std::string>& paths) {
    QBX_ASSERT(!IsStarted(), "a started listener is stopped before it starts again");
    // Holds for the whole process. Without it, writing to a connection that the browser has closed
    // could end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The list and the tree are built from the same paths, and the page from the tree, so each
    // link names a file that the list knows. All of it is ready before the port opens.
    m_listed.Take(paths);
    m_tree.Build(paths);
    m_page = RenderWebPage(m_tree, m_serverName);
    // A new token at each start, so addresses from an earlier run stop working.
    m_token = NewToken();
    // Rounds up to whole seconds: 1500 ms become 2, and 1 ms becomes 1 and not 0, which the
    // library would take as no timeout at all.
    const unsigned stallSeconds = unsigned((m_nStallTimeoutMs + 999) / 1000);
    // If the library fails without a system error, errno stays 0 and the failure is reported
    // without a system message.
    errno = 0;
    // Not MHD_USE_TURBO: with it, a connection closed after its answer
    // left the listening socket unwatched until some other event came.
    // clang-format off
    m_pDaemon = MHD_start_daemon(
        MHD_USE_EPOLL, port, &SCallbacks::Accept, this, &SCallbacks::Request, this,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        // The admission decides; the library's own count only must not.
        MHD_OPTION_CONNECTION_LIMIT, unsigned(1u << 20),
        MHD_OPTION_CONNECTION_TIMEOUT, stallSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, MHD_NotifyConnectionCallback(&SCallbacks::Notify), this,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, unsigned(1),
        MHD_OPTION_LISTEN_BACKLOG_SIZE, unsigned(128),
        // SIGPIPE is ignored above: without this the library, unable to
        // suppress it on a thread of ours, never uses sendfile.
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, int(1),
        MHD_OPTION_END);
    // clang-format on
    if (!m_pDaemon) {
        // Read first, because the calls below may change errno.
        const int error = errno;
        m_listed.Clear();
        return CStatus::Fail("cannot open port " + std::to_string(port), error);
    }
    // Asked back from the library, because with port 0 the system picks a free one.
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
    m_nPort = bound ? bound->port : port;
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_EPOLL_FD);
    QBX_ASSERT(epoll && epoll->epoll_fd >= 0, "the library runs on epoll");
    m_pNotifier = std::make_unique<CNotifier>(epoll->epoll_fd, [this] { Pump(); });
    // A first round, so that the library's first deadline gets onto the timer.
    Pump();
    return {};
}

void CWebShare::Stop() {
    if (!m_pDaemon)
        return;
    // Both sources of wake-ups end before the daemon does, so no Pump can reach it while it is
    // being torn down.
    m_timer.stop();
    m_pNotifier.reset();
    MHD_stop_daemon(m_pDaemon);
    m_pDaemon = nullptr;
    // Comes after the daemon has stopped, because ZIP jobs still on their way open their entries
    // through this list.
    m_listed.Clear();
    m_nPort = 0;
}

// Takes effect at the next request. The page needs no new rendering, as its links are relative and
// do not contain the token. Downloads under way go on, since Answer checks the token only when a
// request begins.
void CWebShare::RenewToken() {
    m_token = NewToken();
}

void CWebShare::Pump() {
    if (!m_pDaemon)
        return;
    for (int round = 0; round < kRoundsPerWake; ++round) {
        // Runs the callbacks, and with them m_onEvent, in this call. A handler must therefore not
        // call Stop directly, which would destroy the daemon while it is running.
        MHD_run(m_pDaemon);
        MHD_UNSIGNED_LONG_LONG timeout = 0;
        // No deadline is pending, so the epoll descriptor alone wakes the loop again.
        if (MHD_get_timeout(m_pDaemon, &timeout) != MHD_YES) {
            m_timer.stop();
            return;
        }
        if (timeout > 0) {
            // The cap keeps the value within an int; a wake-up that comes early merely runs
            // another round.
            m_timer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 1u << 30)));
            return;
        }
    }
    // Still ready: the rest of the loop goes first.
    m_timer.start(0);
}

// Tells of at most one event per second and kind, so a flood of refused requests cannot flood the
// handler. Of 50 within a second the first is told at once and 49 are counted; the next one after
// that second carries othersSince 49.
void CWebShare::TellThrottled(SWebEvent::Kind kind, uint32_t address) {
    SThrottle& throttle = kind == SWebEvent::Kind::withoutToken ? m_withoutToken : m_notAllowed;
    const uint32_t now = GetTickCount();
    // The unsigned difference stays right when the tick count wraps around: from 0xFFFFFFFB to 5
    // it is 10.
    if (throttle.told && now - throttle.lastTold < 1000) {
        ++throttle.others;
        return;
    }
    SWebEvent event;
    event.kind = kind;
    event.address = address;
    event.othersSince = throttle.others;
    throttle = {true, now, 0};
    m_onEvent(event);
}

int CWebShare::Answer(MHD_Connection* connection, uint32_t address, const std::string& url,
                      bool head) {
    const std::string prefix = "/t/";
    // In /t/TOKEN/f/a.txt this is the slash after the token. In a URL shorter than the prefix the
    // search finds nothing, and the token stays empty.
    const size_t tokenEnd = url.find('/', prefix.size());
    const std::string_view token =
        url.compare(0, prefix.size(), prefix) == 0
            ? std::string_view(url).substr(prefix.size(), tokenEnd == std::string::npos
                                                              ? std::string::npos
                                                              : tokenEnd - prefix.size())
            : std::string_view{};
    // Comes before anything else is looked at, and gives the same text as a missing file does
    // below, so the reply does not tell the two apart.
    if (!SameSecret(token, m_token)) {
        TellThrottled(SWebEvent::Kind::withoutToken, address);
        return Text(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    // Without the slash at the end, the browser would resolve the page's relative links against
    // /t/ and lose the token.
    if (tokenEnd == std::string::npos) {
        MHD_Response* response =
            MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (response)
            MHD_add_response_header(response, "Location", PagePath().c_str());
        return Queue(connection, MHD_HTTP_MOVED_PERMANENTLY, response);
    }
    const std::string rest = url.substr(tokenEnd + 1);
    if (rest.empty()) {
        // Sent from m_page without a copy. That holds because only Start replaces the page, and it
        // requires that the daemon has been stopped.
        MHD_Response* response = MHD_create_response_from_buffer(
            m_page.size(), (void*)m_page.data(), MHD_RESPMEM_PERSISTENT);
        if (response) {
            MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
            // Style and script are allowed inline because the page carries both within itself;
            // everything else is denied, as the page loads nothing.
            MHD_add_response_header(response, "Content-Security-Policy",
                                    "default-src 'none'; style-src 'unsafe-inline'; "
                                    "script-src 'unsafe-inline'; frame-ancestors 'none'");
        }
        return Queue(connection, MHD_HTTP_OK, response);
    }
    if (rest.compare(0, 2, "f/") == 0) {
        // The library has already undone the %XX of the URL, so the rest compares with the tree's
        // names as they are. The request only picks an entry: the path that gets opened is the
        // entry's own.
        if (const SWebFile* file = m_tree.FindFile(std::string_view(rest).substr(2)))
            return AnswerFile(connection, address, *file, head);
    } else if (rest.compare(0, 2, "z/") == 0) {
        std::string folder = rest.substr(2);
        // "z/photos/" and "z/photos" mean the same folder, and "z/" leaves the empty name of the
        // whole share.
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        if (!m_tree.FilesUnder(folder).empty())
            return AnswerFolder(connection, address, folder, head);
    }
    return Text(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

int CWebShare::AnswerFile(MHD_Connection* connection, uint32_t address, const SWebFile& file,
                          bool head) {
    std::string reason;
    const int fd = OpenListed(m_listed, file.path, reason);
    struct stat info {};
    // After a failed fstat the descriptor is closed but fd keeps its number, so the test below
    // looks at the reason as well.
    if (fd >= 0 && fstat(fd, &info) != 0) {
        close(fd);
        reason = kReasonNotReadable;
    }
    if (fd < 0 || !reason.empty()) {
        SWebEvent event;
        event.kind = SWebEvent::Kind::refused;
        event.address = address;
        event.name = file.name;
        event.reason = reason;
        m_onEvent(event);
        return Text(connection, MHD_HTTP_CONFLICT, "The file cannot be served: " + reason + ".\n");
    }
    // The size comes from the open file and not from the tree, so the length sent fits the file as
    // it is now.
    const uint64_t length = uint64_t(info.st_size);
    const std::string etag = ETagOf(info);
    const std::string modified = HttpDate(info.st_mtim.tv_sec);
    SRange range;
    const std::string rangeHeader = Header(connection, MHD_HTTP_HEADER_RANGE);
    if (!rangeHeader.empty()) {
        // A browser resuming a download sends the tag or date it got the first time. If neither
        // matches, the range is ignored and the whole file goes out with status 200.
        const std::string ifRange = Header(connection, MHD_HTTP_HEADER_IF_RANGE);
        // A range of another version of the file would splice two versions.
        if (ifRange.empty() || ifRange == etag || ifRange == modified)
            range = ParseRange(rangeHeader, length);
    }
    if (range.given && !range.satisfiable) {
        close(fd);
        MHD_Response* response =
            MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                    ("bytes */" + std::to_string(length)).c_str());
        return Queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
    }
    const uint64_t from = range.given ? range.from : 0;
    const uint64_t count = range.given ? range.count : length;
    MHD_Response* response;
    // Happens for an empty file, since a satisfiable range has at least one byte. No descriptor is
    // needed then.
    if (count == 0) {
        close(fd);
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        // The library sends it with sendfile and closes it with the response.
        response = MHD_create_response_from_fd_at_offset64(count, fd, from);
        // Without a response nothing has taken over the descriptor, so it is closed here.
        if (!response)
            close(fd);
    }
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentType(file.name).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                            Disposition(LastPart(file.name)).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    // The last position is inclusive: from 1500 with count 500 in a file of 2000 gives "bytes
    // 1500-1999/2000".
    if (range.given)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                ("bytes " + std::to_string(from) + "-" +
                                 std::to_string(from + count - 1) + "/" + std::to_string(length))
                                    .c_str());
    // HEAD gets the same headers but no body, so it does not count as a download. The event marks
    // the start of one; a from above 0 shows that it began inside the file.
    if (!head) {
        SWebEvent event;
        event.kind = SWebEvent::Kind::download;
        event.address = address;
        event.name = file.name;
        event.from = from;
        m_onEvent(event);
    }
    return Queue(connection, range.given ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
}

int CWebShare::AnswerFolder(MHD_Connection* connection, uint32_t address, const std::string& folder,
                            bool head) {
    // Entries are named from the folder itself down: photos/2024 gives 2024/a.jpg.
    const size_t cut = folder.empty() ? 0 : folder.size() - LastPart(folder).size();
    // For photos/2024 the cut is 11 - 4 = 7, so photos/2024/a.jpg is stored as 2024/a.jpg. The job
    // keeps the "photos/" cut off, and ReadZip puts it back in front when it reports a failed
    // entry.
    std::vector<SZipEntry> entries;
    for (const SWebFile& file : m_tree.FilesUnder(folder)) {
        struct stat info {};
        // What is gone since the list was taken is left out; what changes
        // while the ZIP is made ends it.
        if (stat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        entries.push_back({file.name.substr(cut), file.path, uint64_t(info.st_size),
                           int64_t(info.st_mtim.tv_sec)});
    }
    const CListedFiles* listed = &m_listed;
    // A plain pointer, because the library passes it around as void*. The response frees it
    // through FreeZip once it exists.
    auto* job = new SZipJob{CZipStream(std::move(entries),
                                       [listed](const SZipEntry& entry, std::string& reason) {
                                           const int fd = OpenListed(*listed, entry.path, reason);
                                           struct stat info {};
                                           // The archive's length is announced from the sizes
                                           // taken above, so a file that has shrunk could not fill
                                           // its place. One that has grown passes this test.
                                           if (fd >= 0 && (fstat(fd, &info) != 0 ||
                                                           uint64_t(info.st_size) < entry.size)) {
                                               close(fd);
                                               reason = "it became shorter while the ZIP was made";
                                               return -1;
                                           }
                                           return fd;
                                       }),
                            this, address, folder.substr(0, cut)};
    MHD_Response* response = MHD_create_response_from_callback(
        job->stream.Length(), kZipBlock, &SCallbacks::ReadZip, job, &SCallbacks::FreeZip);
    if (!response) {
        // FreeZip belongs to the response, and there is none.
        delete job;
        return MHD_NO;
    }
    // photos/2024 downloads as 2024.zip. The whole share takes the tree's top name, or "shared"
    // when that is empty.
    const std::string name =
        std::string(folder.empty() ? (m_tree.TopName().empty() ? "shared" : m_tree.TopName())
                                   : std::string(LastPart(folder))) +
        ".zip";
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/zip");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                            Disposition(name).c_str());
    // A Range header is not looked at here, so the browser is told not to try to resume a ZIP.
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "none");
    if (!head) {
        SWebEvent event;
        event.kind = SWebEvent::Kind::folderDownload;
        event.address = address;
        // Empty when the whole share is downloaded.
        event.name = folder;
        m_onEvent(event);
    }
    return Queue(connection, MHD_HTTP_OK, response);
}
