/*
 * Writes log lines and box texts with a flush each, so a reader behind a pipe sees them
 * immediately.
 */
#include "TerminalServer.h"

#include <cstdio>

void CTerminalFileServer::AddActivity(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int CTerminalFileServer::MessageBox(const std::string& text, unsigned type) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Yes/no questions count as answered yes.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}
