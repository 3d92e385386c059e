// The second listener of a server: the same files, over TLS, to paired
// clients only, with the pairing code it shows and renews. The server window
// and qbxshare serve each own one beside their plain file server.
#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "QBXFileServer.h"
#include "ServerEvents.h"
#include "Status.h"

class CPairingCode;
class CQBXTlsContext;

class CPairedListener {
public:
    // `program` names the identity and the pins (each program keeps its
    // own); every event goes to `observer`, as do the file server's.
    CPairedListener(std::string program, IFileServerObserver& observer);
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
    // The start lines: the port, the fingerprint in full and the code; a new
    // code follows each time one is spent or expires.
    void ReportStarted();
    // Stops, telling the observer unless `quietly` (the plain listener's
    // stop then says it for both).
    void Stop(bool quietly);

    // SHA-256 of this program's certificate, once loaded.
    const std::string& Fingerprint() const { return m_fingerprint; }

private:
    void TellCode(const std::string& shown);
    void ScheduleRenewal();

    const std::string m_program;
    IFileServerObserver& m_observer;
    std::shared_ptr<CQBXTlsContext> m_pContext;
    std::string m_fingerprint;
    // A new code for each start: one shown before the stop is worth nothing.
    // The server's gates take their tries from it, so it outlives them.
    std::unique_ptr<CPairingCode> m_pCode;
    CQBXFileServer m_server;
    QTimer m_renewal;
};
