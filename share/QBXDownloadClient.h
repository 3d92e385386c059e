// Download handling: the client side of the download protocol on one
// connection, apart from any window. A front end owns it, opens and closes
// the connection, starts each file with its entry and the folder it goes
// to, and is told what happens through an IDownloadObserver; the engine
// never shows a text.
//
// Threads and waits: one thread, the event loop's that serves the
// connection. StartDownload hashes the .part it resumes before it asks
// (about 0.7 s a GiB), and a file's end waits for its digest (HashWorker.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DownloadObserver.h"
#include "DownloadTarget.h"
#include "FileBlocks.h"
#include "HashWorker.h"
#include "QBXClient.h"
#include "RequestWindow.h"

class CQBXDownloadClient : public CQBXClient {
public:
    // Requests kept in flight during a download; 1 is one at a time. From
    // the default up the window follows the round trip (CRequestWindow).
    static constexpr int kDefaultRequestWindow = CRequestWindow::kDefault;
    static constexpr int kMaxRequestWindow = CRequestWindow::kMax;

    explicit CQBXDownloadClient(IDownloadObserver& observer);
    // A request sent ahead leaves nothing of its file; the current target
    // is closed where it stands.
    ~CQBXDownloadClient() override;

    // Asks for `entry`, saved under its target name in the folder open as
    // `folderFd` (named `folderPath` in what is said about it), or makes the
    // request that went ahead for that same entry the current download.
    // False when it ended at once, its end told: the target could not be
    // opened (nothing was sent), or the request could not be sent.
    bool StartDownload(const std::string& entry, int folderFd, const std::string& folderPath);
    bool IsDownloading() const { return m_current.phase != EPhase::idle; }
    // Whether the server announced a length for the current download.
    bool IsLengthAnnounced() const { return m_current.lengthAnnounced; }
    // Whether a target (the current one, or one asked for ahead) is open.
    bool HoldsTarget() const;
    // Whether the next file's request has left, ahead of the current end.
    bool HasRequestAhead() const { return m_ahead.phase == EPhase::requested; }
    // The messages handed to this engine so far, for a front end that looks
    // now and then whether the server still answers.
    uint64_t MessagesHandled() const { return m_nMessages; }

    // Every file request carries the offer (QBXShareProtocol.h), with the
    // resume of a .part that is there, unless it is turned off; then the
    // bytes are exactly an original client's and a .part is started over.
    void SetOfferExtension(bool offer) { m_bOfferExtension = offer; }
    bool GetOfferExtension() const { return m_bOfferExtension; }
    void SetRequestWindow(int window) { m_window.Set(window); }
    int GetRequestWindow() const { return m_window.Chosen(); }
    // A failed write of the target ends the connection (as a failed
    // receive), as a window does; a front end that fetches several files may
    // let it end only that file: the rest of it is still asked for and
    // dropped, and the file ends with writeFailed.
    void SetWriteFailureEndsFile(bool onlyTheFile) { m_bWriteFailureEndsFile = onlyTheFile; }

    // The file that follows the current one, with its folder made, for a
    // front end that fetches several. When a server that accepted the offer
    // has made the current file's request count exact, the next request
    // then leaves right after the current file's last chunk request: the
    // server answers in order, so it sees what a client that waits for the
    // end sends. The source answers false when there is none to ask for; a
    // file whose target cannot be opened then is told in its turn. The
    // front end starts that same entry with StartDownload once the current
    // file has ended, before it returns from OnFileEnded (its answer may be
    // the next message).
    struct SNextFile {
        std::string entry;
        int folderFd = -1;
        std::string folderPath;
    };
    using NextFileSource = std::function<bool(SNextFile& next)>;
    void SetNextFileSource(NextFileSource source) { m_nextSource = std::move(source); }

    // A front end that is leaving: the messages that still come are not
    // acted on (nothing more is written or asked for) until the connection
    // ends.
    void StopAnswering() { m_bStopped = true; }

    void OnMessage(CQBXMessage& message) override;
    void OnDisconnect(long reason) override;

private:
    enum class EPhase {
        idle,      // nothing asked for
        requested, // the file request left, no answer yet
        receiving, // the length came: chunks until the end
    };
    // One download, from its request to its end. The file asked for ahead
    // of the current one's end is a second one.
    struct SDownload {
        EPhase phase = EPhase::idle;
        std::string entry;
        std::unique_ptr<CDownloadTarget> target;
        bool offered = false;         // the request carried the offer
        bool exactCount = false;      // the server accepted it: the full length is known
        bool requestedAhead = false;  // the request left before the file before it ended
        bool lengthAnnounced = false; // the answer carried a length
        bool placed = false;          // the target is cut to where the download starts
        bool nextAsked = false;       // the next file's request was considered
        // Writing failed and only this file ends: its chunks are dropped.
        std::optional<SFailure> writeFailure;
        // Requests ahead never pass what a one-at-a-time download would
        // send: ceil(length / 1024) + 1 in all. An accepting server gives the
        // full length; otherwise the announced length wraps at 4 GiB, so it
        // grows by 4 GiB whenever the last request it allows brings a chunk.
        uint64_t expectedLength = 0;
        uint64_t requestsSent = 0;
        uint64_t answers = 0;
        uint64_t received = 0;
        uint64_t resumedFrom = 0;
        // The whole file's digest when the server accepted the offer.
        std::shared_ptr<CHashWorker::CStream> digest;
    };

    void OnFileList(CQBXMessage& message);
    void OnFileLength(CQBXMessage& message);
    void OnFileChunk(const CQBXMessage& message);
    // With the offer, the target's resume is prepared and offered.
    static CQBXMessage FileRequest(const std::string& entry, bool offer, CDownloadTarget& target);
    // Sends empty chunk requests while fewer than the window are unanswered
    // and fewer than the expected length allows have been sent, then the
    // next file's request when the count is exact; false when a send failed
    // (the connection is gone).
    bool RequestAhead();
    bool RequestNextFile();
    void AbandonAhead();
    // Cuts the target to `from` (0, or the resume that the server accepted)
    // at the server's first answer. Throws CFileException.
    void PlaceTarget(uint64_t from);
    // Writes `count` bytes (or, with `flush`, what is held) to the target;
    // false when writing failed before and only this file ends. Throws
    // CFileException when a failure ends the connection.
    bool WriteTarget(const uint8_t* data, uint32_t count, bool flush);
    void FlushTarget();
    // The end of the current file: what is held is written, the digest
    // checked, and the result told; `end` is null when the server went on
    // to the next file without it.
    void FinishFile(const CQBXMessage* end);
    // Makes the current download idle and tells how it ended.
    void EndDownload(EFileResult kind, SFailure failure = {}, std::string serverReason = {});
    SFileResult ResultOf(EFileResult kind) const;

    IDownloadObserver& m_observer;
    SDownload m_current;
    SDownload m_ahead;
    // The length from the last idFileLength; it stays from one download to
    // the next, for an answer that carries none.
    uint32_t m_nFileLength = 0;
    uint64_t m_nMessages = 0;
    // Why this side is about to end the connection, told with its end.
    std::optional<SFailure> m_connectionCause;
    CBlockWriter m_writer;
    CHashWorker m_hasher;
    CRequestWindow m_window;
    bool m_bOfferExtension = true;
    bool m_bWriteFailureEndsFile = false;
    bool m_bStopped = false;
    NextFileSource m_nextSource;
};
