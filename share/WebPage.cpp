/*
 * Writes the whole HTML page of a share into one string, along with the size text and path
 * encoding that its links need. RenderWebPage walks the tree's files once and keeps a stack of
 * open folders, from which it derives where list elements begin and end. Names pass through Escape
 * before they enter the markup, and through EncodePath first when they are part of a link. The
 * links begin with f/ for a file and z/ for a folder's ZIP, the two prefixes that
 * CWebShare::Answer looks for.
 */
#include "WebPage.h"

#include <cstdio>
#include <vector>

namespace {

// Works for element text and for attribute values, as both kinds of quote are replaced. Each input
// character is looked at once, so the & of a replacement is not escaped again.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

constexpr const char* kStyle = R"(
:root{color-scheme:light dark;--line:#8884}
body{font:16px/1.5 system-ui,sans-serif;margin:0 auto;max-width:60em;padding:0 1em 2em}
header{position:sticky;top:0;background:Canvas;padding:.6em 0;border-bottom:1px solid var(--line)}
h1{font-size:1.3em;margin:.2em 0}
#filter{width:100%;box-sizing:border-box;font:inherit;padding:.4em;margin-top:.4em}
ul{list-style:none;margin:0;padding-left:1.1em}
main>ul{padding-left:0}
li{border-bottom:1px solid var(--line)}
.row{display:flex;gap:.6em;align-items:baseline;padding:.45em 0}
.row>a:first-child,.row>.name{flex:1;overflow-wrap:anywhere}
.size{color:GrayText;white-space:nowrap;font-variant-numeric:tabular-nums}
summary{cursor:pointer}
summary .row{display:inline-flex;width:calc(100% - 1.5em)}
.name{font-weight:600}
a.zip{white-space:nowrap}
a{color:LinkText}
)";

// Filters by name and sums the sizes of what is shown; the page works
// without it.
constexpr const char* kScript = R"(
(function(){
var f=document.getElementById('filter'),s=document.getElementById('shown');
var files=[].slice.call(document.querySelectorAll('li.file'));
var dirs=[].slice.call(document.querySelectorAll('li.dir')).reverse();
function size(b){var u=['B','KiB','MiB','GiB','TiB'],i=0;while(b>=1024&&i<4){b/=1024;i++}
return (i?b.toFixed(b<10?1:0):b)+' '+u[i]}
f.hidden=false;
f.addEventListener('input',function(){
var q=f.value.toLowerCase(),n=0,t=0;
files.forEach(function(li){var ok=li.dataset.name.toLowerCase().indexOf(q)>=0;li.hidden=!ok;
if(ok){n++;t+=+li.dataset.bytes}});
dirs.forEach(function(li){li.hidden=!li.querySelector('li.file:not([hidden])')});
s.textContent=q?n+' of '+files.length+' files shown, '+size(t):'';
});
})();
)";

} // namespace

// Divides by 1024 until the value is below it or the last unit is reached: 1536 gives "1.5 KiB",
// 10240 gives "10 KiB". Plain bytes are printed from the integer. kScript's size() follows the
// same steps, so a change here belongs there too.
std::string SizeText(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string EncodePath(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Unsigned, because a negative char would make b >> 4 a negative index. The é of UTF-8,
        // bytes C3 A9, becomes %C3%A9.
        const auto b = uint8_t(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~' || b == '/') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

std::string RenderWebPage(const CWebTree& tree, const std::string& serverName) {
    const auto& files = tree.Files();
    uint64_t total = 0;
    for (const SWebFile& file : files)
        total += file.size;

    std::string page;
    // An estimate that saves reallocations; a longer page still grows as needed.
    page.reserve(1024 + files.size() * 200);
    page += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
            "<meta name=\"referrer\" content=\"no-referrer\"><title>";
    page += Escape(serverName);
    page += "</title><style>";
    page += kStyle;
    page += "</style></head><body><header><h1>";
    page += Escape(serverName);
    page += "</h1><div class=\"row\"><span class=\"name\">" + std::to_string(files.size()) +
            (files.size() == 1 ? " file, " : " files, ") + SizeText(total) + "</span>";
    // z/ with no folder name stands for the whole share. Without files Answer would reply 404 to
    // it, so the link is left out.
    if (!files.empty())
        page += "<a class=\"zip\" href=\"z/\" download>Download all as a ZIP</a>";
    page += "</div><input id=\"filter\" type=\"search\" placeholder=\"Filter by name\" "
            "aria-label=\"Filter by name\" hidden><div id=\"shown\" class=\"size\"></div>"
            "</header><main><ul>\n";

    // Folder sizes first: a folder's summary comes before its files.
    std::vector<std::string> open; // the folders open around the current file
    // Counts the files at every depth below the folder, so a file adds to the size of each folder
    // above it.
    const auto folderSize = [&tree](const std::string& folder) {
        uint64_t bytes = 0;
        const auto below = tree.FilesUnder(folder);
        for (const SWebFile& file : below)
            bytes += file.size;
        return std::make_pair(below.size(), bytes);
    };
    for (const SWebFile& file : files) {
        // Relies on the files of one folder standing together in the list: a folder that came up
        // again later would be opened a second time. After a/b/1.txt, the file a/c.txt closes a/b
        // and keeps a. The '/' in the comparison keeps ab/x.txt from counting as below a.
        const std::string_view name = file.name;
        // Close the folders that this file is not below.
        while (!open.empty() && (name.size() <= open.back().size() ||
                                 name.compare(0, open.back().size() + 1, open.back() + '/') != 0)) {
            page += "</ul></details></li>\n";
            open.pop_back();
        }
        // Open the folders between the last open one and the file.
        size_t from = open.empty() ? 0 : open.back().size() + 1;
        // For a/b/c.txt with nothing open, this opens a, then a/b, and stops at the file's own
        // name. With a already open, the search starts behind "a/" and opens a/b alone.
        for (size_t slash = name.find('/', from); slash != std::string_view::npos;
             slash = name.find('/', from)) {
            const std::string folder(name.substr(0, slash));
            const auto [count, bytes] = folderSize(folder);
            page += "<li class=\"dir\"><details open><summary><span class=\"row\"><span "
                    "class=\"name\">";
            page += Escape(LastPart(folder));
            page += "/</span><span class=\"size\" title=\"" + std::to_string(count) +
                    (count == 1 ? " file" : " files") + "\">" + SizeText(bytes) +
                    "</span><a class=\"zip\" href=\"z/" + Escape(EncodePath(folder)) +
                    "\" download>ZIP</a></span></summary><ul>\n";
            open.push_back(folder);
            from = slash + 1;
        }
        // data-name holds the whole path, so the filter also finds files by their folder's name.
        // data-bytes is the exact number, which the script can add up where the rounded text could
        // not be.
        page += "<li class=\"file\" data-name=\"" + Escape(name) + "\" data-bytes=\"" +
                std::to_string(file.size) + "\"><span class=\"row\"><a href=\"f/" +
                Escape(EncodePath(name)) + "\" download>" + Escape(LastPart(name)) +
                "</a><span class=\"size\">" + SizeText(file.size) + "</span></span></li>\n";
    }
    // The last file leaves its folders open, as no later file comes to close them.
    while (!open.empty()) {
        page += "</ul></details></li>\n";
        open.pop_back();
    }
    page += "</ul></main><script>";
    page += kScript;
    page += "</script></body></html>\n";
    return page;
}
