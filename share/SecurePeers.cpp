/*
 * Guards a TLS connection between two programs until both may speak QBX. The client opens with a
 * hello, when it holds the server's pin, or with the first message of a pairing. CPairedClientGate
 * answers frame by frame on the server, while the function from MakePinnedServerGate loops on the
 * client. Both drive an IPairing that Binding ties to the session. In a pairing the server saves
 * its pin before it sends the open frame, and the client saves its own after receiving it.
 */
#include "SecurePeers.h"

#include <ctime>

#include "Identity.h"
#include "PairingExchange.h"
#include "PinStore.h"

namespace {
// Both ends must ask for the same label and length: TLS derives different bytes for any other, and
// the two bindings would no longer match.
constexpr const char* kExporterLabel = "EXPORTER-qbxshare-pairing";

std::string Frame(char kind, const std::vector<uint8_t>& body = {}) {
    std::string frame(1, kind);
    frame.append(body.begin(), body.end());
    return frame;
}

// Drops the kind byte. The frame must hold at least that byte, so both gates turn away an empty
// frame before they call this.
std::vector<uint8_t> Body(const std::string& frame) {
    return std::vector<uint8_t>(frame.begin() + 1, frame.end());
}

class CExchangePairing : public securepeers::IPairing {
public:
    CExchangePairing(CPairingExchange::ERole role, std::string code, std::vector<uint8_t> binding,
                     std::function<void()> onConfirmed)
        : m_exchange(role, std::move(code), std::move(binding)),
          m_onConfirmed(std::move(onConfirmed)) {}
    std::vector<uint8_t> Start() override { return m_exchange.Start(); }
    EState Receive(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) override {
        switch (m_exchange.Receive(message, reply)) {
        case CPairingExchange::EState::waiting:
            return EState::waiting;
        case CPairingExchange::EState::confirmed:
            if (m_onConfirmed)
                m_onConfirmed();
            return EState::confirmed;
        case CPairingExchange::EState::failed:
            break;
        }
        return EState::failed;
    }

private:
    CPairingExchange m_exchange;
    std::function<void()> m_onConfirmed;
};

// Under the pins' lock, so that two programs pinning at once each keep the
// other's pin.
bool SavePin(const std::string& path, CPin::ERole role, const std::string& name,
             const std::string& fingerprint, std::string& error) {
    return CPinStore::Update(
        path,
        [&](CPinStore& store) {
            store.Pin(role, name, fingerprint, int64_t(std::time(nullptr)));
            return true;
        },
        error);
}

// The server's side, which spends a try of the client's address only on a
// whole first message: a peer that sends anything less has guessed nothing.
class CServerPairing : public securepeers::IPairing {
public:
    CServerPairing(CPairingCode& code, std::string address, std::vector<uint8_t> binding)
        : m_code(code), m_address(std::move(address)), m_binding(std::move(binding)) {}
    std::vector<uint8_t> Start() override { return {}; }
    EState Receive(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) override {
        reply.clear();
        // These checks run for the first message only, in this order: pairing closed, share
        // malformed, try taken. A malformed share fails before TakeTry is called, and later
        // messages go straight to the exchange at no further cost.
        if (!m_pExchange) {
            if (!m_code.IsOpen())
                return EState::notOpen;
            if (!CPairingExchange::IsClientShare(message))
                return EState::failed;
            std::string digits;
            switch (m_code.TakeTry(m_address, digits)) {
            case CPairingCode::ETry::granted:
                break;
            case CPairingCode::ETry::closed:
                return EState::notOpen;
            case CPairingCode::ETry::spent:
                return EState::noTriesLeft;
            }
            // The binding can be moved out because m_pExchange is set from here on and this branch
            // does not run again. The callback holds its own copy of the digits, so it retires the
            // very code this exchange was made with.
            m_pExchange = std::make_unique<CExchangePairing>(
                CPairingExchange::ERole::server, digits, std::move(m_binding),
                [this, digits] { m_code.Retire(digits); });
        }
        return m_pExchange->Receive(message, reply);
    }

private:
    CPairingCode& m_code;
    const std::string m_address;
    std::vector<uint8_t> m_binding;
    std::unique_ptr<CExchangePairing> m_pExchange;
};
} // namespace

// Lays out 96 bytes: 32 exported, 32 for the server's certificate, 32 for the client's. Both ends
// must build the same bytes, so the order follows the roles: the client puts its peer's digest
// first, the server its own. An empty result means the export failed, and the pairing makers then
// return null.
std::vector<uint8_t> securepeers::Binding(const CQBXTlsSession& session, bool weAreServer) {
    std::vector<uint8_t> binding;
    if (!session.Export(kExporterLabel, 32, binding))
        return {};
    const std::vector<uint8_t> own = secure::Sha256(session.OwnCertificate());
    const std::vector<uint8_t> peer = secure::Sha256(session.PeerCertificate());
    const std::vector<uint8_t>& server = weAreServer ? own : peer;
    const std::vector<uint8_t>& client = weAreServer ? peer : own;
    binding.insert(binding.end(), server.begin(), server.end());
    binding.insert(binding.end(), client.begin(), client.end());
    return binding;
}

securepeers::PairingMaker securepeers::ServerPairing(CPairingCode& code, std::string address) {
    return [&code, address = std::move(address)](
               std::vector<uint8_t> binding) -> std::unique_ptr<IPairing> {
        if (binding.empty())
            return nullptr;
        return std::make_unique<CServerPairing>(code, address, std::move(binding));
    };
}

securepeers::PairingMaker securepeers::ClientPairing(std::string code) {
    return FixedCodePairing(false, std::move(code));
}

securepeers::PairingMaker securepeers::FixedCodePairing(bool asServer, std::string code) {
    return [asServer,
            code = std::move(code)](std::vector<uint8_t> binding) -> std::unique_ptr<IPairing> {
        if (binding.empty())
            return nullptr;
        return std::make_unique<CExchangePairing>(asServer ? CPairingExchange::ERole::server
                                                           : CPairingExchange::ERole::client,
                                                  code, std::move(binding), nullptr);
    };
}

bool securepeers::MakeContext(const std::string& program, CQBXTlsContext::ERole role,
                              std::shared_ptr<CQBXTlsContext>& context, std::string& fingerprint,
                              std::string& error) {
    CIdentity identity;
    if (!identity.LoadOrCreate(program, error))
        return false;
    context = CQBXTlsContext::Make(role, identity.CertificatePem(), identity.KeyPem(), error);
    fingerprint = identity.Fingerprint();
    return context != nullptr;
}

CPairedClientGate::CPairedClientGate(std::string pinsPath, std::string peer,
                                     securepeers::PairingMaker pairing, Tell tell)
    : m_pinsPath(std::move(pinsPath)), m_peer(std::move(peer)), m_makePairing(std::move(pairing)),
      m_tell(std::move(tell)) {}

void CPairedClientGate::Report(EServerEvent kind, std::string detail) {
    if (!m_tell)
        return;
    SServerEvent event{kind};
    event.name = m_peer;
    event.detail = std::move(detail);
    m_tell(event);
}

CQBXSecureGate::EVerdict CPairedClientGate::OnHandshake(CQBXTlsSession& session) {
    // Kept for the whole connection: a hello looks this fingerprint up and a pairing pins it, so
    // the pin names the certificate this session presented.
    m_fingerprint = secure::Fingerprint(session.PeerCertificate());
    return EVerdict::wait;
}

CQBXSecureGate::EVerdict CPairedClientGate::Refuse(CQBXTlsSession& session, char why,
                                                   EServerEvent event) {
    session.WriteFrame(std::string(1, why));
    Report(event);
    return EVerdict::refuse;
}

// Takes either a hello, answered at once, or pairing frames until the exchange is confirmed. A
// hello after a pairing has begun is refused, so an exchange once started cannot be left for an
// older pin.
CQBXSecureGate::EVerdict CPairedClientGate::OnFrame(CQBXTlsSession& session,
                                                    const std::string& frame) {
    using namespace securepeers;
    if (frame.empty())
        return EVerdict::refuse;
    if (frame[0] == kHello && !m_pPairing) {
        // The pins are loaded again at each hello, so a client pinned or removed since the last
        // connection counts at once. A store that cannot be loaded is treated as holding no pin.
        CPinStore store(m_pinsPath);
        std::string error;
        if (!store.Load(error) || !store.FindByFingerprint(CPin::ERole::client, m_fingerprint))
            return Refuse(session, kUnpaired, EServerEvent::clientNotPaired);
        return session.WriteFrame(std::string(1, kOpen)) ? EVerdict::open : EVerdict::refuse;
    }
    if (frame[0] != kPairing)
        return EVerdict::refuse;
    if (!m_pPairing) {
        m_pPairing = m_makePairing ? m_makePairing(Binding(session, true)) : nullptr;
        if (!m_pPairing)
            return Refuse(session, kUnpaired, EServerEvent::pairingNotOpen);
    }
    std::vector<uint8_t> reply;
    const IPairing::EState state = m_pPairing->Receive(Body(frame), reply);
    switch (state) {
    case IPairing::EState::failed:
        return Refuse(session, kPairingFailed, EServerEvent::pairingFailed);
    case IPairing::EState::notOpen:
        return Refuse(session, kUnpaired, EServerEvent::pairingNotOpen);
    // The client gets the same byte as for a wrong code; only the event says that the tries are
    // spent.
    case IPairing::EState::noTriesLeft:
        return Refuse(session, kPairingFailed, EServerEvent::pairingTriesSpent);
    case IPairing::EState::waiting:
    case IPairing::EState::confirmed:
        break;
    }
    // The reply leaves before the open frame because the client takes open only once its own
    // exchange is confirmed, and this may be the message that confirms it.
    if (!reply.empty() && !session.WriteFrame(Frame(kPairing, reply)))
        return EVerdict::refuse;
    if (state == IPairing::EState::waiting)
        return EVerdict::wait;
    std::string error;
    // Saved before open is sent: if the pin cannot be kept, the client never sees open and so
    // saves no pin of its own, and neither side counts as paired.
    if (!SavePin(m_pinsPath, CPin::ERole::client, m_peer, m_fingerprint, error)) {
        Report(EServerEvent::pinNotSaved, error);
        return EVerdict::refuse;
    }
    Report(EServerEvent::clientPaired);
    return session.WriteFrame(std::string(1, kOpen)) ? EVerdict::open : EVerdict::refuse;
}

// Returns a function that runs the client's whole side in one call and gives true only after the
// server's open frame. When a frame cannot be read or written, the text in failure is left as it
// was.
CQBXClient::Gate MakePinnedServerGate(std::string pinsPath, std::string serverName,
                                      securepeers::PairingMaker pairing,
                                      std::shared_ptr<std::string> failure) {
    return [pinsPath = std::move(pinsPath), serverName = std::move(serverName),
            pairing = std::move(pairing), failure](CQBXTlsSession& session) {
        using namespace securepeers;
        const std::string fingerprint = secure::Fingerprint(session.PeerCertificate());
        CPinStore store(pinsPath);
        std::string error;
        if (!store.Load(error)) {
            *failure = error;
            return false;
        }
        // The fingerprint alone decides. The name is looked up only to choose the text: a known
        // name with another fingerprint means a changed identity, an unknown name a server not
        // paired yet.
        const bool pinned = store.FindByFingerprint(CPin::ERole::server, fingerprint) != nullptr;
        std::unique_ptr<IPairing> exchange;
        // With a maker the pins decide nothing, so a server whose certificate has changed can be
        // paired again; the exchange, bound to this session's certificates, takes their place.
        if (pairing) {
            exchange = pairing(Binding(session, false));
            if (!exchange || !session.WriteFrame(Frame(kPairing, exchange->Start())))
                return false;
        } else if (!pinned) {
            // Nothing of ours leaves for a server we cannot tell from an impostor.
            *failure = store.FindByName(CPin::ERole::server, serverName) ? kTextIdentityChanged
                                                                         : kTextServerNotPaired;
            return false;
        } else if (!session.WriteFrame(std::string(1, kHello))) {
            return false;
        }
        bool confirmed = false;
        for (;;) {
            std::string frame;
            if (!session.ReadFrame(frame, kMaxFrameBytes) || frame.empty())
                return false;
            // Open counts only after a hello or a confirmed exchange. Otherwise a server could
            // answer the first pairing message with open and be pinned without having shown that
            // it knows the code.
            if (frame[0] == kOpen && (!exchange || confirmed))
                break;
            if (frame[0] == kUnpaired) {
                *failure = exchange ? kTextPairingNotOpen : kTextClientNotKnown;
                return false;
            }
            if (frame[0] != kPairing || !exchange || confirmed) {
                *failure = kTextPairingFailed;
                return false;
            }
            std::vector<uint8_t> reply;
            const IPairing::EState state = exchange->Receive(Body(frame), reply);
            if (state != IPairing::EState::waiting && state != IPairing::EState::confirmed) {
                // The server hears of it too.
                if (!reply.empty())
                    session.WriteFrame(Frame(kPairing, reply));
                *failure = kTextPairingFailed;
                return false;
            }
            if (!reply.empty() && !session.WriteFrame(Frame(kPairing, reply)))
                return false;
            // Confirmation does not end the loop: the server has yet to save its pin and send
            // open, so at least one more frame is read.
            confirmed = state == IPairing::EState::confirmed;
        }
        if (exchange && !SavePin(pinsPath, CPin::ERole::server, serverName, fingerprint, error)) {
            *failure = error;
            return false;
        }
        return true;
    };
}
