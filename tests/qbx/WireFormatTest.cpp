// The byte form of messages: golden bytes both ways, every cut of them, and
// the forms and faults a reader meets.
#include <algorithm>
#include <climits>
#include <functional>
#include <gtest/gtest.h>

#include "GoldenMessages.h"
#include "QBXMessage.h"
#include "TestStreams.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Object.h"

namespace {
// Checks the byte form of a message in both directions against a table of hex rows, and then with
// streams that a reader has to accept or refuse. Written() turns a message into bytes and
// ReadOne() turns a read into one comparable number; both work through a CArchive. An archive
// remembers the class records that passed through it, so a row that refers to the class is valid
// only after a primer message on the same archive, and the tests put one first. Reads are served
// in small pieces and often go into a message that already holds other values.
constexpr int kOk = -1;
// Negative, to stay apart from the exception causes that ReadOne() returns in the same int.
constexpr int kInvalidArg = -2;

// Socket-like reads of at most this many bytes, down to one at a time.
const uint32_t kReadSizes[] = {1, 2, 3, 7, 64, UINT32_MAX};

// The class record, and a first message that carries it.
const std::string kRecord = golden::kClassRecord;
const std::string kPrimer = golden::kPrimer;

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Reads one message and folds the outcome into an int: kOk, the cause of an archive exception, or
// kInvalidArg. Any other exception passes through and fails the test.
int ReadOne(CArchive& ar, CQBXMessage& m) {
    try {
        m.Serialize(ar);
        return kOk;
    } catch (const CArchiveException& e) {
        return e.m_cause;
    } catch (const CInvalidArgException&) {
        return kInvalidArg;
    }
}

CQBXMessage Make(int32_t id, std::function<void(CQBXMessage&)> fill = {}) {
    CQBXMessage m(id);
    // An empty std::function throws when called, so a message without values skips the call.
    if (fill)
        fill(m);
    return m;
}

// Fills the kind and the raw value directly, which allows kinds such as 0, 9 and 255. `bytes` must
// hold at least eight bytes, as eight are copied whatever its size.
CQBXMessageData Scalar(uint8_t kind, std::vector<uint8_t> bytes) {
    CQBXMessageData v;
    v.m_type = kind;
    std::memcpy(v.m_value, bytes.data(), 8);
    return v;
}

// The bytes of `m` on a stream that has already carried the class record,
// or on a fresh one.
std::vector<uint8_t> Written(const CQBXMessage& m, bool first) {
    CMemoryFile file;
    CArchive ar(&file, CArchive::store);
    if (!first) {
        CQBXMessage(7).Serialize(ar);
        // The flush has to come before the clear: bytes of the primer still in the archive's
        // buffer would otherwise come out in front of `m`. The archive itself goes on knowing the
        // class, so `m` is written with the short reference.
        ar.Flush();
        file.m_written.clear();
    }
    CQBXMessage copy = m;
    copy.Serialize(ar);
    ar.Flush();
    EXPECT_TRUE(SameMessage(copy, m)) << "writing changed the message";
    return file.m_written;
}

// A message that a reader must overwrite completely.
CQBXMessage Stale() {
    // Has an id and two values, so that a reader which kept the old id or appended to the old
    // values would show up in SameMessage().
    CQBXMessage m(99);
    m.Add("stale");
    m.SetAt(1, 12345);
    return m;
}

// One row of the table joined to its message. `first` tells that the hex begins with the class
// record; otherwise it begins with a reference and needs the primer before it.
struct Golden {
    const char* name;
    bool first;
    CQBXMessage message;
    std::string hex;
};

// The message each row of the golden table stands for.
const std::vector<Golden>& Goldens() {
    // Keyed by the name of the row, so the order here is free: the result takes the order of the
    // golden table.
    static const std::vector<std::pair<const char*, CQBXMessage>> expected = {
        {"abc first", Make(1, [](auto& m) { m.Add("abc"); })},
        {"abc later", Make(1, [](auto& m) { m.Add("abc"); })},
        {"integer 1000", Make(2, [](auto& m) { m.SetAt(0, 1000); })},
        {"bytes 010203", Make(4, [](auto& m) { m.SetAt(0, "\x01\x02\x03", 3); })},
        {"no values first", Make(7)},
        {"id -4 later", Make(-4)},
        {"empty bytes", Make(5, [](auto& m) { m.SetAt(0, nullptr, 0); })},
        {"negative integer", Make(6, [](auto& m) { m.SetAt(0, -2); })},
        {"kind 9 keeps its eight bytes",
         Make(8,
              [](auto& m) {
                  m.m_values.push_back(Scalar(9, {1, 2, 3, 4, 5, 6, 7, 8}));
              })},
        {"empty text and a zero byte inside text", Make(9,
                                                        [](auto& m) {
                                                            m.Add("");
                                                            // The explicit length keeps the zero byte; built
                                                            // from the literal alone, the string would end after
                                                            // `a`.
                                                            m.Add(std::string("a\0b", 3));
                                                        })},
        {"mixed kinds in order",
         Make(INT32_MIN,
              [](auto& m) {
                  m.SetAt(2, "\xFF", 1);
                  m.SetAt(1, INT32_MAX);
                  m.m_values.push_back(Scalar(0, {0, 0, 0, 0, 0, 0, 0, 0x80}));
              })},
    };
    static const std::vector<Golden> rows = [] {
        std::vector<Golden> out;
        for (const golden::Message& row : golden::kMessages) {
            const auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) {
                return row.name == std::string(e.first);
            });
            if (it == expected.end()) {
                ADD_FAILURE() << "no message for the golden row " << row.name;
                continue;
            }
            out.push_back({row.name, row.first, it->second, row.hex});
        }
        if (out.size() != expected.size())
            ADD_FAILURE() << "an expected message has no row in the golden table";
        return out;
    }();
    return rows;
}

std::vector<uint8_t> StreamOf(const Golden& g) {
    return g.first ? HexBytes(g.hex) : Concat({HexBytes(kPrimer), HexBytes(g.hex)});
}

TEST(WireGolden, WritesExactBytes) {
    for (const Golden& g : Goldens())
        EXPECT_EQ(Written(g.message, g.first), HexBytes(g.hex)) << g.name;
}

TEST(WireGolden, ReadsBackWhateverTheReadSizes) {
    for (const Golden& g : Goldens()) {
        for (uint32_t k : kReadSizes) {
            CMemoryFile file(StreamOf(g), k);
            CArchive ar(&file, CArchive::load);
            CQBXMessage m = Stale();
            if (!g.first) {
                ASSERT_EQ(ReadOne(ar, m), kOk) << g.name;
            }
            // Filled with stale values again, as the primer may just have overwritten them.
            m = Stale();
            ASSERT_EQ(ReadOne(ar, m), kOk) << g.name << ", reads of " << k;
            EXPECT_TRUE(SameMessage(m, g.message)) << g.name << ": " << Describe(m);
            // Exactly the message's bytes were taken.
            EXPECT_TRUE(ar.IsBufferEmpty()) << g.name;
            EXPECT_EQ(file.Remaining(), 0u) << g.name;
        }
    }
}

// Messages have no length or separator: each must end exactly where the
// next one starts.
TEST(WireGolden, OneStreamCarriesAllInARow) {
    std::vector<uint8_t> stream = HexBytes(kPrimer);
    for (const Golden& g : Goldens())
        if (!g.first)
            stream = Concat({stream, HexBytes(g.hex)});
    for (uint32_t k : kReadSizes) {
        CMemoryFile file(stream, k);
        CArchive ar(&file, CArchive::load);
        CQBXMessage m;
        ASSERT_EQ(ReadOne(ar, m), kOk);
        for (const Golden& g : Goldens()) {
            if (g.first)
                continue;
            ASSERT_EQ(ReadOne(ar, m), kOk) << g.name << ", reads of " << k;
            EXPECT_TRUE(SameMessage(m, g.message)) << g.name << ": " << Describe(m);
        }
        EXPECT_EQ(ReadOne(ar, m), CArchiveException::endOfFile);
    }
}

TEST(WireGolden, ClassRecordOncePerStream) {
    // Relies on the table starting with `abc first` and `abc later`, the same message with the
    // class record and with a reference.
    const CQBXMessage abc = Goldens()[0].message;
    CMemoryFile file;
    {
        CArchive ar(&file, CArchive::store);
        CQBXMessage m = abc;
        m.Serialize(ar);
        ar.Flush();
        // 17 bytes of class record, 4 of id, 4 of count, then the kind, the length and three
        // letters: 30. The second writing replaces the record by a two-byte reference and takes
        // 15.
        EXPECT_EQ(file.m_written.size(), 30u);
        m.Serialize(ar);
        ar.Flush();
    }
    EXPECT_EQ(file.m_written, Concat({HexBytes(Goldens()[0].hex), HexBytes(Goldens()[1].hex)}));

    // A new connection's archive knows nothing of the old one.
    file.m_written.clear();
    CArchive again(&file, CArchive::store);
    CQBXMessage m = abc;
    m.Serialize(again);
    again.Flush();
    EXPECT_EQ(file.m_written, HexBytes(Goldens()[0].hex));
}

// A cut anywhere is a typed failure; inside the class name it is a bad
// class record rather than an early end.
TEST(WireGolden, EveryCutFailsTyped) {
    for (const Golden& g : Goldens()) {
        const std::vector<uint8_t> full = HexBytes(g.hex);
        // The cut counts from the start of the row, so the primer before it stays whole.
        const size_t primer = g.first ? 0 : HexBytes(kPrimer).size();
        for (size_t cut = 0; cut < full.size(); ++cut) {
            for (uint32_t k : {1u, UINT32_MAX}) {
                std::vector<uint8_t> stream = StreamOf(g);
                stream.resize(primer + cut);
                CMemoryFile file(stream, k);
                CArchive ar(&file, CArchive::load);
                CQBXMessage m;
                if (!g.first) {
                    ASSERT_EQ(ReadOne(ar, m), kOk);
                }
                // The name takes bytes 6 to 16, after the tag, the schema and the length. A cut at
                // 16 leaves ten of its eleven letters, while a cut at 17 leaves it whole and the
                // end is met in the id.
                const bool inName = g.first && cut >= 6 && cut < 17;
                EXPECT_EQ(ReadOne(ar, m),
                          inName ? CArchiveException::badClass : CArchiveException::endOfFile)
                    << g.name << " cut at " << cut << ", reads of " << k;
            }
        }
    }
}

TEST(WireText, ShortestPrefixAtEveryBorder) {
    // Lengths up to 254 take one byte, and FF announces a 16-bit length. 65534 would read there as
    // FFFE, the mark of UTF-16 text, so from that length on another FF FF announces a 32-bit one:
    // 70000 is 0x11170, written 70 11 01 00.
    const struct {
        size_t length;
        std::string prefix;
    } rows[] = {
        {0, "00"},
        {254, "FE"},
        {255, "FF FF 00"},
        {65533, "FF FD FF"},
        {65534, "FF FF FF FE FF 00 00"},
        {65535, "FF FF FF FF FF 00 00"},
        {70000, "FF FF FF 70 11 01 00"},
    };
    for (const auto& row : rows) {
        std::string text(row.length, 'x');
        // Spreads other byte values over the text, a zero byte at the start among them, so that a
        // text cut at a zero or altered by its encoding is noticed.
        for (size_t i = 0; i < text.size(); i += 7)
            text[i] = char(i);
        CQBXMessage m(3);
        m.Add(text);
        const std::vector<uint8_t> bytes = Written(m, false);
        const std::vector<uint8_t> prefix = HexBytes(row.prefix);
        const size_t at = 11; // tag, identifier, count, kind
        ASSERT_EQ(bytes.size(), at + prefix.size() + row.length) << row.length;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + prefix.size()),
                  prefix)
            << row.length;

        CMemoryFile file(Concat({HexBytes(kPrimer), bytes}), 1000);
        CArchive ar(&file, CArchive::load);
        CQBXMessage back;
        ASSERT_EQ(ReadOne(ar, back), kOk);
        ASSERT_EQ(ReadOne(ar, back), kOk) << row.length;
        EXPECT_TRUE(SameMessage(back, m)) << row.length;
    }
}

// Forms that no writer of ours produces but a reader takes, read into a
// message that held other values.
TEST(WireRead, AcceptedForms) {
    const std::string one = "01 80 01 00 00 00 01 00 00 00 ";
    // After the FF FE FF marker the length starts afresh and counts 16-bit units, not bytes: in
    // the second row 02 00 stands for E9 00 and AC 20, which become five bytes of UTF-8. FF 7F
    // announces a 32-bit class tag in place of the 16-bit one, with the class bit at the top: 01
    // 00 00 80 is class 1, as 01 80 is in the short form.
    const struct {
        const char* name;
        std::string hex;
        CQBXMessage expected;
    } rows[] = {
        {"UTF-16 text", one + "0A FF FE FF 02 61 00 62 00", Make(1, [](auto& m) { m.Add("ab"); })},
        {"UTF-16 text with a word length", one + "0A FF FE FF FF 02 00 E9 00 AC 20",
         Make(1, [](auto& m) { m.Add("\xC3\xA9\xE2\x82\xAC"); })},
        {"UTF-16 text of no units", one + "0A FF FE FF 00", Make(1, [](auto& m) { m.Add(""); })},
        // 0xFFFE once the marker has been read is a length like any other.
        {"UTF-16 text of 65534 units", one + "0A FF FE FF FF FE FF" + Repeat("61 00 ", 65534),
         Make(1, [](auto& m) { m.Add(std::string(65534, 'a')); })},
        {"eight-byte length", one + "0A FF FF FF FF FF FF FF 03 00 00 00 00 00 00 00 61 62 63",
         Make(1, [](auto& m) { m.Add("abc"); })},
        {"UTF-16 with an eight-byte length",
         one + "0A FF FE FF FF FF FF FF FF FF FF 02 00 00 00 00 00 00 00 61 00 62 00",
         Make(1, [](auto& m) { m.Add("ab"); })},
        {"count -1 is no values", "01 80 05 00 00 00 FF FF FF FF", Make(5)},
        {"most negative count is no values", "01 80 05 00 00 00 00 00 00 80", Make(5)},
        {"class reference in the long form", "FF 7F 01 00 00 80 06 00 00 00 00 00 00 00", Make(6)},
        {"kinds 0 and 255 carry eight bytes",
         "01 80 02 00 00 00 02 00 00 00 00 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF FF",
         Make(2,
              [](auto& m) {
                  m.m_values.push_back(Scalar(0, {1, 0, 0, 0, 0, 0, 0, 0}));
                  m.m_values.push_back(Scalar(255, {255, 255, 255, 255, 255, 255, 255, 255}));
              })},
    };
    for (const auto& row : rows) {
        CMemoryFile file(Concat({HexBytes(kPrimer), HexBytes(row.hex)}), 3);
        CArchive ar(&file, CArchive::load);
        CQBXMessage m;
        ASSERT_EQ(ReadOne(ar, m), kOk);
        m = Stale();
        ASSERT_EQ(ReadOne(ar, m), kOk) << row.name;
        EXPECT_TRUE(SameMessage(m, row.expected)) << row.name << ": " << Describe(m);
        // Bytes may wait in the file or in the archive's buffer, and neither may have some left.
        EXPECT_EQ(file.Remaining() + ar.BufferedCount(), 0u) << row.name;
    }
}

TEST(WireRead, RejectedStreams) {
    // Registered so that its row fails because the class is the wrong one, not because the name is
    // unknown. It is static as the registry gets its address.
    static const CRuntimeClass otherClass = {"CQBXOther", 1, nullptr};
    CRuntimeClass::Register(&otherClass);
    // Builds a class record with schema 1, followed by id 1 and a count of 0, so nothing but the
    // record can be at fault. `length` is not derived from the name: a caller whose name is not
    // eleven bytes long passes its own.
    auto record = [](std::string nameHex, const char* length = "0B 00") {
        return "FF FF 01 00 " + std::string(length) + " " + nameHex + " 01 00 00 00 00 00 00 00";
    };
    const std::string name64(128, '1');
    // In the row for the UTF-16 byte count the length is 0x80000000 units; at two bytes each that
    // is 2^32, one more than 32 bits can hold.
    const struct {
        const char* name;
        std::string hex;
        int cause;
    } rows[] = {
        {"class reference before any record", "01 80 01 00 00 00 00 00 00 00",
         CArchiveException::badIndex},
        {"object tag", kPrimer + " 01 00 01 00 00 00 00 00 00 00", CArchiveException::badIndex},
        {"object tag 0", kPrimer + " 00 00", CArchiveException::badIndex},
        {"class index 0", kPrimer + " 00 80", CArchiveException::badIndex},
        {"class index beyond the records", kPrimer + " 02 80", CArchiveException::badIndex},
        {"long form object tag", kPrimer + " FF 7F 01 00 00 00", CArchiveException::badIndex},
        {"long form class index 0", kPrimer + " FF 7F 00 00 00 80", CArchiveException::badIndex},
        {"long form index beyond", kPrimer + " FF 7F 02 00 00 80", CArchiveException::badIndex},
        {"one letter changed", record("43 51 42 58 4D 65 73 73 61 67 66"),
         CArchiveException::badClass},
        {"letter case changed", record("43 51 42 58 6D 65 73 73 61 67 65"),
         CArchiveException::badClass},
        {"name with a letter more", record("43 51 42 58 4D 65 73 73 61 67 65 73", "0C 00"),
         CArchiveException::badClass},
        {"name cut short", record("43 51 42 58", "04 00"), CArchiveException::badClass},
        {"empty name", record("", "00 00"), CArchiveException::badClass},
        {"name of 64 bytes", record(name64, "40 00"), CArchiveException::badClass},
        {"another registered class", record("43 51 42 58 4F 74 68 65 72", "09 00"),
         CArchiveException::badClass},
        {"eight-byte length beyond 2^31-1",
         kPrimer + " 01 80 01 00 00 00 01 00 00 00 0A FF FF FF FF FF FF FF 00 00 00 80 00 00 00 00",
         CArchiveException::genericException},
        {"UTF-16 eight-byte length beyond 2^31-1",
         kPrimer + " 01 80 01 00 00 00 01 00 00 00 0A FF FE FF FF FF FF FF FF FF FF"
                   " FF FF FF FF 00 00 00 00",
         CArchiveException::genericException},
        {"UTF-16 byte count beyond 32 bits",
         kPrimer + " 01 80 01 00 00 00 01 00 00 00 0A FF FE FF FF FF FF 00 00 00 80", kInvalidArg},
        {"end inside an integer", kPrimer + " 01 80 01 00 00 00 01 00 00 00 05 E8 03 00",
         CArchiveException::endOfFile},
        {"end after the count",
         kPrimer + " 01 80 01 00 00 00 02 00 00 00 05 E8 03 00 00 00 00 00 00",
         CArchiveException::endOfFile},
    };
    for (const auto& row : rows) {
        CMemoryFile file(HexBytes(row.hex), 5);
        CArchive ar(&file, CArchive::load);
        CQBXMessage m;
        int got = kOk;
        // Rows that begin with the primer fail on a later read than the first. Four reads are more
        // than these rows need, and the loop ends at the first failure.
        for (int i = 0; i < 4 && got == kOk; ++i)
            got = ReadOne(ar, m);
        EXPECT_EQ(got, row.cause) << row.name;
    }
}

// Another schema's body is not ours to read: the message stays as it was
// and the body's bytes stay in the stream, also for later references.
TEST(WireRead, OtherSchemaLeavesMessageAndBody) {
    CMemoryFile file(HexBytes(golden::StreamHex("other schema")), 1);
    CArchive ar(&file, CArchive::load);
    const CQBXMessage before = Stale();
    CQBXMessage m = before;
    ASSERT_EQ(ReadOne(ar, m), kOk);
    EXPECT_TRUE(SameMessage(m, before)) << Describe(m);
    // The id and the count of the skipped body are taken by hand, which brings the stream to the
    // next message.
    EXPECT_EQ(ar.ReadDword(), 1u);
    EXPECT_EQ(ar.ReadDword(), 0u);
    ASSERT_EQ(ReadOne(ar, m), kOk);
    EXPECT_TRUE(SameMessage(m, before)) << Describe(m);
    // The second body, again two 32-bit numbers, is still there.
    EXPECT_EQ(file.Remaining() + ar.BufferedCount(), 8u);
}

TEST(WireRead, SecondClassRecordBecomesIndexTwo) {
    CMemoryFile file(HexBytes(golden::StreamHex("second class record")), 4);
    CArchive ar(&file, CArchive::load);
    CQBXMessage m;
    for (int32_t id : {7, 2, 3, 4}) {
        ASSERT_EQ(ReadOne(ar, m), kOk) << id;
        EXPECT_EQ(m.GetId(), id);
    }
    EXPECT_EQ(ReadOne(ar, m), CArchiveException::badIndex);
}

// An engine answers a request by changing the received message: every value
// travels back, also those the answering side never set.
TEST(WireRoundTrip, ReceivedMessageSentBackKeepsAllValues) {
    const std::string values = "03 00 00 00 0A 01 78 05 01 00 00 00 00 00 00 00 0B 01 00 00 00 2A";
    CMemoryFile in(HexBytes(kPrimer + " 01 80 03 00 00 00 " + values));
    CArchive load(&in, CArchive::load);
    CQBXMessage m;
    ASSERT_EQ(ReadOne(load, m), kOk);
    ASSERT_EQ(ReadOne(load, m), kOk);
    m.SetId(4);
    // Only the id and the second value change: 1024 is written as 00 04 followed by six zero
    // bytes, while the text and the single byte 2A travel back as received.
    m.SetAt(1, 1024);
    EXPECT_EQ(
        Written(m, false),
        HexBytes("01 80 04 00 00 00 03 00 00 00 0A 01 78 05 00 04 00 00 00 00 00 00 0B 01 00 00 "
                 "00 2A"));
}
} // namespace
