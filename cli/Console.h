// What qbxshare prints and where. Results (a list, the servers found, the
// pins) go to standard output whatever the verbosity; news (the log of
// serve, a download's end) to standard output unless -q; errors to standard
// error, every line of them beginning "qbxshare: "; notes of -v to standard
// error, in the same form.
#pragma once

#include <cstdio>
#include <string_view>

enum class EVerbosity { quiet, normal, verbose };

void SetVerbosity(EVerbosity verbosity);
EVerbosity Verbosity();

// `text` and a line end, as it is: a result.
void PrintResult(std::string_view text);
// A line of news; nothing with -q.
void PrintNews(std::string_view text);
// An error: each of its lines after "qbxshare: ", the blank lines between
// the paragraphs of a window's text left out.
void PrintError(std::string_view text);
// A note; only with -v.
void PrintNote(std::string_view text);
