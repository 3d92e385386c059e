// The browser port's one page: the shared files as a tree of folders with
// their sizes, a link per file and a ZIP link per folder, in plain HTML and
// CSS. A little script filters the tree and sums what is shown; nothing needs
// it to download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "WebTree.h"

// The page, with links relative to its own address (…/t/TOKEN/).
std::string RenderWebPage(const CWebTree& tree, const std::string& serverName);

// "1.5 MiB": sizes as the page and the log show them.
std::string SizeText(uint64_t bytes);
// Every byte but letters, digits, "-._~" and '/' as %XX.
std::string EncodePath(std::string_view path);
