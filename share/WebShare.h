// The browser port: the shared files read only over HTTP, for browsers that
// have no QBX Share. One page lists them as a tree; each file and each
// folder (as one stored ZIP) downloads under the page's address, which holds
// a random token of 128 bits (http://HOST:PORT/t/TOKEN/). Nothing else of
// the machine is reachable: names are looked up in the shared list, never
// joined onto the file system.
//
// One thread: libmicrohttpd runs without threads of its own on the owning
// thread's event loop, its epoll descriptor watched by a notifier and its
// time-outs kept by a timer, so it takes as many connections as there are
// descriptors and never waits on one socket. Starting it ignores SIGPIPE for
// the whole process (sendfile would raise it).
#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AddressFilter.h"
#include "ListedFiles.h"
#include "Status.h"
#include "WebTree.h"

struct MHD_Daemon;
struct MHD_Connection;
class CNotifier;

// What happened on the browser port, for the front end's log.
struct SWebEvent {
    enum class Kind {
        download,       // a file, from byte `from`
        folderDownload, // a folder as one ZIP; `name` empty for every file
        refused,        // a listed file that cannot be served, with `reason`
        withoutToken,   // an address without the token (or an old one)
        notAllowed,     // a connection from outside the allowed clients
    };
    Kind kind = Kind::download;
    uint32_t address = 0; // IPv4, host order
    std::string name;     // relative, as the page shows it
    uint64_t from = 0;
    std::string reason;
    // withoutToken and notAllowed are told once a second at most: how many
    // more came since the last one told.
    uint32_t othersSince = 0;
};

// Who may connect: asked for every connection the listener accepts, and
// told of each one admitted and each one gone. A server may give all its
// ports one admission, so that its bounds hold across them.
class IWebAdmission {
public:
    virtual ~IWebAdmission() = default;
    virtual bool MayAdmit(uint32_t address) = 0;
    virtual void Joined(uint32_t address) = 0;
    virtual void Left(uint32_t address) = 0;
};

// So many connections in all and from one address at once.
class CConnectionBounds : public IWebAdmission {
public:
    static constexpr int kDefaultMaxClients = 256;
    static constexpr int kDefaultMaxPerAddress = 8;

    void SetMaxClients(int count) { m_nMaxClients = count < 1 ? 1 : count; }
    void SetMaxPerAddress(int count) { m_nMaxPerAddress = count < 1 ? 1 : count; }
    bool MayAdmit(uint32_t address) override;
    void Joined(uint32_t address) override;
    void Left(uint32_t address) override;
    int Count() const { return m_nCount; }

private:
    int m_nMaxClients = kDefaultMaxClients;
    int m_nMaxPerAddress = kDefaultMaxPerAddress;
    int m_nCount = 0;
    std::unordered_map<uint32_t, int> m_byAddress;
};

class CWebShare {
public:
    using EventHandler = std::function<void(const SWebEvent&)>;
    // 30 s without progress closes a connection, as on the other ports.
    static constexpr int kDefaultStallTimeoutMs = 30000;

    explicit CWebShare(EventHandler onEvent);
    CWebShare(const CWebShare&) = delete;
    CWebShare& operator=(const CWebShare&) = delete;
    ~CWebShare();

    // Settings, taken by the next Start.
    void SetAllowedClients(CAddressFilter allowed) { m_allowed = std::move(allowed); }
    // The listener's own bounds, used unless an admission is given.
    CConnectionBounds& Bounds() { return m_bounds; }
    // `admission` (null: the listener's own bounds) must outlive the listener.
    void SetAdmission(IWebAdmission* admission) { m_pAdmission = admission; }
    void SetStallTimeoutMs(int ms) { m_nStallTimeoutMs = ms > 0 ? ms : kDefaultStallTimeoutMs; }
    void SetServerName(std::string name) { m_serverName = std::move(name); }

    // Serves `paths` on `port` of every IPv4 address; 0 takes a free port.
    CStatus Start(uint16_t port, const std::vector<std::string>& paths);
    // Closes every connection and the port.
    void Stop();
    bool IsStarted() const { return m_pDaemon != nullptr; }
    uint16_t Port() const { return m_nPort; }

    // "/t/TOKEN/": the page's path; a new token at every Start.
    std::string PagePath() const { return "/t/" + m_token + "/"; }
    // A new token: addresses given out before stop working at once.
    void RenewToken();
    // Connections open now (counted by the listener's own bounds or not).
    int OpenConnections() const { return m_nOpen; }

private:
    // The library's callbacks, which call the members below.
    struct SCallbacks;
    friend struct SCallbacks;
    int Answer(MHD_Connection* connection, uint32_t address, const std::string& url, bool head);
    int AnswerFile(MHD_Connection* connection, uint32_t address, const SWebFile& file, bool head);
    int AnswerFolder(MHD_Connection* connection, uint32_t address, const std::string& folder,
                     bool head);
    // Runs the library until it has nothing ready, a bounded number of
    // rounds a wake-up, and sets the timer to its next time-out.
    void Pump();
    // At most one event a second of `kind`, with the count of the others.
    void TellThrottled(SWebEvent::Kind kind, uint32_t address);
    IWebAdmission& Admission() { return m_pAdmission ? *m_pAdmission : m_bounds; }

    EventHandler m_onEvent;
    CAddressFilter m_allowed;
    CConnectionBounds m_bounds;
    IWebAdmission* m_pAdmission = nullptr;
    int m_nStallTimeoutMs = kDefaultStallTimeoutMs;
    std::string m_serverName = "QBX Share";

    MHD_Daemon* m_pDaemon = nullptr;
    std::unique_ptr<CNotifier> m_pNotifier;
    QTimer m_timer;
    uint16_t m_nPort = 0;
    std::string m_token;
    CListedFiles m_listed;
    CWebTree m_tree;
    std::string m_page;
    int m_nOpen = 0;
    struct SThrottle {
        bool told = false;
        uint32_t lastTold = 0;
        uint32_t others = 0;
    };
    SThrottle m_withoutToken;
    SThrottle m_notAllowed;
};
