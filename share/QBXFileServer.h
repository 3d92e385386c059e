// File serving: the server engine's callbacks, apart from any window. The
// window, the command line and the tests provide the view operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileBlocks.h"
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
    // The bytes of a chunk go from the read-ahead block straight into the
    // answer; this is how many the last one held.
    uint32_t m_nChunkLength = 0;
    // What is still to be served of the length announced for m_file.
    uint64_t m_nBytesLeft = 0;

protected:
    // The next chunk, in the read-ahead block, never past the announced
    // length; `got` is its length, 0 at the end. Throws CFileException.
    const uint8_t* ReadChunk(uint32_t& got);

private:
    // Closes m_file and forgets what was read ahead of it.
    void CloseFile();

    CBlockReader m_reader;
};
