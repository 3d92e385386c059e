/*
 * Runs the TLS listener beside the plain one: it makes the identity and the pairing code, gives
 * each connection a gate built on both, and passes what the window must show on to `m_view`. Start
 * says nothing on success, and ReportStarted then logs the port, fingerprint and code, so it needs
 * a successful Start before it. A single-shot timer replaces the code as it expires, and
 * StopListener ends timer, connections and code in that order.
 */
#include "PairedListener.h"

#include <algorithm>
#include <chrono>

#include "Identity.h"
#include "PinStore.h"
#include "QBXServerTexts.h"
#include "SecurePeers.h"
#include "platform/AddressText.h"

namespace {
constexpr const char* kTextPairingCode = "Pairing code: ";
constexpr const char* kTextFingerprint = "This server's fingerprint: ";

} // namespace

CPairedListener::CPairedListener(CQBXFileServer& view) : m_view(view) {
    m_renewal.setSingleShot(true);
    QObject::connect(&m_renewal, &QTimer::timeout, [this] {
        if (!m_pCode)
            return;
        m_pCode->Renew();
        ScheduleRenewal();
    });
}

CPairedListener::~CPairedListener() = default;

// `m_bQuiet` is set only while StopListener runs StopServer, so lines logged in between are
// dropped rather than passed to the view.
void CPairedListener::AddActivity(const std::string& line) {
    if (!m_bQuiet)
        m_view.AddActivity(line);
}

bool CPairedListener::Start(int32_t port, std::string& failure) {
    std::shared_ptr<CQBXTlsContext> context;
    if (!securepeers::MakeContext(kServerProgramName, CQBXTlsContext::ERole::server, context,
                                  m_fingerprint, failure))
        return false;
    m_pCode = std::make_unique<CPairingCode>([this](const std::string& shown) {
        AddActivity(kTextPairingCode + shown);
        ScheduleRenewal();
    });
    const std::string pins = CPinStore::PathFor(kServerProgramName);
    // A stop closes every connection with its gate, so no gate outlives the code.
    const securepeers::PairingMaker pairing = securepeers::ServerPairing(*m_pCode);
    SetSecure(context, [this, pins, pairing](uint32_t address) {
        return std::make_unique<CPairedClientGate>(
            pins, qbx::AddressText(address), pairing,
            [this](const std::string& line) { AddActivity(line); });
    });
    if (!StartListening(port)) {
        // Without a listener the code has no use, and ScheduleRenewal takes a null code as nothing
        // to renew.
        m_pCode.reset();
        failure = FormatText(kTextSecureCannotStart, int(port));
        return false;
    }
    TakeSharedList();
    return true;
}

void CPairedListener::ReportStarted() {
    AddActivity(FormatText(kTextSecureStarted, int(GetListeningPort())));
    AddActivity(kTextFingerprint + secure::FingerprintForDisplay(m_fingerprint));
    AddActivity(kTextPairingCode + m_pCode->Shown());
    ScheduleRenewal();
}

void CPairedListener::StopListener(bool quietly) {
    m_renewal.stop();
    m_bQuiet = quietly;
    StopServer();
    m_bQuiet = false;
    m_pCode.reset();
}

// A code is shown anew when it expires, whether or not anyone tried it.
void CPairedListener::ScheduleRenewal() {
    if (!m_pCode || !IsStarted())
        return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_pCode->Expiry() - CPairingCode::Clock::now());
    // The extra 10 ms make the timer fire after the expiry, not just before it: 300 ms left gives
    // 310, and a code already expired gives 10. Starting a running timer restarts it, so one
    // deadline is pending at a time.
    m_renewal.start(int(std::max<int64_t>(left.count(), 0)) + 10);
}
