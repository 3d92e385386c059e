// A ZIP archive of stored (uncompressed) entries, made as it is read: each
// file's bytes are read once, straight into the caller's buffer, and its
// CRC-32 follows them in a data descriptor. The whole length is known before
// the first byte, from the names and sizes alone. Entries of 4 GiB and more,
// offsets past 4 GiB and more than 65,534 entries take the ZIP64 forms;
// names that are UTF-8 are marked so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct SZipEntry {
    std::string name; // inside the archive, '/' between folders
    std::string path; // the file to read
    uint64_t size = 0;
    int64_t mtime = 0; // seconds since the epoch
};

class CZipStream {
public:
    // Opens an entry's file for reading: a descriptor the stream then owns,
    // or -1 with the reason when the file cannot be served.
    using Opener = std::function<int(const SZipEntry& entry, std::string& reason)>;

    CZipStream(std::vector<SZipEntry> entries, Opener open);
    CZipStream(const CZipStream&) = delete;
    CZipStream& operator=(const CZipStream&) = delete;
    ~CZipStream();

    uint64_t Length() const { return m_length; }
    // The next bytes of the archive, up to `max`; 0 once it is whole. -1 when
    // an entry cannot be opened or ends before its size, so that the archive
    // cannot be finished: Failure() says which and why.
    ssize_t Read(uint8_t* out, size_t max);
    const std::string& FailedName() const { return m_failedName; }
    const std::string& FailureReason() const { return m_failureReason; }

private:
    struct SLayout {
        uint64_t offset = 0; // of the local header
        uint32_t crc = 0;
    };
    enum class Phase { header, data, tail, done, failed };

    std::string LocalHeader(size_t index) const;
    std::string Descriptor(size_t index) const;
    std::string CentralDirectoryAndEnd() const;
    ssize_t Fail(const std::string& reason);

    std::vector<SZipEntry> m_entries;
    std::vector<SLayout> m_layout;
    Opener m_open;
    uint64_t m_length = 0;
    uint64_t m_centralOffset = 0;

    Phase m_phase = Phase::header;
    size_t m_index = 0;
    std::string m_pending;
    size_t m_pendingDone = 0;
    int m_fd = -1;
    uint64_t m_read = 0; // of the current entry's file
    uint32_t m_crc = 0;
    std::string m_failedName;
    std::string m_failureReason;
};
