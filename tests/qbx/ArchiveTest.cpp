// The archive: buffered reads over short reads, the hand-over of stored
// bytes, text conversion and reads of large announced lengths.
#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>

#include "TestStreams.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

namespace {
// Byte 256 shows why the second term is there: i * 7 alone repeats after 256 bytes, but 256 * 7 +
// 1 = 1793 is cut to 1 where byte 0 is 0. A lost or doubled block of 256 bytes therefore shows in
// a comparison.
std::vector<uint8_t> Sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

// Turns a CArchiveException thrown by f into its cause. -1 means that f returned normally; an
// exception of another type passes through and fails the test.
int CauseOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

// Pieces of every size against a small and a normal buffer and every read
// size of the file: the bytes come out whole and in order.
TEST(ArchiveLoad, PiecesComeOutInOrder) {
    const std::vector<uint8_t> data = Sequence(300);
    const size_t pieces[] = {1, 2, 15, 16, 17, 40, 9, 100, 64, 36};
    // The end-of-file check below needs pieces that use up the data exactly. Sizes 15, 16 and 17
    // lie around the size of the small buffer.
    ASSERT_EQ(std::accumulate(std::begin(pieces), std::end(pieces), size_t(0)), data.size());
    for (int bufferSize : {16, 4096}) {
        for (uint32_t k : {1u, 3u, 16u, 50u, UINT32_MAX}) {
            CMemoryFile file(data, k);
            CArchive ar(&file, CArchive::load, bufferSize);
            std::vector<uint8_t> out;
            for (size_t n : pieces) {
                std::vector<uint8_t> piece(n);
                ar.Read(piece.data(), n);
                out.insert(out.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(out, data) << "buffer " << bufferSize << ", reads of " << k;
            EXPECT_TRUE(ar.IsBufferEmpty());
            uint8_t extra;
            EXPECT_EQ(CauseOf([&] { ar.Read(&extra, 1); }), CArchiveException::endOfFile);
        }
    }
}

TEST(ArchiveLoad, FixedWidthFieldsAreLittleEndianAcrossFills) {
    // The fields take 1 + 2 + 4 + 8 = 15 bytes and start at offsets 0, 1, 3 and 7. With reads of 2
    // the word at offset 1 already spans two file reads.
    const std::vector<uint8_t> data = HexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    for (uint32_t k : {1u, 2u, UINT32_MAX}) {
        CMemoryFile file(data, k);
        CArchive ar(&file, CArchive::load);
        EXPECT_EQ(ar.ReadByte(), 0x01);
        EXPECT_EQ(ar.ReadWord(), 0x0302);
        EXPECT_EQ(ar.ReadDword(), 0x07060504u);
        EXPECT_EQ(ar.ReadQword(), 0x0F0E0D0C0B0A0908ull);
        EXPECT_EQ(CauseOf([&] { ar.ReadByte(); }), CArchiveException::endOfFile);
    }
}

// The buffer reads ahead by one file read; what it holds is what the caller
// can ask about before reading another message.
TEST(ArchiveLoad, BufferedBytesAreCounted) {
    const std::vector<uint8_t> data = Sequence(30);
    CMemoryFile file(data, 25);
    CArchive ar(&file, CArchive::load, 16);
    EXPECT_TRUE(ar.IsBufferEmpty());
    // The file would give 25 bytes at once, but the buffer has room for 16.
    EXPECT_EQ(ar.FillBuffer(), 16u);
    uint8_t piece[10];
    ar.Read(piece, 10);
    EXPECT_EQ(ar.BufferedCount(), 6u);
    EXPECT_FALSE(ar.IsBufferEmpty());
    // Filling keeps what is unread and adds only what fits.
    EXPECT_EQ(ar.FillBuffer(), 10u);
    // 6 unread and 10 new bytes make 16. By now 26 of the 30 have left the file, so the read of 20
    // below takes 16 from the buffer and the last 4 from the file.
    EXPECT_EQ(ar.BufferedCount(), 16u);
    uint8_t rest[20];
    ar.Read(rest, 20);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 20),
              std::vector<uint8_t>(data.begin() + 10, data.end()));
    EXPECT_TRUE(ar.IsBufferEmpty());
    // At the end of the file a fill reports 0, where a read that wants a byte throws.
    EXPECT_EQ(ar.FillBuffer(), 0u);
}

TEST(ArchiveStore, BytesLeaveAtFullBufferAndFlush) {
    const std::vector<uint8_t> big = Sequence(10000);
    CMemoryFile file;
    CArchive ar(&file, CArchive::store, 4096);
    ar.Write(big.data(), 1000);
    EXPECT_EQ(file.m_nWrites, 0);
    ar.Flush();
    EXPECT_EQ(file.m_nWrites, 1) << "a message below the buffer size is one hand-over";
    ar.Flush();
    EXPECT_EQ(file.m_nWrites, 1) << "nothing held, nothing handed over";
    // 9000 bytes do not fit into 4096, so some leave before the Flush. How many hand-overs that
    // takes is left open; content and order are what is checked.
    ar.Write(big.data() + 1000, 9000);
    ar.WriteByte(0xAB);
    ar.Flush();
    std::vector<uint8_t> expected = big;
    expected.push_back(0xAB);
    EXPECT_EQ(file.m_written, expected);
}

TEST(ArchiveStore, DestructionFlushesUnlessAbortedOrAsked) {
    const struct {
        const char* name;
        unsigned mode;
        bool abort;
        size_t expected;
    } rows[] = {
        {"plain", CArchive::store, false, 5},
        {"aborted", CArchive::store, true, 0},
        {"no flush on delete", CArchive::store | CArchive::bNoFlushOnDelete, false, 0},
    };
    for (const auto& row : rows) {
        CMemoryFile file;
        {
            // The inner block ends the archive's life before the size is checked, while the file,
            // declared outside, outlives it.
            CArchive ar(&file, row.mode);
            ar.Write("hello", 5);
            if (row.abort)
                ar.Abort();
        }
        EXPECT_EQ(file.m_written.size(), row.expected) << row.name;
    }
}

// A failed hand-over loses the stream; nobody may then try it again, above
// all not a destructor that would wait on a dead socket.
TEST(ArchiveStore, FailedHandOverIsNotRetried) {
    struct CFailingFile : CMemoryFile {
        void Write(const void*, uint32_t) override {
            ++m_nWrites;
            throw CFileException(CFileException::genericException, 104);
        }
    } file;
    {
        CArchive ar(&file, CArchive::store);
        ar.Write("hello", 5);
        EXPECT_THROW(ar.Flush(), CFileException);
        // Stands outside EXPECT_THROW: if this call threw as well, the test would fail here.
        ar.Flush();
        ar.Write("x", 1);
    }
    EXPECT_EQ(file.m_nWrites, 2) << "the destructor swallows its own failure";
}

TEST(ArchiveText, Utf16BecomesUtf8) {
    // Units are given low byte first: "3D D8 00 DE" is D83D DE00, so 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, in UTF-8 F0 9F 98 80. A surrogate without its partner becomes one EF BF BD,
    // and the unit next to it is still converted by itself.
    const struct {
        const char* name;
        std::string units;
        // One literal is split so that its "a" does not join the hex escape before it, and the
        // zero row states its length because a plain literal would end at the zero.
        std::string utf8;
    } rows[] = {
        {"ASCII", "61 00 62 00", "ab"},
        {"two-byte form", "E9 00", "\xC3\xA9"},
        {"three-byte form", "AC 20", "\xE2\x82\xAC"},
        {"surrogate pair", "3D D8 00 DE", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", "3D D8 61 00",
         "\xEF\xBF\xBD"
         "a"},
        {"high surrogate at the end", "61 00 3D D8", "a\xEF\xBF\xBD"},
        {"lone low surrogate", "00 DE", "\xEF\xBF\xBD"},
        {"high surrogate before a private use unit", "3D D8 41 E0", "\xEF\xBF\xBD\xEE\x81\x81"},
        {"reversed pair", "00 DE 3D D8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"zero unit", "00 00 41 00", std::string("\0A", 2)},
    };
    for (const auto& row : rows) {
        const std::vector<uint8_t> units = HexBytes(row.units);
        std::vector<uint8_t> stream = HexBytes("FF FE FF");
        // The length counts 16-bit units, not bytes: "3D D8 00 DE" gives 2. It has one byte here,
        // so the rows have to stay short.
        stream.push_back(uint8_t(units.size() / 2));
        stream.insert(stream.end(), units.begin(), units.end());
        CMemoryFile file(stream);
        CArchive ar(&file, CArchive::load);
        // Old content shows whether ReadString replaces the text or appends to it.
        std::string text = "old";
        ar.ReadString(text);
        EXPECT_EQ(text, row.utf8) << row.name;
    }
}

// Lengths beyond one growth step arrive in pieces and still come out whole,
// also when a length is a multiple of the step.
TEST(ArchiveGrowing, LongRunsArriveWhole) {
    for (size_t n : {size_t(65536), size_t(65537), size_t(200000)}) {
        // Three bytes lie behind the run, so the ReadByte after it shows that exactly n bytes were
        // taken.
        const std::vector<uint8_t> data = Sequence(n + 3);
        {
            CMemoryFile file(data, 1000);
            CArchive ar(&file, CArchive::load);
            std::string text;
            ar.ReadGrowing(text, n);
            EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()),
                      std::vector<uint8_t>(data.begin(), data.begin() + long(n)));
            EXPECT_EQ(ar.ReadByte(), data[n]);
        }
        {
            CMemoryFile file(data, 1000);
            CArchive ar(&file, CArchive::load);
            // The block belongs to the caller and is released with std::free, not delete.
            uint8_t* block = ar.ReadGrowingBlock(uint32_t(n));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(block, block + n),
                      std::vector<uint8_t>(data.begin(), data.begin() + long(n)));
            std::free(block);
            EXPECT_EQ(ar.ReadByte(), data[n]);
        }
    }
    CMemoryFile file(Sequence(10));
    CArchive ar(&file, CArchive::load);
    EXPECT_EQ(ar.ReadGrowingBlock(0), nullptr);
    // A length of 0 consumes nothing. The sum stays 10 even if the archive had read ahead, since
    // such bytes would only move from the file to the buffer.
    EXPECT_EQ(ar.BufferedCount() + file.Remaining(), 10u);
}
} // namespace
