// Download handling: the client engine's callbacks and the Download command,
// apart from any window. The window, the command line and the tests provide
// the view operations.
#pragma once

#include <cstdint>
#include <string>

#include "DownloadTarget.h"
#include "FileBlocks.h"
#include "MessageBox.h"
#include "QBXClient.h"
#include "QBXShareProtocol.h"
#include "RequestWindow.h"
#include "Sha256.h"
#include "platform/File.h"

class CFileException;

class CQBXDownloadClient : public CQBXClient {
public:
    CQBXDownloadClient() = default;
    ~CQBXDownloadClient() override;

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

    // How a download ended. The partial file kept is NAME.part, which the
    // next download of the same file resumes.
    enum class EDownloadResult {
        succeeded,        // the whole file arrived, and is in place (text 111)
        cannotCreateFile, // the target could not be opened (nothing was sent) or put in
                          // place (text 112)
        connectionLost,   // the connection ended first; the partial file is kept
        incomplete,       // the end came, but not the announced length; the partial file is kept
        cannotWriteFile,  // writing failed, and only this file ends (see SetWriteFailureEndsFile)
        damaged,          // the whole length came, but not the server's digest; nothing is
                          // kept (text 114)
        refusedByServer,  // the server told why it cannot serve the file (text 115 with
                          // RefusalReason()); no file is left of it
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

    // A front end that fetches several files names the one that follows the
    // current download, with the folder it goes to (made already). When a
    // server that accepted the offer has made the current file's request
    // count exact, the next request then leaves right after the current
    // file's last chunk request: the server answers in order, so it sees
    // what a client that waits for the end sends. False when there is none,
    // or none to fetch; a failure is then reported in its turn, as without
    // it. A front end that names one starts it as usual once the current
    // download has ended, with OnDownload for that same entry and folder,
    // before it returns from OnDownloadEnded (its answer may be next).
    virtual bool GetNextDownload(std::string& entry, std::string& folder) {
        (void)entry;
        (void)folder;
        return false;
    }
    // Whether the request of the file named by GetNextDownload has left.
    bool HasRequestAhead() const { return m_bNextRequested; }

    // A failed write of the target ends the connection (text 109), as a
    // window does; a front end that fetches several files may let it end
    // only that file.
    void SetWriteFailureEndsFile(bool onlyTheFile) { m_bWriteFailureEndsFile = onlyTheFile; }

    // The resource id of the text the last message box showed, for a front
    // end that words it otherwise; 0 before any.
    uint32_t LastTextShown() const { return m_nLastTextShown; }
    // The server's reason for the last refusal.
    const std::string& RefusalReason() const { return m_strRefusal; }
    // Where the current download started: the bytes taken from its .part
    // when the server accepted a resume, else 0. The progress is set to it
    // (mod 2^32, as the range) right after the range.
    uint64_t GetResumeOffset() const { return m_nResumedFrom; }

    void OnMessage(CQBXMessage& message) override;
    void OnDisconnect(long reason) override;
    void OnDownload();

    // Every file request carries the offer (QBXShareProtocol.h), with the
    // resume of a .part that is there, unless it is turned off; then the
    // bytes are exactly an original client's and a .part is started over.
    void SetOfferExtension(bool offer) { m_bOfferExtension = offer; }
    bool GetOfferExtension() const { return m_bOfferExtension; }

    // Requests kept in flight during a download; 1 is one at a time. From
    // the default up the window follows the round trip (CRequestWindow).
    static constexpr int kDefaultRequestWindow = CRequestWindow::kDefault;
    static constexpr int kMaxRequestWindow = CRequestWindow::kMax;
    void SetRequestWindow(int window) { m_window.Set(window); }
    int GetRequestWindow() const { return m_window.Chosen(); }

    // What follows the last `\` or `/` of a server entry, or else its drive
    // prefix: a letter and `:` at its start (`C:report.txt`).
    static std::string FinalComponent(const std::string& entry);
    // The name a download of `entry` is saved under; false when the final
    // component could not name a file inside the download folder.
    static bool GetTargetName(const std::string& entry, std::string& name);

    int32_t m_nPort = kDefaultPort;
    std::string m_strDownloadFolder;
    bool m_bDownloading = false;
    CDownloadTarget m_file;
    uint32_t m_nFileLength = 0;
    // A chunk's bytes go from the message straight into the write block;
    // this is how many the last one held.
    uint32_t m_nChunkLength = 0;
    // Bytes of this download received so far, modulo 2^32 like the length.
    uint32_t m_nBytesReceived = 0;
    // Whether the server announced a length for this download.
    bool m_bLengthAnnounced = false;
    // Whether the target is cut to where the download starts: only once the
    // server answers.
    bool m_bTargetEmptied = false;

protected:
    // Cuts the target to `from` (0, or the resume that the server accepted)
    // at the server's first answer of a download. Throws CFileException,
    // which the engine takes as a failed receive.
    void PlaceTargetOnce(uint64_t from);
    void EndDownload(EDownloadResult result);

private:
    // The state of a download whose request has just left (or, for one sent
    // ahead, is now the current one).
    void BeginDownload(bool offered, bool requestedAhead);
    // With the offer, the target's resume is prepared and offered.
    static CQBXMessage FileRequest(const std::string& entry, bool offer, CDownloadTarget& target);
    // Sends empty chunk requests while fewer than the window are unanswered
    // and fewer than the announced length allows have been sent, then the
    // next file's request when the count is exact; false when a send failed
    // (the connection is gone).
    bool RequestAhead();
    bool RequestNextFile();
    // Makes the download whose request went ahead the current one.
    void StartRequestedDownload(const std::string& entry);
    // Closes the target of a request sent ahead that no answer came for.
    void AbandonNextFile();
    // The end of the current file: what is held is written, the digest
    // checked, and the result reported; `end` is null when the server went
    // on to the next file without it.
    void FinishFile(const CQBXMessage* end);
    // Writes what the block writer holds; a failure is a failed write.
    void FlushTarget();

    // Shows a text of the string table, with `arg` for its %s, and
    // remembers which.
    int ShowText(uint32_t id, unsigned type, const std::string& arg = {});
    // Writes `count` bytes (or, with `count` 0, what is held) to the target;
    // false when that failed and only this file ends.
    bool WriteTarget(const uint8_t* data, uint32_t count, bool flush);

    CBlockWriter m_writer;
    bool m_bWriteFailureEndsFile = false;
    bool m_bTargetFailed = false;
    uint32_t m_nLastTextShown = 0;
    // Requests ahead never pass what a one-at-a-time download would send:
    // ceil(length / 1024) + 1 in all. An accepting server gives the full
    // length; otherwise the announced length wraps at 4 GiB, so it grows by
    // 4 GiB whenever the last request it allows brings a chunk.
    uint64_t m_nExpectedLength = 0;
    uint64_t m_nRequestsSent = 0;
    uint64_t m_nAnswers = 0;
    uint64_t m_nReceived = 0; // bytes of this download, all 64 bits
    uint64_t m_nResumedFrom = 0;
    // The whole file's digest, the resumed prefix included, when the server
    // accepted the offer; the blocks are hashed beside the download.
    CHashWorker m_hasher;
    std::shared_ptr<CHashWorker::CStream> m_digest;
    std::string m_strRefusal;
    CRequestWindow m_window;

    bool m_bOfferExtension = true;
    bool m_bOffered = false;    // this download's request carried the offer
    bool m_bExactCount = false; // and the server accepted it
    bool m_bLengthSeen = false;
    // This download's request left before the previous file ended.
    bool m_bRequestedAhead = false;
    bool m_bNextAsked = false; // the front end was asked for the next file

    // The next file, whose request left ahead of the current file's end.
    CDownloadTarget m_nextFile;
    std::string m_strNextEntry;
    std::string m_strNextPath;
    bool m_bNextRequested = false;
    bool m_bNextOffered = false;
};
