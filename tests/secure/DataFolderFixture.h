// A data folder of the test's own (XDG_DATA_HOME), where the program's
// identity and its pins are kept, put back as it was afterwards.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <string>

#include "TempFolder.h"

namespace securetest {

namespace fs = std::filesystem;

class DataFolderTest : public ::testing::Test {
protected:
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    qbxtest::CTempFolder m_folder{"qbx-identity"};
    const std::string m_root = m_folder.Str();
    qbxtest::CScopedEnv m_data{"XDG_DATA_HOME", m_root + "/data"};
};

} // namespace securetest
