// Plans downloads of arbitrary file lists. The input is the download folder
// on its first line and a server's entries on the lines after it. A finding
// is a sanitizer report, or a planned place that could leave the download
// folder, that names no file, that another entry has too, that passes the
// bounds an entry is checked against, or that is not the entry's own tail.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "DownloadPlan.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A part of a place: a name that stays in its folder.
bool IsPlainName(const std::string& part) {
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX)
        return false;
    for (char c : part)
        if (c == '\0' || IsSeparator(c))
            return false;
    return true;
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += char(data[i]);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines = Lines(data, size);
    const std::string root = lines.front().empty() ? "." : lines.front();
    const std::vector<std::string> entries(lines.begin() + 1, lines.end());

    const std::vector<PlannedFile> plan = PlanDownloads(entries, root);
    Check(plan.size() == entries.size());
    std::set<std::string> places;
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedFile& file = plan[i];
        Check(file.entry == entries[i]);
        if (!file.refusal.empty())
            continue;
        Check(IsPlainName(file.name));
        Check(file.folders.size() <= kMaxFolderDepth);
        for (const std::string& folder : file.folders)
            Check(IsPlainName(folder));
        const std::string place = file.Relative();
        Check(root.size() + 1 + place.size() < PATH_MAX);
        Check(places.insert(place).second);
        // The place is what the entry holds after its shared folder, parts
        // apart by either separator.
        Check(file.entry.size() >= place.size());
        const size_t tail = file.entry.size() - place.size();
        for (size_t at = 0; at < place.size(); ++at) {
            const char want = place[at];
            const char have = file.entry[tail + at];
            Check(want == '/' ? IsSeparator(have) : want == have);
        }
        Check(tail == 0 || IsSeparator(file.entry[tail - 1]) ||
              (tail == 2 && file.entry[1] == ':'));
    }
    return 0;
}
