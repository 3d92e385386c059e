// The words every download front end shows for what the engine and the set
// tell: the client's string-table texts, which stay the main text of a box
// (or a line) word for word, and the facts we add beside them (the file,
// its folder, the system's reason), which go in a box's informative text
// and on a line of their own on a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "DownloadObserver.h"

// A text of the string table with the kind of box that shows it; id 0 for
// none (the end was told otherwise, by the disconnect's text).
struct SShownText {
    uint32_t id = 0;
    unsigned type = 0;
    std::string text;
};

// The box for the end of a file downloaded alone.
SShownText FileResultText(const SFileResult& result);
// The box for the end of a connection; none for removedByServer.
SShownText DisconnectText(long reason);

// A failure of this side, for the user: "report.txt.part cannot be created
// in /home/ann/Downloads: Permission denied".
std::string FailureWords(const SFailure& failure);
// Why a connection could not be opened: "192.168.1.20 port 4000: Connection
// refused", or, for a name without an address, "nosuch.example: no address
// was found for that name"; empty without an error code.
std::string ConnectFailureWords(const std::string& host, uint32_t port, int error);
// One file of several that is not asked for: "'a/../x' is not fetched: it
// holds '..'".
std::string NotFetchedWords(const std::string& name, const SFailure& failure);
