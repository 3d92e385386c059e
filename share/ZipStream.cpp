/*
 * Makes a ZIP archive of stored, uncompressed files as a stream, without going back over what was
 * given out. The constructor works out the offsets and the total length from names and sizes
 * alone, before a file is opened. Read then gives local header, data and descriptor for each entry
 * in turn, and the central directory last. The CRC is gathered while the data passes and kept in
 * m_layout for the descriptor and the directory. The size helpers must agree to the byte with the
 * functions that write, or the offsets and the length turn false.
 */
#include "ZipStream.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>
#include <zlib.h>

#include "platform/Assert.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMaxEntries16 = 0xFFFF;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionDescriptor = 20;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr size_t kLocalHeader = 30;
constexpr size_t kCentralHeader = 46;
constexpr size_t kEnd = 22;
constexpr size_t kZip64End = 56;
constexpr size_t kZip64Locator = 20;
// The extended time stamp: the modification time in UTC, which unzip
// restores exactly (the DOS fields hold local time in 2-second steps).
constexpr size_t kTimeExtra = 9;

// In a 32-bit field 0xFFFFFFFF is itself the mark for "see the ZIP64 field", so a size equal to it
// needs ZIP64 already.
bool IsZip64(const SZipEntry& entry) {
    return entry.size >= kMax32;
}

// The ZIP64 field takes 20 bytes: 4 for its id and length, then two sizes of 8.
size_t LocalExtra(const SZipEntry& entry) {
    return kTimeExtra + (IsZip64(entry) ? 20 : 0);
}

// Only values too large for their 32-bit fields count: a small file at an offset of 5 GiB needs 4
// + 8 = 12 bytes, a file of 5 GiB at that offset 4 + 24 = 28.
size_t CentralZip64Extra(const SZipEntry& entry, uint64_t offset) {
    const size_t fields = (IsZip64(entry) ? 2 : 0) + (offset >= kMax32 ? 1 : 0);
    return fields == 0 ? 0 : 4 + 8 * fields;
}

size_t DescriptorSize(const SZipEntry& entry) {
    return IsZip64(entry) ? 24 : 16;
}

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const size_t more = c < 0x80             ? 0
                            : (c & 0xE0) == 0xC0 ? 1
                            : (c & 0xF0) == 0xE0 ? 2
                            : (c & 0xF8) == 0xF0 ? 3
                                                 : 4;
        // 4 marks a byte that cannot begin a character. The second test finds a character cut off
        // by the end: a lead byte that wants 2 more fails when only 2 bytes are left, itself
        // included.
        if (more == 4 || text.size() - i <= more)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// Low byte first, whatever the byte order of the host; bits above the lowest 16 are dropped.
void Put16(std::string& out, uint64_t value) {
    out.push_back(char(value & 0xFF));
    out.push_back(char((value >> 8) & 0xFF));
}
void Put32(std::string& out, uint64_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, (value >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t value) {
    Put32(out, value & kMax32);
    Put32(out, value >> 32);
}

// DOS date and time in local time, as unzip reads them.
void PutDosTime(std::string& out, int64_t mtime) {
    std::tm local{};
    const time_t t = time_t(mtime);
    // tm_year counts from 1900 and the DOS year from 1980, so an earlier time cannot be held and
    // becomes the first day that can.
    if (!localtime_r(&t, &local) || local.tm_year < 80) {
        Put16(out, 0);
        Put16(out, (1 << 5) | 1); // 1980-01-01
        return;
    }
    // 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079.
    Put16(out, (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    Put16(out, ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

void PutTimeExtra(std::string& out, int64_t mtime) {
    Put16(out, 0x5455);
    Put16(out, 5);
    out.push_back(1); // the modification time follows
    Put32(out, uint64_t(std::clamp<int64_t>(mtime, 0, int64_t(kMax32))));
}

uint16_t Flags(const SZipEntry& entry) {
    return kFlagDescriptor | (IsUtf8(entry.name) ? kFlagUtf8 : 0);
}

} // namespace

// m_entries must be declared before m_layout in the class, as its size is read here. One file
// a.txt of 10 bytes takes 30 + 5 + 9 + 10 + 16 = 70 bytes, its directory entry 46 + 5 + 9 = 60 and
// the end 22, so m_length is 152.
CZipStream::CZipStream(std::vector<SZipEntry> entries, Opener open)
    : m_entries(std::move(entries)), m_layout(m_entries.size()), m_open(std::move(open)) {
    uint64_t at = 0;
    uint64_t central = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const SZipEntry& entry = m_entries[i];
        m_layout[i].offset = at;
        at += kLocalHeader + entry.name.size() + LocalExtra(entry) + entry.size +
              DescriptorSize(entry);
        central += kCentralHeader + entry.name.size() + kTimeExtra +
                   CentralZip64Extra(entry, m_layout[i].offset);
    }
    m_centralOffset = at;
    // The same test stands in CentralDirectoryAndEnd; change both together, or m_length no longer
    // matches what Read gives.
    const bool zip64 = m_entries.size() >= kMaxEntries16 || central >= kMax32 || at >= kMax32;
    m_length = at + central + (zip64 ? kZip64End + kZip64Locator : 0) + kEnd;
}

CZipStream::~CZipStream() {
    if (m_fd >= 0)
        close(m_fd);
}

std::string CZipStream::LocalHeader(size_t index) const {
    const SZipEntry& entry = m_entries[index];
    std::string out;
    out.reserve(kLocalHeader + entry.name.size() + LocalExtra(entry));
    Put32(out, 0x04034b50);
    Put16(out, IsZip64(entry) ? kVersionZip64 : kVersionDescriptor);
    Put16(out, Flags(entry));
    Put16(out, 0); // stored
    PutDosTime(out, entry.mtime);
    // The CRC and the sizes follow the data, in the descriptor.
    Put32(out, 0);
    // For a ZIP64 entry the mark sends the reader to the extra field below, whose zeros stand
    // until the descriptor brings the real sizes.
    Put32(out, IsZip64(entry) ? kMax32 : 0);
    Put32(out, IsZip64(entry) ? kMax32 : 0);
    Put16(out, entry.name.size());
    Put16(out, LocalExtra(entry));
    out += entry.name;
    PutTimeExtra(out, entry.mtime);
    if (IsZip64(entry)) {
        Put16(out, 0x0001);
        Put16(out, 16);
        Put64(out, 0);
        Put64(out, 0);
    }
    return out;
}

// The CRC must be in m_layout before this is called. The size is written twice because stored data
// is as long packed as unpacked.
std::string CZipStream::Descriptor(size_t index) const {
    const SZipEntry& entry = m_entries[index];
    std::string out;
    Put32(out, 0x08074b50);
    Put32(out, m_layout[index].crc);
    if (IsZip64(entry)) {
        Put64(out, entry.size);
        Put64(out, entry.size);
    } else {
        Put32(out, entry.size);
        Put32(out, entry.size);
    }
    return out;
}

// Needs the CRC of every entry, so Read calls it only after the last descriptor has been made.
std::string CZipStream::CentralDirectoryAndEnd() const {
    std::string out;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const SZipEntry& entry = m_entries[i];
        const uint64_t offset = m_layout[i].offset;
        const size_t zip64Extra = CentralZip64Extra(entry, offset);
        Put32(out, 0x02014b50);
        Put16(out, kMadeByUnix | kVersionZip64);
        Put16(out, zip64Extra > 0 ? kVersionZip64 : kVersionDescriptor);
        Put16(out, Flags(entry));
        Put16(out, 0);
        PutDosTime(out, entry.mtime);
        Put32(out, m_layout[i].crc);
        Put32(out, std::min(entry.size, kMax32));
        Put32(out, std::min(entry.size, kMax32));
        Put16(out, entry.name.size());
        Put16(out, kTimeExtra + zip64Extra);
        Put16(out, 0); // comment
        Put16(out, 0); // disk
        Put16(out, 0); // internal attributes
        // The upper half holds the Unix mode, a regular file with 0644, which readers take as such
        // because of kMadeByUnix.
        Put32(out, uint64_t(0100644) << 16);
        Put32(out, std::min(offset, kMax32));
        out += entry.name;
        PutTimeExtra(out, entry.mtime);
        if (zip64Extra > 0) {
            Put16(out, 0x0001);
            // The length leaves out the 4 bytes of id and length. The values below must keep their
            // order, each present only if its 32-bit field holds the mark.
            Put16(out, zip64Extra - 4);
            if (IsZip64(entry)) {
                Put64(out, entry.size);
                Put64(out, entry.size);
            }
            if (offset >= kMax32)
                Put64(out, offset);
        }
    }
    const uint64_t centralSize = out.size();
    const uint64_t count = m_entries.size();
    const bool zip64 = count >= kMaxEntries16 || centralSize >= kMax32 || m_centralOffset >= kMax32;
    if (zip64) {
        const uint64_t zip64EndOffset = m_centralOffset + centralSize;
        Put32(out, 0x06064b50);
        // The record's size does not count its signature and this field itself, 4 + 8 bytes, so 44
        // is written.
        Put64(out, kZip64End - 12);
        Put16(out, kMadeByUnix | kVersionZip64);
        Put16(out, kVersionZip64);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, count);
        Put64(out, count);
        Put64(out, centralSize);
        Put64(out, m_centralOffset);
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, zip64EndOffset);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // 70000 entries show as 65535 here, and the true count stands in the ZIP64 record above.
    Put16(out, std::min(count, kMaxEntries16));
    Put16(out, std::min(count, kMaxEntries16));
    Put32(out, std::min(centralSize, kMax32));
    Put32(out, std::min(m_centralOffset, kMax32));
    Put16(out, 0);
    return out;
}

// m_index must still be at the entry that failed, as its name is kept for the caller. The phase
// stays failed, so later reads that ask for bytes get -1 too.
ssize_t CZipStream::Fail(const std::string& reason) {
    m_failedName = m_entries[m_index].name;
    m_failureReason = reason;
    m_phase = Phase::failed;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    return -1;
}

// Fills `out` up to `max`, going through as many phases as fit; a shorter count comes only at the
// end of the archive, and 0 after it. A failure gives -1 even if this call has already put bytes
// into `out`.
ssize_t CZipStream::Read(uint8_t* out, size_t max) {
    size_t done = 0;
    while (done < max) {
        // What was made in memory goes out whole before the phase moves on, over several calls if
        // `max` is small.
        if (m_pendingDone < m_pending.size()) {
            const size_t n = std::min(max - done, m_pending.size() - m_pendingDone);
            std::copy_n(m_pending.data() + m_pendingDone, n, out + done);
            m_pendingDone += n;
            done += n;
            continue;
        }
        m_pending.clear();
        m_pendingDone = 0;
        switch (m_phase) {
        case Phase::header: {
            if (m_index == m_entries.size()) {
                m_pending = CentralDirectoryAndEnd();
                m_phase = Phase::tail;
                break;
            }
            std::string reason;
            // The stream owns the descriptor from here: it is closed after the last byte, in Fail
            // or in the destructor, so one file at most is open at a time.
            m_fd = m_open(m_entries[m_index], reason);
            if (m_fd < 0)
                return Fail(reason);
            m_read = 0;
            m_crc = uint32_t(crc32(0, nullptr, 0));
            m_pending = LocalHeader(m_index);
            m_phase = Phase::data;
            break;
        }
        case Phase::data: {
            const SZipEntry& entry = m_entries[m_index];
            // An empty file comes here at once and gets its descriptor without a read.
            if (m_read == entry.size) {
                close(m_fd);
                m_fd = -1;
                // Stored first, since Descriptor reads it from m_layout.
                m_layout[m_index].crc = m_crc;
                m_pending = Descriptor(m_index);
                ++m_index;
                m_phase = Phase::header;
                break;
            }
            // Data goes straight into `out`. The bound by entry.size leaves out whatever a file
            // has gained since it was listed, as the offsets are already fixed.
            const size_t want = size_t(std::min<uint64_t>(max - done, entry.size - m_read));
            ssize_t got;
            do
                got = pread(m_fd, out + done, want, off_t(m_read));
            while (got < 0 && errno == EINTR);
            // An end of file before entry.size cannot be made good: the promised length would be
            // missed, so the archive is given up.
            if (got <= 0)
                return Fail(got == 0 ? "it became shorter while the ZIP was made"
                                     : "it cannot be read");
            m_crc = uint32_t(crc32_z(m_crc, out + done, size_t(got)));
            m_read += uint64_t(got);
            done += size_t(got);
            break;
        }
        case Phase::tail:
            m_phase = Phase::done;
            return ssize_t(done);
        case Phase::done:
            return ssize_t(done);
        case Phase::failed:
            return -1;
        }
    }
    return ssize_t(done);
}
