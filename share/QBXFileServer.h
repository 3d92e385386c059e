// File serving: the server engine's callbacks, apart from any window. The
// window, the command line and the tests provide the view operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QBXServer.h"
#include "QBXShareProtocol.h"
#include "platform/File.h"
#include "platform/MessageBox.h"

class CQBXFileServer : public CQBXServer {
public:
    CQBXFileServer() = default;
    ~CQBXFileServer() override = default;

    // View operations.
    // The shared list's items, top first.
    virtual std::vector<std::string> GetSharedFiles() const = 0;
    // One line for the activity log.
    virtual void AddActivity(const std::string& line) = 0;
    virtual void UpdateControls() = 0;
    // A message box; returns when it is closed, with IDOK, IDYES or IDNO.
    virtual int MessageBox(const std::string& text, unsigned type) = 0;

    bool OnIsConnectionAccepted() override;
    void OnConnect(int32_t userId) override;
    void OnMessage(int32_t userId, CQBXMessage& message) override;
    void OnDisconnect(int32_t userId, int reason) override;
    void OnAcceptPaused() override;

    // The Stop command: logs, closes the served file, stops the engine.
    void StopServer();

    CFile m_file;
    uint8_t m_chunk[kChunkSize] = {};
    uint32_t m_nChunkLength = 0;
    // What is still to be served of the length announced for m_file.
    uint64_t m_nBytesLeft = 0;

protected:
    // Reads the next chunk into m_chunk, never past the announced length;
    // returns the number of bytes read. Throws CFileException.
    uint32_t ReadChunk();
};
