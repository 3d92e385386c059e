#include "PairedListener.h"

#include <algorithm>
#include <chrono>

#include "PairingCode.h"
#include "PinStore.h"
#include "SecurePeers.h"
#include "platform/AddressText.h"
#include "platform/Assert.h"

CPairedListener::CPairedListener(std::string program, IFileServerObserver& observer)
    : m_program(std::move(program)), m_observer(observer), m_server(observer) {
    m_renewal.setSingleShot(true);
    QObject::connect(&m_renewal, &QTimer::timeout, [this] {
        if (!m_pCode)
            return;
        m_pCode->Renew();
        ScheduleRenewal();
    });
}

CPairedListener::~CPairedListener() = default;

CStatus CPairedListener::LoadIdentity() {
    QBX_ASSERT(!IsStarted(), "the identity is read while the port is closed");
    std::string error;
    if (!securepeers::MakeContext(m_program, CQBXTlsContext::ERole::server, m_pContext,
                                  m_fingerprint, error)) {
        m_pContext.reset();
        return CStatus::Fail(error);
    }
    return {};
}

bool CPairedListener::Start(int32_t port) {
    QBX_ASSERT(m_pContext, "the identity is loaded before the port opens");
    QBX_ASSERT(!IsStarted(), "the port for paired clients opens once");
    m_pCode = std::make_unique<CPairingCode>([this](const std::string& shown) { TellCode(shown); });
    const std::string pins = CPinStore::PathFor(m_program);
    // A stop closes every connection with its gate, so no gate outlives the code.
    const securepeers::PairingMaker pairing = securepeers::ServerPairing(*m_pCode);
    m_server.SetSecure(m_pContext, [this, pins, pairing](uint32_t address) {
        return std::make_unique<CPairedClientGate>(pins, qbx::AddressText(address), pairing,
                                                   [this, address](SServerEvent event) {
                                                       event.address = address;
                                                       m_observer.OnServerEvent(event);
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
    started.port = int32_t(m_server.GetListeningPort());
    m_observer.OnServerEvent(started);
    SServerEvent fingerprint{EServerEvent::pairedFingerprint};
    fingerprint.name = m_fingerprint;
    m_observer.OnServerEvent(fingerprint);
    TellCode(m_pCode->Shown());
}

void CPairedListener::Stop(bool quietly) {
    m_renewal.stop();
    m_server.StopServer(!quietly);
    m_pCode.reset();
}

void CPairedListener::TellCode(const std::string& shown) {
    SServerEvent code{EServerEvent::pairingCode};
    code.name = shown;
    m_observer.OnServerEvent(code);
    ScheduleRenewal();
}

// A code is shown anew when it expires, whether or not anyone tried it.
void CPairedListener::ScheduleRenewal() {
    if (!m_pCode || !IsStarted())
        return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_pCode->Expiry() - CPairingCode::Clock::now());
    m_renewal.start(int(std::max<int64_t>(left.count(), 0)) + 10);
}
