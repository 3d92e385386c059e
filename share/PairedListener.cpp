/*
 * Runs a file server whose connections each pass a gate built from the stored pins and the current
 * pairing code. The order is LoadIdentity, Start, ReportStarted, then OpenPairing as often as
 * wanted, and Stop. While m_bToldOpen is set, an opening has been announced and its closing has
 * not; WatchClosing, called by the timer and after gate events, relies on it to announce that
 * closing once.
 */
#include "PairedListener.h"

#include <algorithm>

#include "PinStore.h"
#include "SecurePeers.h"
#include "platform/AddressText.h"
#include "platform/Assert.h"

CPairedListener::CPairedListener(std::string program, IFileServerObserver& observer,
                                 CPairingCode::Now now)
    : m_program(std::move(program)), m_observer(observer), m_now(std::move(now)),
      m_server(observer) {
    m_closing.setSingleShot(true);
    QObject::connect(&m_closing, &QTimer::timeout, [this] { WatchClosing(); });
}

CPairedListener::~CPairedListener() = default;

CStatus CPairedListener::LoadIdentity() {
    QBX_ASSERT(!IsStarted(), "the identity is read while the port is closed");
    std::string error;
    if (!securepeers::MakeContext(m_program, CQBXTlsContext::ERole::server, m_pContext,
                                  m_fingerprint, error)) {
        // Without a context, Start's assertion catches an attempt to listen after a failed load.
        m_pContext.reset();
        return CStatus::Fail(error);
    }
    return {};
}

bool CPairedListener::Start(int32_t port) {
    QBX_ASSERT(m_pContext, "the identity is loaded before the port opens");
    QBX_ASSERT(!IsStarted(), "the port for paired clients opens once");
    m_pCode = std::make_unique<CPairingCode>(m_now);
    m_bToldOpen = false;
    const std::string pins = CPinStore::PathFor(m_program);
    // A stop closes every connection with its gate, so no gate outlives the code.
    m_server.SetSecure(m_pContext, [this, pins](uint32_t address) {
        const std::string peer = qbx::AddressText(address);
        return std::make_unique<CPairedClientGate>(pins, peer,
                                                   securepeers::ServerPairing(*m_pCode, peer),
                                                   [this, address](SServerEvent event) {
                                                       event.address = address;
                                                       m_observer.OnServerEvent(event);
                                                       // A pairing retires the code: its closing
                                                       // follows its line.
                                                       WatchClosing();
                                                   });
    });
    if (!m_server.StartListening(port)) {
        m_pCode.reset();
        return false;
    }
    m_server.TakeSharedList();
    return true;
}

void CPairedListener::ReportStarted() {
    QBX_ASSERT(IsStarted() && m_pCode, "a start is told once the port listens");
    SServerEvent started{EServerEvent::pairedStarted};
    // Read back from the server, since Start may have been given port 0.
    started.port = int32_t(m_server.GetListeningPort());
    m_observer.OnServerEvent(started);
    SServerEvent fingerprint{EServerEvent::pairedFingerprint};
    fingerprint.name = m_fingerprint;
    m_observer.OnServerEvent(fingerprint);
}

void CPairedListener::Stop(bool quietly) {
    // The timer and the flag go first, so a gate event raised while the server stops cannot
    // announce a closing. The code goes last, because the gates use it until their connections are
    // closed.
    m_closing.stop();
    m_bToldOpen = false;
    m_server.StopServer(!quietly);
    m_pCode.reset();
}

void CPairedListener::OpenPairing() {
    QBX_ASSERT(IsStarted() && m_pCode, "pairing opens on a listening port");
    m_pCode->Open();
    // Set before the observer hears of the code: if it calls Stop from that event, the flag is
    // cleared again and the WatchClosing below does nothing.
    m_bToldOpen = true;
    SServerEvent code{EServerEvent::pairingCode};
    code.name = m_pCode->Shown();
    m_observer.OnServerEvent(code);
    WatchClosing();
}

bool CPairedListener::IsPairingOpen() const {
    return m_pCode && m_pCode->IsOpen();
}

std::string CPairedListener::PairingCodeShown() const {
    return IsPairingOpen() ? m_pCode->Shown() : std::string();
}

CPairingCode::Clock::duration CPairedListener::PairingTimeLeft() const {
    return m_pCode ? m_pCode->TimeLeft() : CPairingCode::Clock::duration::zero();
}

void CPairedListener::WatchClosing() {
    if (!m_bToldOpen)
        return;
    if (IsPairingOpen()) {
        // A second at most, so that a clock that is not the timer's (a
        // test's) is followed as well.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_pCode->TimeLeft());
        // The cast drops the fraction of a millisecond, so one is added to keep the timer from
        // firing just before the end: 250.7 ms left gives 251. With 5000 ms left it fires after
        // 1000 and this method arms it again.
        m_closing.start(int(std::clamp<int64_t>(left.count() + 1, 1, 1000)));
        return;
    }
    m_closing.stop();
    // Cleared before the event, so an observer that opens pairing again from it keeps the new
    // opening's flag.
    m_bToldOpen = false;
    m_observer.OnServerEvent(SServerEvent{EServerEvent::pairingClosed});
}
