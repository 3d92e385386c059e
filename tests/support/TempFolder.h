// A fresh folder for one test under the system's temporary folder ($TMPDIR,
// else /tmp), removed with everything in it; and an environment variable
// pointed elsewhere for one test. Every test that needs a folder of its own
// takes it here, so none writes to a fixed place that another run shares.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace qbxtest {

class CTempFolder {
public:
    // `tag` begins the folder's name, to tell whose a left-over folder was.
    explicit CTempFolder(std::string_view tag = "qbx-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        // Programs log and list names as the system resolves them: no link.
        m_path = std::filesystem::canonical(pattern);
    }
    ~CTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The folder's path as text, or that of `name` inside it.
    std::string Str(std::string_view name = {}) const {
        return name.empty() ? m_path.string() : (m_path / name).string();
    }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable while it lives (or only keeps it, for a
// test that sets it itself), then puts back what was there.
class CScopedEnv {
public:
    explicit CScopedEnv(const char* name) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
    }
    CScopedEnv(const char* name, const std::string& value) : CScopedEnv(name) {
        setenv(name, value.c_str(), 1);
    }
    ~CScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace qbxtest
