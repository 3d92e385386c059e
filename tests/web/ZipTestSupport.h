// What the ZIP tests share: a shell command's output, and a fixture that
// makes archives in a folder of its own.
#pragma once

#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ZipStream.h"

namespace ziptest {

// Gives the ZIP tests a way from bytes to an archive and on to a shell command. A test writes its
// files, builds a CZipStream over them with the plain opener, lets Make drain it into out.zip, and
// passes the quoted path to Shell. The status handed back is the raw one of pclose, 0 for success,
// or -1 when no pipe could be opened.
inline std::string Shell(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = pipe ? pclose(pipe) : -1;
    return out;
}

inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ZipStreamTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_dir.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static CZipStream::Opener OpenPlain() {
        return [](const SZipEntry& entry, std::string& reason) {
            const int fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                reason = "cannot open";
            return fd;
        };
    }

    // Reads the whole archive in blocks of `block` bytes into a file.
    std::string Make(CZipStream& zip, size_t block = 65536) {
        // The name is fixed, so each call replaces the archive of the call before in the same
        // test.
        const std::string path = m_dir.filePath("out.zip").toStdString();
        std::ofstream out(path, std::ios::binary);
        std::vector<uint8_t> buffer(block);
        uint64_t total = 0;
        // Both the end (0) and a failure (-1) stop the loop; a stream that failed early then shows
        // as a total below Length.
        for (ssize_t n; (n = zip.Read(buffer.data(), buffer.size())) > 0; total += uint64_t(n))
            out.write(reinterpret_cast<const char*>(buffer.data()), n);
        EXPECT_EQ(total, zip.Length()) << "the length told in advance";
        return path;
    }

    QTemporaryDir m_dir;
};

} // namespace ziptest
