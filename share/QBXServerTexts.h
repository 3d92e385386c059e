// The server's user-visible texts, exactly as the program shows them.
#pragma once

#include <string>
#include <string_view>

// Activity log lines.
inline constexpr const char* kTextServerStarted = "The server is started at port %d.";
inline constexpr const char* kTextServerStopped = "The server is stopped.";
inline constexpr const char* kTextClientConnected = "The client is connected.";
inline constexpr const char* kTextClientDisconnected = "The client is disconnected.";
inline constexpr const char* kTextUploadStarted = "The upload of the file %s is started.";
inline constexpr const char* kTextUploadCompleted = "The upload is completed.";
// Requests that cannot be served get one of these lines, and an answer
// only when the client made the offer.
inline constexpr const char* kTextFileNotShared = "The file %s is not shared.";
inline constexpr const char* kTextFileCannotBeOpened = "The file %s cannot be opened.";
inline constexpr const char* kTextFileCannotBeRead = "The file %s cannot be read.";
inline constexpr const char* kTextClientNotAllowed =
    "A connection from %s is refused: the address is not among the allowed clients.";
inline constexpr const char* kTextFileReplaced =
    "The file %s is not the one that was shared: it was replaced or linked since.";
// Follows a refusal's line when others were refused since the last one.
inline constexpr const char* kTextOthersRefused = " (%d more refused before it)";
inline constexpr const char* kTextAcceptPaused = "Out of file descriptors: new connections wait.";
// The port for paired clients, after its start line.
inline constexpr const char* kTextFingerprint = "This server's fingerprint: ";
inline constexpr const char* kTextPairingCode = "Pairing code: ";

// Why a file cannot be served, told to a client that made the offer (it
// shows them after "The file cannot be opened on the server: ").
inline constexpr const char* kReasonNotShared = "it is not shared";
inline constexpr const char* kReasonMissing = "it is no longer there";
inline constexpr const char* kReasonLocked = "another program is writing it";
inline constexpr const char* kReasonNotReadable = "it is not readable";
inline constexpr const char* kReasonReplaced = "it was replaced since it was shared";
inline constexpr const char* kReasonCannotBeRead = "it cannot be read";

// Message boxes.
inline constexpr const char* kTextClientClosed = "The client has disconnected from the server.";
inline constexpr const char* kTextSendError =
    "An error occurred while sending message to from the client. The server closed the "
    "connection.";
inline constexpr const char* kTextReceiveError =
    "An error occurred while receiving message from the client. The server closed the "
    "connection.";
inline constexpr const char* kTextCannotStart = "The server cannot be started.";
inline constexpr const char* kTextSocketsInitFailed = "Windows sockets initialization failed.";
inline constexpr const char* kTextStopWithClient =
    "A client is connected.\n\nAre you sure to close the connection?";
inline constexpr const char* kTextExitWithClient =
    "A client is connected.\n\nAre you sure to exit?";

// The window.
inline constexpr const char* kTextAboutMenu = "&About QBX Share Server...";
inline constexpr const char* kTextCaption = "QBXShareServer";

// Puts `arg` where the first %s or %d stands. Names come from the network
// and may hold any byte, so no printf-style formatting touches them.
inline std::string FormatText(std::string_view pattern, std::string_view arg) {
    std::string out(pattern);
    for (std::string_view mark : {"%s", "%d"}) {
        const auto at = out.find(mark);
        if (at != std::string::npos)
            return out.replace(at, mark.size(), arg);
    }
    return out;
}

inline std::string FormatText(std::string_view pattern, int value) {
    return FormatText(pattern, std::to_string(value));
}
