// File serving: the server engine's callbacks, apart from any window. A
// front end (the server window, qbxshare serve, a test) owns one, drives it
// with arguments and hears what happens through its observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AddressFilter.h"
#include "FileBlocks.h"
#include "ListedFiles.h"
#include "QBXServer.h"
#include "QBXShareProtocol.h"
#include "ServerEvents.h"
#include "Sha256.h"
#include "platform/File.h"

class CQBXFileServer : public CQBXServer {
public:
    // `observer` outlives the server.
    explicit CQBXFileServer(IFileServerObserver& observer) : m_observer(observer) {
        SetMaxUsersPerAddress(kDefaultMaxPerAddress);
        SetMaxClients(kDefaultMaxClients);
    }
    ~CQBXFileServer() override = default;

    // Tells the observer that the server started, on the port it listens
    // on; a front end that starts two listeners tells it once both are up.
    void ReportStarted();
    // The Stop command: tells the observer (unless `announce` is false: the
    // stop of another listener says it for both), closes the served files,
    // stops the engine.
    void StopServer(bool announce = true);

    // Takes the shared list from the observer, and the identity of every
    // file that it names for the first time since the start, so that a file
    // swapped or linked in its place later is refused. A front end calls it
    // when the server starts; it is taken again when a client comes while
    // no other is connected.
    void TakeSharedList();

    // How many clients are served at once; 1 admits exactly as a server of
    // one client at a time does.
    static constexpr int kDefaultMaxClients = 256;
    static constexpr int kCrowdBacklog = 128;
    // No single host may take every place.
    static constexpr int kDefaultMaxPerAddress = 8;
    void SetMaxClients(int count) {
        m_nMaxClients = count < 1 ? 1 : count;
        // A crowd that comes at once waits in the listen queue, not for the
        // system's retries; one at a time listens as the original does.
        SetListenBacklog(m_nMaxClients == 1 ? kDefaultListenBacklog : kCrowdBacklog);
    }
    int GetMaxClients() const { return m_nMaxClients; }

    // The clients admitted by their address; everyone by default.
    void SetAllowedClients(CAddressFilter allowed) { m_allowed = std::move(allowed); }
    const CAddressFilter& GetAllowedClients() const { return m_allowed; }

    // Files being served, one at most per user.
    size_t GetOpenFileCount() const;
    // The file served to `userId`, or null.
    CFile* GetServedFile(int32_t userId);

protected:
    // The engine's callbacks; a test may stand between them and the engine.
    bool OnIsPeerAccepted(uint32_t address) override;
    bool OnIsConnectionAccepted() override;
    void OnConnect(int32_t userId) override;
    void OnMessage(int32_t userId, CQBXMessage& message) override;
    void OnDisconnect(int32_t userId, int reason) override;
    void OnAcceptPaused() override;

    // One user's transfer, made once its file is open and destroyed with the
    // file or the user.
    struct CUpload {
        CFile file;
        // What is still to be served of the length announced for `file`.
        uint64_t bytesLeft = 0;
        CBlockReader reader;
        // The client made the offer: the served bytes are hashed, prefix
        // included (`prefix`, at the open), and the end carries their digest.
        bool offered = false;
        CSha256 prefix;
        std::shared_ptr<CHashWorker::CStream> digest;
    };

private:
    // An event about `userId`, with the client's address.
    SServerEvent UserEvent(EServerEvent kind, int32_t userId, std::string name = {}) const;
    void Tell(const SServerEvent& event) { m_observer.OnServerEvent(event); }
    // The shared list as it was when the first of the connected users came:
    // a window's list cannot change while it serves, and every request is
    // then looked up at the same cost however long the list is.
    bool IsShared(const std::string& name);
    void AnswerFileRequest(int32_t userId, CQBXMessage& message);
    // Tells a client that made the offer why its file cannot be served; an
    // original client gets no answer, as the protocol has no refusal.
    void Refuse(int32_t userId, CQBXMessage& message, const std::string& reason);
    // Where the download of the opened file starts: the offered resume when
    // the file's first bytes have the client's digest (hashed on the way),
    // else 0. False when the file cannot be read.
    bool StartFrom(CUpload& upload, const CQBXMessage& request, uint64_t length, uint64_t& from);
    void AnswerChunkRequest(int32_t userId, CQBXMessage& message);
    void CloseFile(int32_t userId);

    IFileServerObserver& m_observer;
    int m_nMaxClients = kDefaultMaxClients;
    CAddressFilter m_allowed;
    // A refusal is told at most once a second, with a count of the others.
    uint32_t m_nLastRefusalLogged = 0;
    bool m_bRefusalLogged = false;
    uint32_t m_nRefusalsUnlogged = 0;
    bool m_bListTaken = false;
    CListedFiles m_listed;
    // Hashes for every upload; it outlives them.
    CHashWorker m_hasher;
    std::unordered_map<int32_t, std::unique_ptr<CUpload>> m_uploads;
    // Each connected user's address, still known when its departure is told.
    std::unordered_map<int32_t, uint32_t> m_addresses;
};
