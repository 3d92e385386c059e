// What a test process holds: open descriptors and resident memory, read from
// /proc, for checks that nothing leaked and that memory stayed bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qbxtest {

inline int OpenDescriptorCount() {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// Each open descriptor and what it leads to ("socket:[123]", a path, ...).
inline std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        out[std::stoi(it->path().filename().string())] =
            std::filesystem::read_symlink(it->path(), ignored).string();
    }
    return out;
}

namespace detail {
inline int64_t StatusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1));
    return -1;
}
} // namespace detail

inline int64_t ResidentBytes() {
    return detail::StatusKilobytes("VmRSS") * 1024;
}

// The peak since the last ResetPeakResident (or the process start).
inline int64_t PeakResidentBytes() {
    return detail::StatusKilobytes("VmHWM") * 1024;
}

// Starts a new peak at the present size; false where the kernel refuses.
inline bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

} // namespace qbxtest
