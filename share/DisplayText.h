// Names that come from the network, made fit to show on one line.
#pragma once

#include <string>
#include <string_view>

// `text` with every control byte written as an escape (\n, \r, \t, \x1b, \x7f),
// the controls of the 0x80 to 0x9F range and bytes that are no valid UTF-8 as
// \xNN each, and a backslash as \\, so that the shown text is one line, moves
// no cursor and tells an escape from the bytes it stands for. Valid UTF-8
// stays as it is.
std::string EscapeControlBytes(std::string_view text);

// A name that a peer sent, for one line of a log: escaped as above, and cut
// after its first kShownNameBytes bytes, with its length told, so that no
// peer can make a line (or a log) as long as it likes.
inline constexpr size_t kShownNameBytes = 1000;
std::string ShownName(std::string_view name);
