// The second listener of a server: the same files, over TLS, to paired
// clients only, and pairing, open only while its owner opens it. The server
// window and qbxshare serve each own one beside their plain file server.
// Used from the thread of its event loop.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "PairingCode.h"
#include "QBXFileServer.h"
#include "ServerEvents.h"
#include "Status.h"

class CQBXTlsContext;

class CPairedListener {
public:
    // `program` names the identity and the pins (each program keeps its
    // own); every event goes to `observer`, as do the file server's. `now`
    // is the pairing's clock (a test gives its own).
    CPairedListener(std::string program, IFileServerObserver& observer,
                    CPairingCode::Now now = &CPairingCode::Clock::now);
    ~CPairedListener();
    CPairedListener(const CPairedListener&) = delete;
    CPairedListener& operator=(const CPairedListener&) = delete;

    // The file server behind the port, for its settings and its state.
    CQBXFileServer& Server() { return m_server; }
    const CQBXFileServer& Server() const { return m_server; }
    bool IsStarted() const { return m_server.IsStarted(); }

    // Reads this program's identity, made on first use; a failure says why.
    CStatus LoadIdentity();
    // Listens on `port` (0: a free one) with the identity loaded, saying
    // nothing yet; false when the port cannot be opened.
    bool Start(int32_t port);
    // The start lines: the port and the fingerprint in full. Pairing is
    // closed until OpenPairing.
    void ReportStarted();
    // Stops, telling the observer unless `quietly` (the plain listener's
    // stop then says it for both); pairing closes with it, untold.
    void Stop(bool quietly);

    // Opens pairing for CPairingCode::kOpenFor, or gives an open one its
    // whole time again with the same code, and tells the code. Its closing
    // is told too: when its time is over or a client has paired.
    void OpenPairing();
    bool IsPairingOpen() const;
    // The code of the opening as shown ("482 193"), empty while closed.
    std::string PairingCodeShown() const;
    CPairingCode::Clock::duration PairingTimeLeft() const;

    // SHA-256 of this program's certificate, once loaded.
    const std::string& Fingerprint() const { return m_fingerprint; }

private:
    // Tells the closing once pairing has closed (by time or by a pairing),
    // and otherwise looks again a second later at most.
    void WatchClosing();

    const std::string m_program;
    IFileServerObserver& m_observer;
    std::shared_ptr<CQBXTlsContext> m_pContext;
    std::string m_fingerprint;
    const CPairingCode::Now m_now;
    // A new code for each start: one shown before the stop is worth nothing.
    // The server's gates take their tries from it, so it outlives them.
    std::unique_ptr<CPairingCode> m_pCode;
    bool m_bToldOpen = false;
    CQBXFileServer m_server;
    QTimer m_closing;
};
