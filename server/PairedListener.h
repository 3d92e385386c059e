// The window's second listener: the same files, over TLS, to paired clients
// only, with the pairing code that the window's log shows.
#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PairingCode.h"
#include "QBXFileServer.h"

// The server window's identity and pins are its own, apart from qbxshare's.
inline constexpr const char* kServerProgramName = "QBXShareServer";

class CPairedListener : public CQBXFileServer {
public:
    // Every view operation goes to `view`, the window of the plain listener.
    explicit CPairedListener(CQBXFileServer& view);
    ~CPairedListener() override;

    std::vector<std::string> GetSharedFiles() const override { return m_view.GetSharedFiles(); }
    void AddActivity(const std::string& line) override;
    void UpdateControls() override { m_view.UpdateControls(); }
    int MessageBox(const std::string& text, unsigned type) override {
        return m_view.MessageBox(text, type);
    }

    // Makes the identity on first use and listens on `port`, saying nothing;
    // false with the text to show when it cannot.
    bool Start(int32_t port, std::string& failure);
    // The start lines: the port, the fingerprint in full and the code.
    void ReportStarted();
    // Stops, with the stopped line unless `quietly` (the plain listener's
    // line then says it for both).
    void StopListener(bool quietly);

    // SHA-256 of this window's certificate, once started.
    const std::string& Fingerprint() const { return m_fingerprint; }

private:
    void ScheduleRenewal();

    CQBXFileServer& m_view;
    // A new code for each start: one shown before the stop is worth nothing.
    std::unique_ptr<CPairingCode> m_pCode;
    QTimer m_renewal;
    std::string m_fingerprint;
    bool m_bQuiet = false;
};
