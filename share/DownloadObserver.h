// What a download tells the front end that owns it: typed events with their
// reasons, in the order they happen. The engine never shows a text; the
// front end renders every one (DownloadTexts.h has the words they share).
// Events come on the engine's thread, from inside the call that caused them
// (a received message, StartDownload, CloseConnection); an observer may call
// the engine back, as a window's modal box may run the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Status.h"

// How one file ended.
enum class EFileResult {
    arrived,        // whole (and verified, where the server sent its digest), in place
    cannotCreate,   // its .part could not be opened, or not put in place (failure)
    connectionLost, // the connection ended first; what arrived stays in the .part
    incomplete,     // the end came, but not the announced length; the .part is kept
    writeFailed,    // writing the .part failed and only this file ended (failure)
    damaged,        // the whole length came, but not the server's digest; nothing is kept
    refused,        // the server told why it cannot serve it (serverReason); no file is left
    // Files of a set that were never asked for, or given up:
    notFetched, // its place was refused, or its folder could not be made (failure)
    noAnswer,   // the server never answered; the connection is opened again for the rest
};

struct SFileResult {
    EFileResult kind = EFileResult::arrived;
    std::string entry;        // the server's entry
    uint64_t resumedFrom = 0; // the bytes taken from the .part (a resume the server accepted)
    uint64_t received = 0;    // the bytes that came in this download
    std::string serverReason; // refused: the server's words, safe for one line
    SFailure failure;         // cannotCreate, writeFailed, notFetched: what, errno, path
};

struct SDisconnect {
    long reason = 0; // CQBXClient::DisconnectReason
    // A file was in flight: its end (connectionLost) follows.
    bool duringDownload = false;
    // This side ended the connection: writing the current file failed.
    std::optional<SFailure> localCause;
};

// Anything else worth telling, with its arguments.
enum class ENotice {
    resumingAt,  // offset: the server accepted the resume of the .part from there
    restDropped, // failure: the file cannot be written; the rest of it is taken and dropped
};

struct SNotice {
    ENotice id = ENotice::resumingAt;
    uint64_t offset = 0;
    SFailure failure;
};

// What every front end is told of the connection and of the file in flight.
class IDownloadEvents {
public:
    virtual ~IDownloadEvents() = default;

    // The server's list: entries to add (a list never replaces the one
    // before), and the list emptied when the connection ends.
    virtual void OnFileListAdded(const std::vector<std::string>& entries) = 0;
    virtual void OnFileListCleared() = 0;
    // The progress of the current file, as a bar takes it: its range from 0
    // (the length modulo 2^32), a position, and a step forward per chunk.
    virtual void OnProgressRange(uint32_t upper) = 0;
    virtual void OnProgressPos(uint32_t position) = 0;
    virtual void OnProgressAdvance(uint32_t amount) = 0;
    // The connection is gone. After it come, in this order: the progress
    // back to 0 and the list emptied, then the end of the file in flight.
    virtual void OnDisconnected(const SDisconnect& disconnect) = 0;
    virtual void OnNotice(const SNotice& notice) = 0;
};

// The engine's observer: the events above, and the end of each file; the
// progress is back at 0 before it.
class IDownloadObserver : public IDownloadEvents {
public:
    virtual void OnFileEnded(const SFileResult& result) = 0;
};
