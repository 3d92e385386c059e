// Server and client engines that write every callback as one line of text,
// in order, and let a test hook behaviour into the callbacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MessageText.h"
#include "QBXClient.h"
#include "QBXServer.h"

namespace qbxtest {

using EventLog = std::vector<std::string>;

inline bool Contains(const EventLog& log, const std::string& event) {
    return std::find(log.begin(), log.end(), event) != log.end();
}

class RecordingServer : public CQBXServer {
public:
    // Lines go to `log` when given, so they can be read after the engine is
    // gone; else to the engine's own log.
    explicit RecordingServer(EventLog* log = nullptr) : m_pLog(log ? log : &m_ownLog) {}

    const EventLog& Events() const { return *m_pLog; }
    bool Has(const std::string& event) const { return Contains(*m_pLog, event); }
    uint16_t Port() const { return uint16_t(GetListeningPort()); }

    // Admits a connection only while no user is connected, as the file
    // server does, so a user that is not removed keeps others out.
    void AdmitOneAtATime() {
        accept = [this] { return GetUserCount() == 0; };
    }
    void EchoMessages() {
        onMessage = [this](int32_t userId, CQBXMessage& message) {
            SendMessageToUser(userId, message);
        };
    }

    std::function<bool()> accept;
    std::function<void(int32_t)> onConnect;
    std::function<void(int32_t, CQBXMessage&)> onMessage;
    std::function<void(int32_t, int)> onDisconnect;
    // How deep OnMessage calls were nested; more than 1 is a re-entry.
    int deepestMessage = 0;

    bool OnIsConnectionAccepted() override { return accept ? accept() : true; }
    void OnConnect(int32_t userId) override {
        m_pLog->push_back("connect " + std::to_string(userId));
        if (onConnect)
            onConnect(userId);
    }
    void OnMessage(int32_t userId, CQBXMessage& message) override {
        deepestMessage = std::max(deepestMessage, ++m_nDepth);
        m_pLog->push_back("message " + std::to_string(userId) + " " + Describe(message));
        if (onMessage)
            onMessage(userId, message);
        --m_nDepth;
    }
    void OnDisconnect(int32_t userId, int reason) override {
        m_pLog->push_back("disconnect " + std::to_string(userId) +
                          " reason=" + std::to_string(reason));
        if (onDisconnect)
            onDisconnect(userId, reason);
    }
    void OnPing(int32_t userId, int32_t milliseconds) override {
        m_pLog->push_back("ping " + std::to_string(userId) + " ms=" + std::to_string(milliseconds));
    }

private:
    EventLog m_ownLog;
    EventLog* m_pLog;
    int m_nDepth = 0;
};

class RecordingClient : public CQBXClient {
public:
    explicit RecordingClient(EventLog* log = nullptr) : m_pLog(log ? log : &m_ownLog) {}

    const EventLog& Events() const { return *m_pLog; }
    bool Has(const std::string& event) const { return Contains(*m_pLog, event); }
    // The descriptor of the connection, for tests that wait on it directly.
    int Descriptor() const { return m_pSocket ? m_pSocket->m_hSocket : -1; }

    std::function<void(CQBXMessage&)> onMessage;
    std::function<void(long)> onDisconnect;
    int deepestMessage = 0;

    void OnMessage(CQBXMessage& message) override {
        deepestMessage = std::max(deepestMessage, ++m_nDepth);
        m_pLog->push_back("message " + Describe(message));
        if (onMessage)
            onMessage(message);
        --m_nDepth;
    }
    void OnDisconnect(long reason) override {
        m_pLog->push_back("disconnect reason=" + std::to_string(reason));
        if (onDisconnect)
            onDisconnect(reason);
    }
    void OnPing(long milliseconds) override {
        m_pLog->push_back("ping ms=" + std::to_string(milliseconds));
    }

private:
    EventLog m_ownLog;
    EventLog* m_pLog;
    int m_nDepth = 0;
};

} // namespace qbxtest
