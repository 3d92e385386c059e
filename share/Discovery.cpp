#include "Discovery.h"

#include <QElapsedTimer>
#include <algorithm>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include "QBXShareProtocol.h"

namespace {
// secure=PORT and fp=HINT, when the server announced them; anything else in
// the record, or a value that is no port, is left alone.
void ReadSecureTxt(AvahiStringList* txt, SFoundServer& found) {
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) != 0)
            continue;
        const std::string name = key ? key : "";
        const std::string text = value ? value : "";
        avahi_free(key);
        avahi_free(value);
        if (name == "secure" && !text.empty() && text.size() <= 5 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int port = std::stoi(text);
            if (port > 0 && port <= 65535)
                found.securePort = uint16_t(port);
        } else if (name == "fp" && text.size() <= 16) {
            found.fingerprintHint = text;
        }
    }
}

// A client without a bus cannot learn when one appears, so it asks again.
constexpr int kRetryMs = 5000;
constexpr int kProbeTickMs = 10;
// A DNS label, which a service instance name is, holds at most 63 bytes.
constexpr size_t kMaxServiceName = 63;

} // namespace

std::string ServiceNameFor(const std::string& hostName) {
    std::string name = "QBX Share on " + hostName;
    if (name.size() > kMaxServiceName) {
        size_t cut = kMaxServiceName;
        // Never leave half a UTF-8 character behind.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

std::string LocalServiceName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return ServiceNameFor("localhost");
    return ServiceNameFor(host);
}

// ---------------------------------------------------------------------------

CResponderLink::CResponderLink() {
    m_retry.setSingleShot(true);
    QObject::connect(&m_retry, &QTimer::timeout, [this] {
        Disconnect();
        Connect();
    });
}

CResponderLink::~CResponderLink() {
    // Derived classes disconnect first; this catches nothing but is harmless.
    Disconnect();
}

// Avahi's client library waits for every answer of the responder, up to
// D-Bus's 25 s: a responder that is on the bus but hangs would freeze the
// program. So first a ping, whose answer is waited for without blocking;
// only a responder that answers it, or one that is not on the bus at all
// (the client then waits for it to appear), gets a client.
struct CResponderLink::SProbe {
    DBusConnection* connection = nullptr;
    DBusPendingCall* pending = nullptr;
    QElapsedTimer age;
    QTimer tick;

    ~SProbe() {
        if (pending) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
        }
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
};

void CResponderLink::Connect() {
    m_bClosing = false;
    m_bRunning = false;
    auto probe = std::make_unique<SProbe>();
    DBusError error;
    dbus_error_init(&error);
    // Connecting to a missing bus fails at once; the bus itself (not the
    // responder) answers the greeting.
    probe->connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (!probe->connection) {
        m_retry.start(kRetryMs);
        return;
    }
    dbus_connection_set_exit_on_disconnect(probe->connection, FALSE);
    DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.Avahi", "/",
                                                     "org.freedesktop.DBus.Peer", "Ping");
    // Never start a responder that is not running just by asking.
    dbus_message_set_auto_start(ping, FALSE);
    const bool sent =
        ping &&
        dbus_connection_send_with_reply(probe->connection, ping, &probe->pending, kProbeMs) &&
        probe->pending;
    if (ping)
        dbus_message_unref(ping);
    if (!sent) {
        m_retry.start(kRetryMs);
        return;
    }
    probe->age.start();
    probe->tick.setInterval(kProbeTickMs);
    QObject::connect(&probe->tick, &QTimer::timeout, [this] { OnProbeTick(); });
    probe->tick.start();
    m_pProbe = std::move(probe);
}

void CResponderLink::OnProbeTick() {
    SProbe& probe = *m_pProbe;
    // Reads and writes what is ready, without waiting.
    if (!dbus_connection_read_write_dispatch(probe.connection, 0)) {
        EndProbe();
        m_retry.start(kRetryMs);
        OnLost();
        return;
    }
    if (!dbus_pending_call_get_completed(probe.pending)) {
        if (probe.age.elapsed() < kProbeMs)
            return;
        // On the bus but silent: as good as no responder, for now.
        EndProbe();
        m_retry.start(kRetryMs);
        OnLost();
        return;
    }
    EndProbe();
    CreateClient();
}

void CResponderLink::EndProbe() {
    // From inside the probe's own timer signal, which Qt allows: nothing of
    // the probe is touched after this.
    m_pProbe.reset();
}

void CResponderLink::CreateClient() {
    // With NO_FAIL a bus without a responder gives a client that waits for
    // one; only a missing bus makes this fail, and that fails at once.
    int error = 0;
    AvahiClient* client =
        avahi_client_new(m_poll.Get(), AVAHI_CLIENT_NO_FAIL, ClientCallback, this, &error);
    m_pClient = client;
    if (!client) {
        m_bRunning = false;
        m_retry.start(kRetryMs);
    }
}

void CResponderLink::Disconnect() {
    m_retry.stop();
    m_pProbe.reset();
    if (!m_pClient)
        return;
    m_bClosing = true;
    avahi_client_free(m_pClient);
    m_pClient = nullptr;
    m_bRunning = false;
}

void CResponderLink::ClientCallback(AvahiClient* client, AvahiClientState state, void* self) {
    auto* link = static_cast<CResponderLink*>(self);
    if (!link->m_bClosing)
        link->OnState(client, state);
}

// The first call may come from inside avahi_client_new, before m_pClient is
// set: everything here works on the `client` it is given.
void CResponderLink::OnState(AvahiClient* client, AvahiClientState state) {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        m_bRunning = true;
        OnRunning(client);
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        OnHostNameChange();
        break;
    case AVAHI_CLIENT_CONNECTING:
        m_bRunning = false;
        OnLost();
        break;
    case AVAHI_CLIENT_FAILURE:
        // The bus went; the client is dead. It is freed from the loop, not
        // from inside its own callback.
        m_bRunning = false;
        OnLost();
        m_retry.start(0);
        break;
    }
}

// ---------------------------------------------------------------------------

CServiceAnnouncer::CServiceAnnouncer(std::function<void(const std::string&)> onRegistered)
    : m_onRegistered(std::move(onRegistered)) {
    Connect();
}

CServiceAnnouncer::~CServiceAnnouncer() {
    Withdraw();
    Disconnect();
}

void CServiceAnnouncer::Announce(uint16_t port) {
    Withdraw();
    m_nPort = port;
    m_strName = LocalServiceName();
    if (HasResponder() && Client())
        Publish(Client());
}

void CServiceAnnouncer::Withdraw() {
    m_nPort = 0;
    m_bRegistered = false;
    if (m_pGroup) {
        avahi_entry_group_free(m_pGroup);
        m_pGroup = nullptr;
    }
}

void CServiceAnnouncer::OnRunning(AvahiClient* client) {
    if (m_nPort != 0)
        Publish(client);
}

void CServiceAnnouncer::OnLost() {
    // The group dies with the client; the responder has dropped its records.
    m_pGroup = nullptr;
    m_bRegistered = false;
}

void CServiceAnnouncer::OnHostNameChange() {
    if (m_pGroup)
        avahi_entry_group_reset(m_pGroup);
    m_bRegistered = false;
}

void CServiceAnnouncer::SetSecure(uint16_t securePort, std::string fingerprintHint) {
    m_nSecurePort = securePort;
    m_strFingerprintHint = std::move(fingerprintHint);
}

void CServiceAnnouncer::Publish(AvahiClient* client) {
    if (!m_pGroup) {
        m_pGroup = avahi_entry_group_new(client, GroupCallback, this);
        if (!m_pGroup)
            return;
    } else if (!avahi_entry_group_is_empty(m_pGroup)) {
        avahi_entry_group_reset(m_pGroup);
    }
    // A clash with a name already on the network is found here at once for
    // names this responder knows; others come back as a group collision.
    for (int attempt = 0; attempt < 100; ++attempt) {
        AvahiStringList* txt = nullptr;
        if (m_nSecurePort != 0) {
            txt = avahi_string_list_add_printf(txt, "secure=%u", unsigned(m_nSecurePort));
            txt = avahi_string_list_add_printf(txt, "fp=%s", m_strFingerprintHint.c_str());
        }
        const int result = avahi_entry_group_add_service_strlst(
            m_pGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), m_strName.c_str(),
            kServiceType, nullptr, nullptr, m_nPort, txt);
        avahi_string_list_free(txt);
        if (result == AVAHI_ERR_COLLISION) {
            char* next = avahi_alternative_service_name(m_strName.c_str());
            m_strName = next;
            avahi_free(next);
            continue;
        }
        if (result == AVAHI_OK)
            avahi_entry_group_commit(m_pGroup);
        return;
    }
}

void CServiceAnnouncer::GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                      void* self) {
    static_cast<CServiceAnnouncer*>(self)->OnGroupState(group, state);
}

void CServiceAnnouncer::OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    // Called from inside avahi_entry_group_new too, before m_pGroup is set.
    if (group != m_pGroup)
        return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        m_bRegistered = true;
        if (m_onRegistered)
            m_onRegistered(m_strName);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        m_bRegistered = false;
        char* next = avahi_alternative_service_name(m_strName.c_str());
        m_strName = next;
        avahi_free(next);
        Publish(avahi_entry_group_get_client(group));
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        m_bRegistered = false;
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

// ---------------------------------------------------------------------------

CServiceBrowser::CServiceBrowser(std::function<void()> onChanged)
    : m_onChanged(std::move(onChanged)) {
    Connect();
}

CServiceBrowser::~CServiceBrowser() {
    Disconnect();
}

bool SFoundServer::HasUsablePort() const {
    return port >= kMinPort && port <= kMaxPort;
}

std::vector<SFoundServer> CServiceBrowser::Servers() const {
    return Found(true);
}

std::vector<SFoundServer> CServiceBrowser::Unusable() const {
    return Found(false);
}

std::vector<SFoundServer> CServiceBrowser::Found(bool usable) const {
    std::vector<SFoundServer> servers;
    for (const auto& [key, server] : m_found)
        if (server.HasUsablePort() == usable)
            servers.push_back(server);
    // The same server seen on two interfaces at one address is one entry.
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    return servers;
}

void CServiceBrowser::OnRunning(AvahiClient* client) {
    m_bAllForNow = false;
    m_pBrowser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType,
                                           nullptr, AvahiLookupFlags(0), BrowseCallback, this);
    Changed();
}

void CServiceBrowser::OnLost() {
    // Browser and resolvers die with the client.
    m_pBrowser = nullptr;
    m_resolving.clear();
    m_found.clear();
    m_bAllForNow = false;
    Changed();
}

void CServiceBrowser::Changed() {
    if (m_onChanged)
        m_onChanged();
}

void CServiceBrowser::BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                                     AvahiProtocol protocol, AvahiBrowserEvent event,
                                     const char* name, const char* type, const char* domain,
                                     AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<CServiceBrowser*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        const SKey key{interface, protocol, name, domain};
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
            AVAHI_PROTO_INET, AvahiLookupFlags(0), ResolveCallback, me);
        if (resolver)
            me->m_resolving[resolver] = key;
        me->Changed();
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        const SKey key{interface, protocol, name, domain};
        me->m_found.erase(key);
        for (auto it = me->m_resolving.begin(); it != me->m_resolving.end();) {
            if (it->second == key) {
                avahi_service_resolver_free(it->first);
                it = me->m_resolving.erase(it);
            } else {
                ++it;
            }
        }
        me->Changed();
        break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        me->m_bAllForNow = true;
        me->Changed();
        break;
    case AVAHI_BROWSER_FAILURE:
        // Settled with what is known; a new browser comes with the next run.
        me->m_bAllForNow = true;
        me->Changed();
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void CServiceBrowser::ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                      AvahiResolverEvent event, const char* name, const char*,
                                      const char*, const char* host, const AvahiAddress* address,
                                      uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                                      void* self) {
    auto* me = static_cast<CServiceBrowser*>(self);
    const auto it = me->m_resolving.find(resolver);
    if (it == me->m_resolving.end())
        return;
    const SKey key = it->second;
    me->m_resolving.erase(it);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        SFoundServer found;
        found.name = name;
        found.address = text;
        found.port = port;
        found.host = host ? host : "";
        ReadSecureTxt(txt, found);
        me->m_found.emplace(key, found);
    }
    avahi_service_resolver_free(resolver);
    me->Changed();
}
