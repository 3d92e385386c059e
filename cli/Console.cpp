/*
 * Writes results and news to standard output, and errors and notes line by line to standard error,
 * with one process-wide verbosity deciding whether news and notes appear.
 */
#include "Console.h"

namespace {

EVerbosity g_verbosity = EVerbosity::normal;

void Write(FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void WritePrefixed(std::string_view text) {
    // For "a\n\nb" this prints two prefixed lines, as the empty piece between the breaks is
    // skipped.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty()) {
            std::fputs("qbxshare: ", stderr);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
        }
        // After the last piece end is the text's size, so start passes it and the loop stops.
        start = end + 1;
    }
    std::fflush(stderr);
}

} // namespace

void SetVerbosity(EVerbosity verbosity) {
    g_verbosity = verbosity;
}

EVerbosity Verbosity() {
    return g_verbosity;
}

void PrintResult(std::string_view text) {
    Write(stdout, text);
}

void PrintNews(std::string_view text) {
    if (g_verbosity != EVerbosity::quiet)
        Write(stdout, text);
}

void PrintError(std::string_view text) {
    WritePrefixed(text);
}

void PrintNote(std::string_view text) {
    if (g_verbosity == EVerbosity::verbose)
        WritePrefixed(text);
}
