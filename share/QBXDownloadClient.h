// Download handling: the client engine's callbacks and the Download command,
// apart from any window. The window, the command line and the tests provide
// the view operations.
#pragma once

#include <cstdint>
#include <string>

#include "FileBlocks.h"
#include "QBXClient.h"
#include "QBXShareProtocol.h"
#include "platform/File.h"
#include "platform/MessageBox.h"

class CQBXDownloadClient : public CQBXClient {
public:
    CQBXDownloadClient() = default;
    ~CQBXDownloadClient() override = default;

    // View operations.
    virtual void AddFileEntry(const std::string& name) = 0;
    virtual void ClearFileList() = 0;
    virtual int GetFileEntryCount() const = 0;
    // The selected entry's text; false when none is selected.
    virtual bool GetSelectedFileEntry(std::string& name) const = 0;
    virtual void SetProgressRange(uint32_t upper) = 0; // 0 to upper
    virtual void SetProgressPos(uint32_t position) = 0;
    virtual void AdvanceProgress(uint32_t amount) = 0;
    // A message box; returns when it is closed, with IDOK, IDYES or IDNO.
    virtual int MessageBox(const std::string& text, unsigned type) = 0;
    virtual void UpdateControls() = 0;
    // Reads and checks the fields into m_nPort and m_strDownloadFolder
    // (saveAndValidate), or shows those members in the fields.
    virtual bool UpdateData(bool saveAndValidate = true) = 0;

    // How a download ended.
    enum class EDownloadResult {
        succeeded,        // the whole file arrived (text 111)
        cannotCreateFile, // the target could not be opened; nothing was sent (text 112)
        connectionLost,   // the connection ended first; the partial file is kept
    };

    // Events for front ends that act on what happened rather than on a text;
    // each comes after the box that the window shows for it. The defaults do
    // nothing.
    virtual void OnDownloadEnded(EDownloadResult result) { (void)result; }
    virtual void OnDisconnected(long reason) { (void)reason; }

    void OnMessage(CQBXMessage& message) override;
    void OnDisconnect(long reason) override;
    void OnDownload();

    // Requests kept in flight during a download; 1 is one at a time. The
    // default keeps a fast LAN busy across its round trip; the largest keeps
    // the requests in flight well inside a server's receive buffer.
    static constexpr int kDefaultRequestWindow = 4096;
    static constexpr int kMaxRequestWindow = 8192;
    void SetRequestWindow(int window);
    int GetRequestWindow() const { return m_nRequestWindow; }

    // What follows the last `\`, `/` or drive `:` of a server entry.
    static std::string FinalComponent(const std::string& entry);
    // The name a download of `entry` is saved under; false when the final
    // component could not name a file inside the download folder.
    static bool GetTargetName(const std::string& entry, std::string& name);

    int32_t m_nPort = kDefaultPort;
    std::string m_strDownloadFolder;
    bool m_bDownloading = false;
    CFile m_file;
    uint32_t m_nFileLength = 0;
    // A chunk's bytes go from the message straight into the write block;
    // this is how many the last one held.
    uint32_t m_nChunkLength = 0;

protected:
    int m_nRequestWindow = kDefaultRequestWindow;

private:
    // Sends empty chunk requests while fewer than the window are unanswered
    // and fewer than the announced length allows have been sent; false when
    // a send failed (the connection is gone).
    bool RequestAhead();
    // Writes what the block writer holds; a failure is a failed write.
    void FlushTarget();

    CBlockWriter m_writer;
    // Requests ahead never pass what a one-at-a-time download would send:
    // ceil(length / 1024) + 1 in all. The announced length wraps at 4 GiB, so
    // it grows by 4 GiB whenever the last request it allows brings a chunk.
    uint64_t m_nExpectedLength = 0;
    uint64_t m_nRequestsSent = 0;
    uint64_t m_nAnswers = 0;
};
