// Download handling: the client engine's callbacks and the Download command,
// apart from any window. The window, the command line and the tests provide
// the view operations.
#pragma once

#include <cstdint>
#include <string>

#include "FileBlocks.h"
#include "MessageBox.h"
#include "QBXClient.h"
#include "QBXShareProtocol.h"
#include "platform/File.h"

class CFileException;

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
        incomplete,       // the end came, but not the announced length; the partial file is kept
        cannotWriteFile,  // writing failed, and only this file ends (see SetWriteFailureEndsFile)
    };

    // Events for front ends that act on what happened rather than on a text;
    // each comes after the box that the window shows for it. The defaults do
    // nothing.
    virtual void OnDownloadEnded(EDownloadResult result) { (void)result; }
    virtual void OnDisconnected(long reason) { (void)reason; }
    // With SetWriteFailureEndsFile: the target could not be written; the rest
    // of the file is still asked for and dropped, and the download then ends
    // with cannotWriteFile.
    virtual void OnTargetWriteFailed(const CFileException& error) { (void)error; }

    // A failed write of the target ends the connection (text 109), as a
    // window does; a front end that fetches several files may let it end
    // only that file.
    void SetWriteFailureEndsFile(bool onlyTheFile) { m_bWriteFailureEndsFile = onlyTheFile; }

    // The resource id of the text the last message box showed, for a front
    // end that words it otherwise; 0 before any.
    uint32_t LastTextShown() const { return m_nLastTextShown; }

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

    // What follows the last `\` or `/` of a server entry, or else its drive
    // prefix: a letter and `:` at its start (`C:report.txt`).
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
    // Bytes of this download received so far, modulo 2^32 like the length.
    uint32_t m_nBytesReceived = 0;
    // Whether the server announced a length for this download.
    bool m_bLengthAnnounced = false;
    // Whether the target's old content is gone: only once the server answers.
    bool m_bTargetEmptied = false;

protected:
    // Empties the target at the server's first answer of a download. Throws
    // CFileException, which the engine takes as a failed receive.
    void EmptyTargetOnce();
    void EndDownload(EDownloadResult result);
    int m_nRequestWindow = kDefaultRequestWindow;

private:
    // Sends empty chunk requests while fewer than the window are unanswered
    // and fewer than the announced length allows have been sent; false when
    // a send failed (the connection is gone).
    bool RequestAhead();
    // Writes what the block writer holds; a failure is a failed write.
    void FlushTarget();

    // Shows a text of the string table and remembers which.
    int ShowText(uint32_t id, unsigned type);
    // Writes `count` bytes (or, with `count` 0, what is held) to the target;
    // false when that failed and only this file ends.
    bool WriteTarget(const uint8_t* data, uint32_t count, bool flush);

    CBlockWriter m_writer;
    bool m_bWriteFailureEndsFile = false;
    bool m_bTargetFailed = false;
    uint32_t m_nLastTextShown = 0;
    // Requests ahead never pass what a one-at-a-time download would send:
    // ceil(length / 1024) + 1 in all. The announced length wraps at 4 GiB, so
    // it grows by 4 GiB whenever the last request it allows brings a chunk.
    uint64_t m_nExpectedLength = 0;
    uint64_t m_nRequestsSent = 0;
    uint64_t m_nAnswers = 0;
};
