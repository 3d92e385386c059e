/*
 * Turns the outcomes that the engine and the set report into words for the user. Results and
 * disconnect reasons are mapped to string-table texts paired with box flags, while the failure
 * functions build sentences from a reason, a path and an error code. The functions share no state
 * and need no order of calls.
 */
#include "DownloadTexts.h"

#include <cstring>

#include "DisplayText.h"
#include "MessageBox.h"
#include "QBXClient.h"
#include "QBXClientTexts.h"
#include "platform/Errors.h"

namespace {

// Only the first "%s" is replaced, so a "%s" inside `arg` stays as it is; an empty `arg` just
// removes the placeholder.
SShownText Shown(uint32_t id, unsigned type, const std::string& arg = {}) {
    std::string text = LoadClientText(id);
    const auto at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, arg);
    return {id, type, std::move(text)};
}

} // namespace

SShownText FileResultText(const SFileResult& result) {
    switch (result.kind) {
    case EFileResult::arrived:
        return Shown(IDS_DOWNLOAD_SUCCEEDED, MB_OK);
    case EFileResult::cannotCreate:
    case EFileResult::notFetched:
        return Shown(IDS_CREATE_FILE_FAILED, MB_OK | MB_ICONERROR);
    case EFileResult::incomplete:
        return Shown(IDS_DOWNLOAD_INCOMPLETE, MB_OK | MB_ICONERROR);
    case EFileResult::damaged:
        return Shown(IDS_DOWNLOAD_DAMAGED, MB_OK | MB_ICONERROR);
    case EFileResult::refused:
        return Shown(IDS_FILE_REFUSED, MB_OK | MB_ICONERROR, result.serverReason);
    // These kinds leave the switch for the empty text, whose id 0 tells the caller to show no box
    // from here.
    case EFileResult::connectionLost:
    case EFileResult::writeFailed:
    case EFileResult::noAnswer:
        break;
    }
    return {};
}

SShownText DisconnectText(long reason) {
    switch (reason) {
    case CQBXClient::closedByClient:
        return Shown(IDS_DISCONNECTED, MB_OK | MB_ICONERROR);
    case CQBXClient::serverStopped:
        return Shown(IDS_SERVER_STOPPED, MB_OK | MB_ICONERROR);
    case CQBXClient::sendFailed:
        return Shown(IDS_SEND_FAILED, MB_OK | MB_ICONERROR);
    case CQBXClient::receiveFailed:
        return Shown(IDS_RECEIVE_FAILED, MB_OK | MB_ICONERROR);
    }
    return {};
}

std::string FailureWords(const SFailure& failure) {
    // Copied at once, because a later strerror call may overwrite its buffer; osError 0 means
    // there is no cause to append.
    const std::string cause = failure.osError != 0 ? std::strerror(failure.osError) : "";
    const auto slash = failure.path.find_last_of('/');
    // A file in a folder: named apart, so that a long folder cannot hide it.
    if (!failure.path.empty() && slash != std::string::npos &&
        failure.reason.rfind("cannot be ", 0) == 0) {
        // "/tmp/a.part" gives folder "/tmp" and name "a.part"; for "/a.part" the slash is at 0 and
        // substr would give an empty folder, hence "/".
        const std::string folder = slash == 0 ? "/" : failure.path.substr(0, slash);
        std::string words = EscapeControlBytes(failure.path.substr(slash + 1)) + " " +
                            failure.reason + " in " + EscapeControlBytes(folder);
        return cause.empty() ? words : words + ": " + cause;
    }
    return failure.Text();
}

std::string ConnectFailureWords(const std::string& host, uint32_t port, int error) {
    // Tested first, so a caller can pass 0 and gets an empty string.
    if (error == 0)
        return {};
    const std::string shown = EscapeControlBytes(host);
    // Without an address there was no port to try.
    if (error == qbx::errNoAddress)
        return shown + ": " + qbx::ErrorText(error);
    return shown + " port " + std::to_string(port) + ": " + qbx::ErrorText(error);
}

std::string NotFetchedWords(const std::string& name, const SFailure& failure) {
    return "'" + EscapeControlBytes(name) + "' is not fetched: " + failure.Text();
}
