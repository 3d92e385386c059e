// What the file serving, download and command-line tests share beyond the
// common test support (waits, raw peers, the byte form, the fixture base):
// files to share, and views that record what the logic shows.
#pragma once

#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "DownloadSet.h"
#include "DownloadTexts.h"
#include "EventLoopWait.h"
#include "GoldenMessages.h"
#include "LeakCheckedTest.h"
#include "MessageBox.h"
#include "QBXDownloadClient.h"
#include "QBXFileServer.h"
#include "RawPeer.h"
#include "ServerEventText.h"
#include "Sha256.h"
#include "WireBytes.h"

namespace sharetest {

using namespace qbxtest;

inline uint32_t Chunks(uint64_t size) {
    return uint32_t((size + 1023) / 1024);
}

inline std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether another opener could take a lock of `op` on `path` right now.
inline bool CanLock(const std::string& path, int op) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, op | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return locked;
}

inline bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// What our client's file request carries after the name: the offer of a
// fresh download, written out here rather than taken from the protocol's
// header.
inline std::vector<WireValue> OfferValues() {
    return {WireValue::Text("qbxshare/1"), WireValue::Bytes(std::string(8, '\0')),
            WireValue::Bytes("")};
}

// Our server's end of a file that made the offer: the digest of all of it.
inline std::string DigestEnd(const std::string& file) {
    const CSha256::Digest digest = CSha256::Of(file);
    return Wire(false, idEndOfFile, {WireValue::Bytes(std::string(digest.begin(), digest.end()))});
}

// Our client's request for `entry`: with the offer, or as an original
// client's.
inline std::string FileRequestWire(bool first, const std::string& entry, bool offer = true) {
    std::vector<WireValue> values{WireValue::Text(entry)};
    if (offer)
        for (WireValue& value : OfferValues())
            values.push_back(std::move(value));
    return Wire(first, idRequestFile, std::move(values));
}

// File serving with what it tells recorded as a front end shows it (the
// activity lines and the departure boxes, in the words every front end
// uses), counting the requests it gets and the chunks it answers. It stands
// between the engine and the file server to count and to hold back.
class CRecordingFileServer : public IFileServerObserver, public CQBXFileServer {
public:
    CRecordingFileServer() : CQBXFileServer(static_cast<IFileServerObserver&>(*this)) {}

    std::vector<std::string> GetSharedFiles() const override { return m_shared; }
    void OnServerEvent(const SServerEvent& event) override {
        m_events.push_back(event);
        m_log.push_back(ActivityLine(event));
        if (event.kind != EServerEvent::clientDisconnected)
            return;
        m_reasons.push_back(event.reason);
        const SServerBox box = DepartureBox(event.reason);
        if (!box.text)
            return;
        m_boxes.push_back(box.text);
        m_boxTypes.push_back(box.type);
        // What happens while the operator has not yet closed the box.
        if (auto whileOpen = std::exchange(m_whileBoxOpen, {}))
            whileOpen(*this);
    }
    void UpdateControls() override { ++m_nUpdates; }

    void OnMessage(int32_t userId, CQBXMessage& message) override {
        if (message.GetId() == idRequestChunk) {
            ++m_nRequestChunks;
            // Taken out first, so that the step may set the next one.
            if (auto step = std::exchange(m_beforeNextChunk, {}))
                step(*this);
        }
        // A server that falls silent, for downloads that must stay
        // unfinished: the file request a client sends ahead gets no answer
        // either.
        if (m_nAnswerLimit >= 0 && m_nFileChunks >= m_nAnswerLimit &&
            (message.GetId() == idRequestChunk || message.GetId() == idRequestFile))
            return;
        CQBXFileServer::OnMessage(userId, message);
        if (message.GetId() == idFileChunk)
            ++m_nFileChunks;
    }

    bool Start() { return StartListening(0); }
    uint32_t Port() const { return GetListeningPort(); }

    std::vector<std::string> m_shared;
    std::vector<SServerEvent> m_events;
    std::vector<std::string> m_log;
    std::vector<std::string> m_boxes;
    std::vector<unsigned> m_boxTypes;
    std::vector<int> m_reasons;
    int m_nUpdates = 0;
    int m_nRequestChunks = 0;
    int m_nFileChunks = 0;
    int m_nAnswerLimit = -1;
    // Runs once, when the next chunk request comes, before it is served: a
    // file changed between its announced length and its chunks.
    std::function<void(CRecordingFileServer&)> m_beforeNextChunk;
    // Runs once, inside the next departure's box.
    std::function<void(CRecordingFileServer&)> m_whileBoxOpen;
};

// A front end of download handling as the window is one: it owns the
// engine and the set beside it, keeps the list, the progress and the boxes
// it would show (the window's texts for a file downloaded alone), and
// records every event.
class CRecordingDownloadClient : public ISetObserver {
public:
    struct Box {
        std::string text;
        unsigned type;
    };

    // The engine, able to stop asking: a client that takes no more chunks,
    // for downloads that must stay unfinished.
    class CEngine : public CQBXDownloadClient {
    public:
        using CQBXDownloadClient::CQBXDownloadClient;
        void OnMessage(CQBXMessage& message) override {
            if (message.GetId() == idFileChunk && m_nHoldAfterChunks >= 0 &&
                m_nChunksSeen++ >= m_nHoldAfterChunks)
                return;
            CQBXDownloadClient::OnMessage(message);
        }
        int m_nHoldAfterChunks = -1;
        int m_nChunksSeen = 0;
    };

    CQBXDownloadClient& Engine() { return m_engine; }
    bool OpenConnection(const std::string& address, uint32_t port) {
        return m_engine.OpenConnection(address, port);
    }
    void CloseConnection() { m_engine.CloseConnection(); }
    bool IsConnected() const { return m_engine.IsConnected(); }
    void SetRequestWindow(int window) { m_engine.SetRequestWindow(window); }
    int GetRequestWindow() const { return m_engine.GetRequestWindow(); }
    void SetOfferExtension(bool offer) { m_engine.SetOfferExtension(offer); }
    bool HasRequestAhead() const { return m_engine.HasRequestAhead(); }
    bool IsDownloading() const { return m_engine.IsDownloading(); }
    // Whether a target is still held open.
    bool HoldsTarget() const { return m_engine.HoldsTarget(); }
    int GetFileEntryCount() const { return int(m_entries.size()); }

    // Picks `entry` and presses Download: a set of one, into m_strDownloadFolder.
    void Download(const std::string& entry) { DownloadAll({entry}); }
    // Picks several and presses Download.
    void DownloadAll(const std::vector<std::string>& entries) {
        m_set.Begin(entries, m_strDownloadFolder);
    }
    bool Ended() const { return !m_set.IsRunning(); }
    std::string LastBox() const { return m_boxes.empty() ? std::string() : m_boxes.back().text; }

    void OnFileListAdded(const std::vector<std::string>& entries) override {
        m_entries.insert(m_entries.end(), entries.begin(), entries.end());
        ++m_nUpdates;
    }
    void OnFileListCleared() override {
        m_entries.clear();
        ++m_nUpdates;
    }
    void OnProgressRange(uint32_t upper) override {
        m_ranges.push_back(upper);
        m_log.push_back("range " + std::to_string(upper));
    }
    void OnProgressPos(uint32_t position) override {
        m_nPos = position;
        if (position > 0)
            m_log.push_back("pos " + std::to_string(position));
    }
    void OnProgressAdvance(uint32_t amount) override {
        m_nPos += amount;
        m_advances.push_back(amount);
        m_nAdvanced += amount;
        if (m_onAdvance)
            m_onAdvance();
    }
    void OnDisconnected(const SDisconnect& disconnect) override {
        m_reasons.push_back(disconnect.reason);
        m_disconnects.push_back(disconnect);
        Show(DisconnectText(disconnect.reason));
    }
    void OnNotice(const SNotice& notice) override { m_notices.push_back(notice); }
    void OnFileStarted(const SSetFile& file) override { m_started.push_back(file); }
    void OnFileEnded(const SSetFile& file, const SFileResult& result) override {
        m_results.push_back(result.kind);
        m_ended.push_back(result);
        m_log.push_back("ended " + std::to_string(int(result.kind)));
        if (file.count == 1)
            Show(FileResultText(result));
    }
    void OnSetEnded(const SSetSummary& summary) override { m_summaries.push_back(summary); }

    std::string m_strDownloadFolder;
    std::vector<std::string> m_entries;
    std::vector<uint32_t> m_ranges;
    uint32_t m_nPos = 0;
    std::vector<uint32_t> m_advances;
    uint64_t m_nAdvanced = 0;
    std::vector<Box> m_boxes;
    std::vector<long> m_reasons;
    std::vector<SDisconnect> m_disconnects;
    std::vector<SNotice> m_notices;
    std::vector<SSetFile> m_started;
    std::vector<EFileResult> m_results;
    std::vector<SFileResult> m_ended;
    std::vector<SSetSummary> m_summaries;
    // Progress ranges and ends in the order they came.
    std::vector<std::string> m_log;
    int m_nUpdates = 0;
    std::function<void()> m_onAdvance;

private:
    void Show(const SShownText& shown) {
        if (shown.id)
            m_boxes.push_back({shown.text, shown.type});
    }

public:
    // Declared last: the engine reports to the set, which reports here.
    CEngine m_engine{m_set};
    CDownloadSet m_set{m_engine, *this};
};

} // namespace sharetest
