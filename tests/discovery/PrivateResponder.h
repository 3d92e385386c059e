// A private system bus and mDNS responder for the length of one test
// process: dbus-daemon on a socket of our own and avahi-daemon on it, the
// responder limited to the loopback interface, so nothing leaves the host.
// DBUS_SYSTEM_BUS_ADDRESS points this process and its children at the bus.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace discoverytest {

class CPrivateResponder {
public:
    enum class EParts { busOnly, busAndResponder };

    // Starts what `parts` names; Reason() tells why when it could not.
    explicit CPrivateResponder(EParts parts = EParts::busAndResponder);
    ~CPrivateResponder();
    CPrivateResponder(const CPrivateResponder&) = delete;
    CPrivateResponder& operator=(const CPrivateResponder&) = delete;

    bool Ready() const { return m_strReason.empty(); }
    // Not ready because this machine cannot run one (nothing installed, not
    // root, or its own responder runs), rather than because one failed.
    bool Unavailable() const { return m_bUnavailable; }
    const std::string& Reason() const { return m_strReason; }

    // Stops the responder and leaves the bus: from now on no responder runs.
    void StopResponder();
    // Stops the responder's process in its tracks (SIGSTOP): it stays on the
    // bus but answers nothing, as a hung one would.
    void FreezeResponder();

private:
    bool StartBus();
    bool StartResponder();

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_pBus;
    std::unique_ptr<QProcess> m_pResponder;
    std::string m_strReason;
    bool m_bUnavailable = false;
    QByteArray m_savedAddress;
    bool m_bHadAddress = false;
};

// No bus at all: what a machine without D-Bus or without avahi is like.
class CNoBus {
public:
    CNoBus();
    ~CNoBus();
    CNoBus(const CNoBus&) = delete;
    CNoBus& operator=(const CNoBus&) = delete;

private:
    QByteArray m_savedAddress;
    bool m_bHadAddress = false;
};

} // namespace discoverytest
