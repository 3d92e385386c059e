/*
 * Puts the server's events into words: one activity line for each event, and for a client's
 * departure the text and kind of a message box. Both functions work from their argument alone and
 * keep no state, so the front end decides when and where to show the result. File names pass
 * through ShownName on their way into a line.
 */
#include "ServerEventText.h"

#include "DisplayText.h"
#include "Identity.h"
#include "MessageBox.h"
#include "QBXServer.h"
#include "QBXServerTexts.h"
#include "SecurePeers.h"
#include "platform/AddressText.h"
#include "platform/Assert.h"

namespace {
// A name that a client sent may hold any byte.
std::string FileLine(const char* pattern, const std::string& name) {
    return FormatText(pattern, ShownName(name));
}
} // namespace

// The switch has no default, so a compiler can warn when a new event kind lacks its line. A value
// outside the enum reaches the assertion below it.
std::string ActivityLine(const SServerEvent& event) {
    switch (event.kind) {
    case EServerEvent::clientConnected:
        return kTextClientConnected;
    case EServerEvent::clientDisconnected:
        return kTextClientDisconnected;
    case EServerEvent::uploadStarted:
        return FileLine(kTextUploadStarted, event.name);
    case EServerEvent::uploadCompleted:
        return kTextUploadCompleted;
    case EServerEvent::fileNotShared:
        return FileLine(kTextFileNotShared, event.name);
    case EServerEvent::fileCannotBeOpened:
        return FileLine(kTextFileCannotBeOpened, event.name);
    case EServerEvent::fileReplaced:
        return FileLine(kTextFileReplaced, event.name);
    case EServerEvent::fileCannotBeRead:
        return FileLine(kTextFileCannotBeRead, event.name);
    case EServerEvent::clientNotAllowed: {
        std::string line = FormatText(kTextClientNotAllowed, qbx::AddressText(event.address));
        // The count joins the same line and is left out at zero: with othersRefused at 3, the
        // address is followed by the text for 3 others.
        if (event.othersRefused > 0)
            line += FormatText(kTextOthersRefused, std::to_string(event.othersRefused));
        return line;
    }
    case EServerEvent::acceptPaused:
        return kTextAcceptPaused;
    case EServerEvent::started:
        return FormatText(kTextServerStarted, int(event.port));
    case EServerEvent::stopped:
        return kTextServerStopped;
    case EServerEvent::pairedStarted:
        return FormatText(kTextSecureStarted, int(event.port));
    case EServerEvent::pairedFingerprint:
        return kTextFingerprint + secure::FingerprintForDisplay(event.name);
    case EServerEvent::pairingCode:
        return kTextPairingCode + event.name;
    case EServerEvent::clientNotPaired:
        return FormatText(kTextUnpairedRefused, event.name);
    case EServerEvent::pairingClosed:
        return kTextPairingClosed;
    case EServerEvent::pairingFailed:
        return kTextPairingFailed;
    case EServerEvent::pairingNotOpen:
        return FormatText(kTextPairingRefused, event.name);
    case EServerEvent::pairingTriesSpent:
        return FormatText(kTextTriesSpent, event.name);
    case EServerEvent::clientPaired:
        return FormatText(kTextClientPaired, event.name);
    case EServerEvent::pinNotSaved:
        // The reason is the whole line here; the gate put the error from saving the pin into
        // detail, and the client's name is not shown.
        return event.detail;
    }
    QBX_ASSERT(false, "every event has its line");
    return {};
}

SServerBox DepartureBox(int reason) {
    const unsigned type = MB_OK | MB_ICONERROR;
    switch (reason) {
    case CQBXServer::userClosed:
        return {kTextClientClosed, type};
    case CQBXServer::sendError:
        return {kTextSendError, type};
    case CQBXServer::receiveError:
        return {kTextReceiveError, type};
    }
    // Any other reason gives a box with null text, which tells the front end to show none.
    return {};
}
