// What a file server tells the front end that owns it: each thing that
// happened, with its facts, and the one thing it asks (the shared list).
// Front ends word the events through ServerEventText.h and show them their
// own way; nothing here is a text to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class EServerEvent {
    // A client was admitted and sent the list (told also when that send
    // failed, after the client's departure).
    clientConnected,
    // A client left the engine's table; `reason` is the engine's
    // (userClosed, sendError, receiveError). Its file is closed by then.
    clientDisconnected,
    uploadStarted,      // `name`: its length went out (or the send failed)
    uploadCompleted,    // `name`: no byte was left
    fileNotShared,      // `name`, as the client asked for it
    fileCannotBeOpened, // `name`, `osError`
    fileReplaced,       // `name`: another file stands where the listed one stood
    fileCannotBeRead,   // `name`, `osError` when the system said why
    // A connection from `address` was closed at once; `othersRefused` were
    // refused since the last of these, without an event of their own.
    clientNotAllowed,
    acceptPaused, // out of descriptors: connections wait in the listen queue
    started,      // `port`
    stopped,
    // The port for paired clients.
    pairedStarted,     // `port`
    pairedFingerprint, // `name`: this server's certificate fingerprint
    pairingCode,       // `name`: the code as shown, each time pairing opens
    pairingClosed,     // its time is over, a client paired, or the operator closed it
    clientNotPaired,   // `name`: the client, refused
    pairingFailed,     // `name`: the client whose code was wrong
    pairingNotOpen,    // `name`: the client that tried while pairing was closed
    pairingTriesSpent, // `name`: the client whose address has no try left
    clientPaired,      // `name`: the client, now pinned
    pinNotSaved,       // `name`, and in `detail` why the pin could not be kept
};

struct SServerEvent {
    explicit SServerEvent(EServerEvent what) : kind(what) {}

    EServerEvent kind;
    // The client on the listener that tells the event (0: none). Each
    // listener numbers its own clients.
    int32_t userId = 0;
    // The client's IPv4 address in host order; 0 when the event has none.
    uint32_t address = 0;
    int reason = 0;
    int32_t port = 0;
    std::string name;
    std::string detail;
    int osError = 0;
    uint32_t othersRefused = 0;
};

class IFileServerObserver {
public:
    virtual ~IFileServerObserver() = default;
    // The shared list's items, top first: asked when the server starts and
    // when a client comes while no other is served.
    virtual std::vector<std::string> GetSharedFiles() const = 0;
    virtual void OnServerEvent(const SServerEvent& event) = 0;
    // The server's state changed (a client left, the server stopped).
    virtual void UpdateControls() = 0;
};
