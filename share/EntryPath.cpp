#include "EntryPath.h"

std::string FinalComponent(const std::string& entry) {
    const auto at = entry.find_last_of("\\/");
    if (at != std::string::npos)
        return entry.substr(at + 1);
    return StartsWithDrive(entry) ? entry.substr(2) : entry;
}

CResult<std::string> TargetName(const std::string& entry) {
    std::string final = FinalComponent(entry);
    // No separator is left in it, so only these could leave the folder or
    // name no file at all.
    if (final.empty() || final == "." || final == ".." || final.find('\0') != std::string::npos)
        return CStatus::Fail("it names no file");
    return final;
}
