// The words of every file server event, as both front ends show them: each
// line and each departure box exactly.
#include <gtest/gtest.h>

#include "MessageBox.h"
#include "QBXServer.h"
#include "ServerEventText.h"

namespace {

// Fills in only the name, which serves as the one text slot for several kinds: a file path, an
// address already in text form, a fingerprint or a pairing code. Left out, it stays empty, as for
// events whose line has no variable part.
SServerEvent Event(EServerEvent kind, std::string name = {}) {
    SServerEvent event(kind);
    event.name = std::move(name);
    return event;
}

// For the two kinds whose line ends in a port number; the port is given as a number and
// ActivityLine turns it into text.
SServerEvent OnPort(EServerEvent kind, int32_t port) {
    SServerEvent event(kind);
    event.port = port;
    return event;
}

// The address is a number with its first octet in the highest byte: 0xC0A80114 is C0.A8.01.14,
// shown as 192.168.1.20. With `others` at 0 the line ends after its sentence; with 4 it gains "(4
// more refused before it)".
SServerEvent Refused(uint32_t address, uint32_t others) {
    SServerEvent event(EServerEvent::clientNotAllowed);
    event.address = address;
    event.othersRefused = others;
    return event;
}

TEST(ServerEventText, EachEventHasItsLine) {
    struct Case {
        const char* label;
        SServerEvent event;
        std::string line;
    };
    // 64 hex digits without spaces, as the event carries them; the expected line shows them as
    // sixteen groups of four.
    const std::string fingerprint =
        "28e1ec54ad4dcdd75c81a77c8b67d87c0efaf04e475b6393a44c18e49cf3d193";
    // Built apart from the table because it needs both a name and a detail. Its line is the detail
    // alone, so the address in the name must not show up in it.
    SServerEvent unsaved = Event(EServerEvent::pinNotSaved, "10.0.0.7");
    unsaved.detail = "cannot write /home/ann/.local/share/qbxshare/qbxshare.pins";
    // Lines are compared whole, so a change of wording in ActivityLine needs the same change here.
    // The name holding a real line break must come out as a backslash and an n, keeping the event
    // on one line, while its %d stays as typed. An empty name leaves two spaces in a row.
    const Case cases[] = {
        {"connected", Event(EServerEvent::clientConnected), "The client is connected."},
        {"disconnected", Event(EServerEvent::clientDisconnected), "The client is disconnected."},
        {"upload started", Event(EServerEvent::uploadStarted, "/srv/a b.txt"),
         "The upload of the file /srv/a b.txt is started."},
        {"a name with a line break and a format mark",
         Event(EServerEvent::uploadStarted, "/srv/%d\nx"),
         "The upload of the file /srv/%d\\nx is started."},
        {"upload completed", Event(EServerEvent::uploadCompleted, "/srv/a"),
         "The upload is completed."},
        {"not shared", Event(EServerEvent::fileNotShared, "/etc/hostname"),
         "The file /etc/hostname is not shared."},
        {"not shared, no name", Event(EServerEvent::fileNotShared), "The file  is not shared."},
        {"cannot be opened", Event(EServerEvent::fileCannotBeOpened, "/srv/a"),
         "The file /srv/a cannot be opened."},
        {"replaced", Event(EServerEvent::fileReplaced, "/srv/a"),
         "The file /srv/a is not the one that was shared: it was replaced or linked since."},
        {"cannot be read", Event(EServerEvent::fileCannotBeRead, "/srv/a"),
         "The file /srv/a cannot be read."},
        {"not allowed", Refused(0xC0A80114, 0),
         "A connection from 192.168.1.20 is refused: the address is not among the allowed "
         "clients."},
        {"not allowed, with others before it", Refused(0x0A000007, 4),
         "A connection from 10.0.0.7 is refused: the address is not among the allowed clients. "
         "(4 more refused before it)"},
        {"accept paused", Event(EServerEvent::acceptPaused),
         "Out of file descriptors: new connections wait."},
        {"started", OnPort(EServerEvent::started, 6000), "The server is started at port 6000."},
        {"stopped", Event(EServerEvent::stopped), "The server is stopped."},
        {"paired port started", OnPort(EServerEvent::pairedStarted, 6001),
         "Paired clients are accepted at port 6001."},
        {"fingerprint", Event(EServerEvent::pairedFingerprint, fingerprint),
         "This server's fingerprint: 28e1 ec54 ad4d cdd7 5c81 a77c 8b67 d87c 0efa f04e 475b 6393 "
         "a44c 18e4 9cf3 d193"},
        {"pairing code", Event(EServerEvent::pairingCode, "482 193"), "Pairing code: 482 193"},
        {"not paired", Event(EServerEvent::clientNotPaired, "10.0.0.7"),
         "A connection from 10.0.0.7 is refused: the client is not paired."},
        {"pairing failed", Event(EServerEvent::pairingFailed, "10.0.0.7"),
         "Pairing failed: the code is wrong or no longer valid."},
        {"pairing closed", Event(EServerEvent::pairingClosed), "Pairing is closed."},
        {"pairing not open", Event(EServerEvent::pairingNotOpen, "10.0.0.7"),
         "A pairing from 10.0.0.7 is refused: pairing is not open."},
        {"tries spent", Event(EServerEvent::pairingTriesSpent, "10.0.0.7"),
         "A pairing from 10.0.0.7 is refused: that address has used its tries of this opening."},
        {"paired", Event(EServerEvent::clientPaired, "10.0.0.7"),
         "Paired with the client at 10.0.0.7."},
        {"pin not saved", unsaved, "cannot write /home/ann/.local/share/qbxshare/qbxshare.pins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ActivityLine(c.event), c.line);
    }
}

// DepartureBox signals "no box" by a null text, and CRecordingFileServer relies on that same null
// to record no box for a departure.
TEST(ServerEventText, EachDepartureReasonHasItsBoxAndNoOtherHasOne) {
    struct Case {
        int reason;
        const char* text; // null: no box
    };
    // The last two rows use plain numbers that must stay different from the three named reasons,
    // since they check that other values give no box.
    const Case cases[] = {
        {CQBXServer::userClosed, "The client has disconnected from the server."},
        {CQBXServer::sendError, "An error occurred while sending message to from the client. "
                                "The server closed the connection."},
        {CQBXServer::receiveError, "An error occurred while receiving message from the client. "
                                   "The server closed the connection."},
        {0, nullptr},
        {4, nullptr},
    };
    for (const Case& c : cases) {
        // These rows have no label, so the reason itself tells which one failed.
        SCOPED_TRACE(c.reason);
        const SServerBox box = DepartureBox(c.reason);
        // With no box expected, only the null text is checked; the type is left open, and the row
        // ends before the comparisons that need a text.
        if (!c.text) {
            EXPECT_EQ(box.text, nullptr);
            continue;
        }
        // A missing box ends the whole test here, so the remaining rows are not run, unlike a
        // wrong text or type, which is reported and passed over.
        ASSERT_NE(box.text, nullptr);
        EXPECT_STREQ(box.text, c.text);
        // One type is expected for all three reasons, even when the client simply disconnected: an
        // OK button with the error icon.
        EXPECT_EQ(box.type, unsigned(MB_OK | MB_ICONERROR));
    }
}

} // namespace
