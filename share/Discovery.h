// Finding servers on the local network without an address: DNS-SD over the
// desktop's mDNS responder (avahi-daemon, reached over the system bus).
// Servers announce themselves while they are started; clients browse.
// Nothing here changes a byte of the QBX connection itself.
//
// Without a running responder nothing fails: an announcer announces nothing
// and a browser finds nothing and says so. Both keep trying to reach the
// responder now and then, so one started later is found.
#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include "AvahiQtPoll.h"

inline constexpr const char* kServiceType = "_qbxshare._tcp";

// "QBX Share on HOSTNAME", cut to what one DNS label holds.
std::string ServiceNameFor(const std::string& hostName);
// The service name of this machine.
std::string LocalServiceName();

// One server as found: its announced name, an IPv4 address, the port, and
// the host name it was announced from (`desk.local`).
struct SFoundServer {
    std::string name;
    std::string address;
    uint16_t port = 0;
    std::string host;
    // From the TXT record: the port for paired clients (0: none), and the
    // first 16 hex digits of the server's fingerprint, a hint only.
    uint16_t securePort = 0;
    std::string fingerprintHint;

    // Only a port that every client and server accepts (1 to 9999) is used.
    bool HasUsablePort() const;

    auto operator<=>(const SFoundServer&) const = default;
};

// One connection to the responder, remade when the responder or the bus
// comes and goes. Derived classes make their objects once it runs.
class CResponderLink {
public:
    CResponderLink(const CResponderLink&) = delete;
    CResponderLink& operator=(const CResponderLink&) = delete;

    bool HasResponder() const { return m_bRunning; }
    // Still asking whether a responder answers at all; HasResponder() is
    // false meanwhile and the answer comes within kProbeMs.
    bool IsProbing() const { return m_pProbe != nullptr; }

    static constexpr int kProbeMs = 1500;

protected:
    CResponderLink();
    virtual ~CResponderLink();

    // Asks whether a responder answers, then connects; the first state
    // change may come before this returns.
    void Connect();
    // Frees the client (and everything made through it) without callbacks.
    void Disconnect();

    // The responder runs: make what is needed through `client`.
    virtual void OnRunning(AvahiClient* client) = 0;
    // The responder went (or was never there): objects made through the
    // client are dead and must be forgotten (not freed) here.
    virtual void OnLost() = 0;
    // The responder's host name changed or clashed: published records go.
    virtual void OnHostNameChange() {}

    AvahiClient* Client() const { return m_pClient; }

private:
    struct SProbe;
    static void ClientCallback(AvahiClient* client, AvahiClientState state, void* self);
    void OnState(AvahiClient* client, AvahiClientState state);
    void OnProbeTick();
    void EndProbe();
    void CreateClient();

    CAvahiQtPoll m_poll;
    AvahiClient* m_pClient = nullptr;
    bool m_bRunning = false;
    bool m_bClosing = false;
    QTimer m_retry;
    std::unique_ptr<SProbe> m_pProbe;
};

// Announces this machine's server under LocalServiceName() while it is
// started. A name taken by another server is replaced by the responder's
// usual alternative ("... #2").
class CServiceAnnouncer : public CResponderLink {
public:
    // `onRegistered` hears the name each time the responder has registered it.
    explicit CServiceAnnouncer(std::function<void(const std::string& name)> onRegistered = {});
    ~CServiceAnnouncer() override;

    void Announce(uint16_t port);
    void Withdraw();
    // The TXT record of the next Announce: secure=PORT and fp=HINT (port 0: none).
    void SetSecure(uint16_t securePort, std::string fingerprintHint);
    bool IsRegistered() const { return m_bRegistered; }

private:
    void OnRunning(AvahiClient* client) override;
    void OnLost() override;
    void OnHostNameChange() override;
    static void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    void OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void Publish(AvahiClient* client);

    std::function<void(const std::string&)> m_onRegistered;
    std::string m_strName;
    uint16_t m_nPort = 0;
    uint16_t m_nSecurePort = 0;
    std::string m_strFingerprintHint;
    AvahiEntryGroup* m_pGroup = nullptr;
    bool m_bRegistered = false;
};

// Browses for servers for as long as it lives.
class CServiceBrowser : public CResponderLink {
public:
    // `onChanged` hears every change of Servers(), HasResponder() or
    // IsSettled(); it may not destroy the browser.
    explicit CServiceBrowser(std::function<void()> onChanged = {});
    ~CServiceBrowser() override;

    // Each server once per address, sorted by name, then address and port;
    // only those with a usable port.
    std::vector<SFoundServer> Servers() const;
    // The others, announced with a port no client accepts, in the same order.
    std::vector<SFoundServer> Unusable() const;
    // The responder has told all it knew at the start and every server it
    // named is resolved (or failed to be).
    bool IsSettled() const { return m_bAllForNow && m_resolving.empty(); }

private:
    struct SKey {
        int interface;
        int protocol;
        std::string name;
        std::string domain;
        auto operator<=>(const SKey&) const = default;
    };

    void OnRunning(AvahiClient* client) override;
    void OnLost() override;
    static void BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags flags,
                               void* self);
    static void ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char* host,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags flags, void* self);
    void Changed();
    std::vector<SFoundServer> Found(bool usable) const;

    std::function<void()> m_onChanged;
    AvahiServiceBrowser* m_pBrowser = nullptr;
    std::map<AvahiServiceResolver*, SKey> m_resolving;
    std::multimap<SKey, SFoundServer> m_found;
    bool m_bAllForNow = false;
};
