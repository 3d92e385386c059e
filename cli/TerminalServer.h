// File serving on a terminal: the log on standard output, message boxes on
// standard error.
#pragma once

#include <string>
#include <vector>

#include "AddressFilter.h"
#include "QBXFileServer.h"

class CTerminalFileServer : public CQBXFileServer {
public:
    explicit CTerminalFileServer(std::vector<std::string> files) : m_files(std::move(files)) {}

    std::vector<std::string> GetSharedFiles() const override { return m_files; }
    void AddActivity(const std::string& line) override;
    void UpdateControls() override {}
    // Nobody is there to answer: the text is shown and the box closes at once.
    int MessageBox(const std::string& text, unsigned type) override;

    // serve --allow. FIXME: the engine's admission does not hand over the
    // peer's address yet, so nothing asks AdmitsPeer and every client is
    // admitted, as without the option.
    void SetAllowedClients(CAddressFilter allowed) { m_allowed = std::move(allowed); }
    // `address` in host order.
    bool AdmitsPeer(uint32_t address) const { return m_allowed.Admits(address); }

private:
    std::vector<std::string> m_files;
    CAddressFilter m_allowed;
};
