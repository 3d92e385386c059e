// A server or client engine in a process of its own, driven by command lines
// on stdin, writing each callback as one line on stdout; lets tests run the
// two engines in two processes.
//
//   qbx_test_peer server PORT      prints "listening N" (the real port)
//     send USERID ID VALUES...  sendall ID VALUES...  disconnect USERID REASON
//     disconnectall  stop  tick N|off  quit
//   qbx_test_peer client HOST PORT prints "connected" or "connect failed"
//     send ID VALUES...  close  open HOST PORT  tick N|off  quit
//
// Values are i:N, s:TEXT or b:HEX. "tick N" fixes the tick count that ping
// answers are timed with, so a test can expect exact milliseconds.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "MessageText.h"
#include "QBXClient.h"
#include "QBXServer.h"
#include "platform/Notifier.h"
#include "platform/Ticks.h"

namespace {

void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        if (end > i)
            words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

// "ID VALUES..." from words[first] on.
bool BuildMessage(const std::vector<std::string>& words, size_t first, CQBXMessage& message) {
    int32_t id = 0;
    if (words.size() <= first || !qbxtest::ParseInt(words[first], id))
        return false;
    message.SetId(id);
    for (size_t i = first + 1; i < words.size(); ++i)
        if (!qbxtest::AddValue(message, words[i]))
            return false;
    return true;
}

bool ParsePort(const std::string& text, uint32_t& port) {
    int32_t value = 0;
    if (!qbxtest::ParseInt(text, value) || value < 0 || value > 65535)
        return false;
    port = uint32_t(value);
    return true;
}

uint32_t g_fixedTick = 0;

// "tick N" or "tick off"; false for anything else.
bool SetTicks(const std::vector<std::string>& words) {
    if (words.size() != 2)
        return false;
    if (words[1] == "off") {
        SetTickCountSource(nullptr);
        return true;
    }
    int32_t tick = 0;
    if (!qbxtest::ParseInt(words[1], tick))
        return false;
    g_fixedTick = uint32_t(tick);
    SetTickCountSource([] { return g_fixedTick; });
    return true;
}

class PeerServer : public CQBXServer {
public:
    bool OnIsConnectionAccepted() override { return true; }
    void OnConnect(int32_t userId) override { Say("connect " + std::to_string(userId)); }
    void OnMessage(int32_t userId, CQBXMessage& message) override {
        Say("message " + std::to_string(userId) + " " + qbxtest::Describe(message));
    }
    void OnDisconnect(int32_t userId, int reason) override {
        Say("disconnect " + std::to_string(userId) + " reason=" + std::to_string(reason));
    }
    void OnPing(int32_t userId, int32_t milliseconds) override {
        Say("ping " + std::to_string(userId) + " ms=" + std::to_string(milliseconds));
    }

    bool Command(const std::vector<std::string>& w) {
        CQBXMessage message;
        int32_t userId = 0;
        int32_t reason = 0;
        if (w[0] == "send" && w.size() >= 3 && qbxtest::ParseInt(w[1], userId) &&
            BuildMessage(w, 2, message)) {
            SendMessageToUser(userId, message);
        } else if (w[0] == "sendall" && BuildMessage(w, 1, message)) {
            SendMessageToAllUsers(message);
        } else if (w[0] == "disconnect" && w.size() == 3 && qbxtest::ParseInt(w[1], userId) &&
                   qbxtest::ParseInt(w[2], reason)) {
            DisconnectUser(userId, reason);
        } else if (w[0] == "disconnectall" && w.size() == 1) {
            DisconnectAllUsers();
        } else if (w[0] == "stop" && w.size() == 1) {
            Stop();
        } else {
            return false;
        }
        return true;
    }
};

class PeerClient : public CQBXClient {
public:
    void OnMessage(CQBXMessage& message) override { Say("message " + qbxtest::Describe(message)); }
    void OnDisconnect(long reason) override { Say("disconnect reason=" + std::to_string(reason)); }
    void OnPing(long milliseconds) override { Say("ping ms=" + std::to_string(milliseconds)); }

    bool Open(const std::string& host, const std::string& portText) {
        uint32_t port = 0;
        const bool connected = ParsePort(portText, port) && OpenConnection(host, port);
        Say(connected ? "connected" : "connect failed");
        return connected;
    }

    bool Command(const std::vector<std::string>& w) {
        CQBXMessage message;
        if (w[0] == "send" && BuildMessage(w, 1, message)) {
            SendMessageToServer(message);
        } else if (w[0] == "close" && w.size() == 1) {
            CloseConnection();
        } else if (w[0] == "open" && w.size() == 3) {
            Open(w[1], w[2]);
        } else {
            return false;
        }
        return true;
    }
};

// Hands each whole line that arrives on stdin to `onLine`; the end of stdin
// ends the program, so a peer never outlives the test that started it.
class CommandReader {
public:
    explicit CommandReader(std::function<bool(const std::vector<std::string>&)> onLine)
        : m_onLine(std::move(onLine)), m_notifier(STDIN_FILENO, [this] { ReadSome(); }) {}

private:
    void ReadSome() {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            m_notifier.SetEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_pending.append(chunk, size_t(n));
        size_t end;
        while ((end = m_pending.find('\n')) != std::string::npos) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            Dispatch(line);
        }
    }

    void Dispatch(const std::string& line) {
        const std::vector<std::string> words = Words(line);
        if (words.empty())
            return;
        if (words[0] == "quit" && words.size() == 1) {
            QCoreApplication::quit();
        } else if (words[0] == "tick") {
            if (!SetTicks(words))
                Say("error " + line);
        } else if (!m_onLine(words)) {
            Say("error " + line);
        }
    }

    std::function<bool(const std::vector<std::string>&)> m_onLine;
    CNotifier m_notifier;
    std::string m_pending;
};

int Usage() {
    std::fputs("usage: qbx_test_peer server PORT\n"
               "       qbx_test_peer client HOST PORT\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The plain Unix event dispatcher: cheaper per message than glib's.
    setenv("QT_NO_GLIB", "1", 1);
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "server" && argc == 3) {
        uint32_t port = 0;
        if (!ParsePort(argv[2], port))
            return Usage();
        PeerServer server;
        if (!server.StartListening(int32_t(port))) {
            Say("listen failed");
            return 1;
        }
        Say("listening " + std::to_string(server.GetListeningPort()));
        CommandReader reader([&](const std::vector<std::string>& w) { return server.Command(w); });
        return app.exec();
    }
    if (mode == "client" && argc == 4) {
        PeerClient client;
        if (!client.Open(argv[2], argv[3]))
            return 1;
        CommandReader reader([&](const std::vector<std::string>& w) { return client.Command(w); });
        return app.exec();
    }
    return Usage();
}
