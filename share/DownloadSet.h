// The one driver of downloads for every front end: the files asked for,
// one after another on one connection, each placed below the download
// folder (its folders made as it comes), and how each ended. A single
// download is a set of one, placed and told as one file always was.
//
// The front end owns the engine and the set side by side: the engine
// reports to the set, which tells the front end (ISetObserver).
//
//     CQBXDownloadClient m_engine{m_set}; // declared first: the set only keeps it
//     CDownloadSet m_set{m_engine, *this};
//
// Threads and waits: the engine's thread; the next file of several starts
// from the event loop once the one before has ended, or at once when its
// request went ahead.
#pragma once

#include <QTimer>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "DownloadObserver.h"
#include "DownloadPlan.h"
#include "QBXDownloadClient.h"

// One file of a set as the front end names it.
struct SSetFile {
    size_t number = 0; // from 1
    size_t count = 0;
    // Its place below the download folder, or its entry when it has none.
    std::string name;
};

struct SSetFailure {
    std::string name; // as SSetFile::name
    SFileResult result;
};

struct SSetSummary {
    size_t count = 0;
    size_t arrived = 0;
    std::vector<SSetFailure> failures; // in the order they came
    // The connection ended first: the files after the one in flight were
    // never asked for.
    bool connectionEnded = false;
    size_t notStarted = 0;
};

class ISetObserver : public IDownloadEvents {
public:
    // The file is asked for now (or its request that went ahead becomes the
    // current download).
    virtual void OnFileStarted(const SSetFile& file) = 0;
    // How the file ended, or why it was never asked for (notFetched, at its
    // turn), or given up (noAnswer).
    virtual void OnFileEnded(const SSetFile& file, const SFileResult& result) = 0;
    // Every file has had its turn, or the connection ended first. Not told
    // after Stop.
    virtual void OnSetEnded(const SSetSummary& summary) = 0;
};

class CDownloadSet : public IDownloadObserver {
public:
    // Neither is used before Begin, so either may still be in construction.
    CDownloadSet(CQBXDownloadClient& engine, ISetObserver& observer);
    ~CDownloadSet() override;
    CDownloadSet(const CDownloadSet&) = delete;
    CDownloadSet& operator=(const CDownloadSet&) = delete;

    // Fetches `entries` on the engine's connection, below the download
    // folder `root`, which is opened (made one level deep) once for the
    // whole set; the first file starts at once.
    void Begin(const std::vector<std::string>& entries, const std::string& root);
    bool IsRunning() const { return m_bRunning; }
    // Stops without telling the rest (the front end is leaving).
    void Stop();

    size_t Count() const { return m_plan.size(); }
    // The current file's number, from 1.
    size_t Number() const { return m_nNext; }
    const PlannedFile& Current() const;
    // The current file as the front end names it.
    SSetFile CurrentFile() const { return FileAt(Number() - 1); }
    const SSetSummary& Summary() const { return m_summary; }

    // A server that never answers a file (an original one has no refusal to
    // send): with a reopener, the front end's time-out gives up that file of
    // several and the connection is opened again (by `reopen`, with the
    // engine's settings) for the rest. Off unless set: a window that
    // reconnected by itself would show an original server's operator a
    // disconnect box of its own.
    void SetReopenAfterNoAnswer(std::function<bool()> reopen) { m_reopen = std::move(reopen); }
    // The front end waited for an answer in vain. True when the
    // policy took it (the file failed, the connection is opened again);
    // false when it is the front end's to end.
    bool OnNoAnswer();

    // IDownloadObserver, from the engine.
    void OnFileListAdded(const std::vector<std::string>& entries) override;
    void OnFileListCleared() override;
    void OnProgressRange(uint32_t upper) override;
    void OnProgressPos(uint32_t position) override;
    void OnProgressAdvance(uint32_t amount) override;
    void OnDisconnected(const SDisconnect& disconnect) override;
    void OnNotice(const SNotice& notice) override;
    void OnFileEnded(const SFileResult& result) override;

private:
    SSetFile FileAt(size_t index) const;
    // Moves on to the next file that can be fetched; each one on the way
    // that cannot is told as notFetched. Ends the set after the last.
    void StartNext();
    bool PeekNext(CQBXDownloadClient::SNextFile& next);
    void Record(size_t index, const SFileResult& result);
    void Finish(bool connectionEnded);

    CQBXDownloadClient& m_engine;
    ISetObserver& m_observer;
    bool m_bRunning = false;
    std::vector<PlannedFile> m_plan;
    CDownloadFolders m_folders;
    size_t m_nNext = 0;
    bool m_bInFile = false; // the current file was asked for and has not ended
    SSetSummary m_summary;
    QTimer m_nextTimer;
    std::function<bool()> m_reopen;
    // Closing and opening the connection again: the closing's events are no
    // news, and the new list lets the rest go on.
    bool m_bClosingToReopen = false;
    bool m_bAwaitingList = false;
};
