// The message model: growth, replacement, reads that do not look at the
// kind, and copies that share nothing.
#include <gtest/gtest.h>
#include <memory>

#include "QBXMessage.h"
#include "TestStreams.h"
#include "platform/Exceptions.h"

namespace {
// Looks at all three places a value can keep content, not just the kind, so leftovers in the
// scalar or the buffer are noticed too.
bool IsEmptyText(const CQBXMessageData& v) {
    static const uint8_t zero[8] = {};
    return v.m_type == CQBXMessageData::typeString && v.m_string.empty() &&
           std::memcmp(v.m_value, zero, 8) == 0 && v.m_buffer.m_pData == nullptr &&
           v.m_buffer.m_size == 0;
}

TEST(Message, SetAtBeyondTheEndGrowsWithEmptyTexts) {
    CQBXMessage m;
    // Index 3 in an empty message makes the count 4: slots 0 to 2 are filler and slot 3 holds the
    // 7.
    m.SetAt(3, 7);
    ASSERT_EQ(m.GetValueCount(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(IsEmptyText(m.m_values[size_t(i)])) << i;
    int32_t n = 0;
    m.GetAt(3, n);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(m.m_values[3].m_type, CQBXMessageData::typeInteger);
    // The integer fills the first four bytes, lowest byte first, and the other four have to be
    // zero.
    const uint8_t scalar[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.m_values[3].m_value, scalar, 8), 0);
}

// Replacing a value takes its old content away and leaves the neighbours.
TEST(Message, SetAtReplacesOnlyItsSlot) {
    CQBXMessage m(1);
    m.Add("first");
    // Slot 1 gets its value before slot 0 is replaced, so damage to the neighbour would show in
    // the 5 read back below.
    m.SetAt(1, 5);
    m.SetAt(0, "\x01\x02", 2);
    ASSERT_EQ(m.GetValueCount(), 2);
    EXPECT_EQ(m.m_values[0].m_type, CQBXMessageData::typeBuffer);
    EXPECT_TRUE(m.m_values[0].m_string.empty());
    int32_t n = 0;
    m.GetAt(1, n);
    EXPECT_EQ(n, 5);

    m.SetAt(0, -1);
    EXPECT_EQ(m.m_values[0].m_type, CQBXMessageData::typeInteger);
    EXPECT_EQ(m.m_values[0].m_buffer.m_pData, nullptr);
    EXPECT_EQ(m.m_values[0].m_buffer.m_size, 0u);
    // -1 sets only the first four bytes to FF; the sign is not carried on into the upper four.
    const uint8_t scalar[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.m_values[0].m_value, scalar, 8), 0);

    m.SetAt(1, "\x09", 1);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(m.m_values[1].m_value, zero, 8), 0) << "an integer's bytes stayed";
}

// The bytes to set may be the value's own.
TEST(Message, SetAtFromItsOwnBytes) {
    CQBXMessage m;
    m.SetAt(0, "abcdef", 6);
    // The reference names the slot's own buffer, so the next call passes the very memory it is
    // about to replace. Freeing the old bytes before copying them would read freed memory. Slot 0
    // already exists, so the vector need not grow and the reference stays good for the checks.
    const CQBXDataBuffer& own = m.m_values[0].m_buffer;
    m.SetAt(0, own.m_pData, own.m_size);
    ASSERT_EQ(own.m_size, 6u);
    EXPECT_EQ(std::memcmp(own.m_pData, "abcdef", 6), 0);
}

TEST(Message, NegativeIndexThrowsAndChangesNothing) {
    CQBXMessage m(3);
    m.Add("keep");
    // A full copy taken beforehand lets one comparison show that no slot was added, removed or
    // altered by the calls that throw.
    const CQBXMessage before = m;
    EXPECT_THROW(m.SetAt(-1, 1), CInvalidArgException);
    EXPECT_THROW(m.SetAt(-1, "x", 1), CInvalidArgException);
    EXPECT_THROW(m.SetAt(INT32_MIN, 1), CInvalidArgException);
    EXPECT_TRUE(SameMessage(m, before)) << Describe(m);
}

TEST(Message, GetAtOutsideLeavesOutParameters) {
    CQBXMessage m;
    m.Add("x");
    // With one value stored these are the index before the first, the one just past the last, and
    // one far beyond. Each out parameter starts with a recognisable value, so any write to it is
    // seen.
    for (int index : {-1, 1, 100}) {
        std::string text = "old";
        int32_t n = 42;
        uint8_t data[2] = {0xEE, 0xEE};
        uint32_t length = 77;
        m.GetAt(index, text);
        m.GetAt(index, n);
        m.GetAt(index, data, length);
        EXPECT_EQ(text, "old") << index;
        EXPECT_EQ(n, 42) << index;
        EXPECT_EQ(length, 77u) << index;
        EXPECT_EQ(data[0], 0xEE) << index;
    }
    CQBXMessage none;
    std::string text = "old";
    // In a message without values even index 0 lies outside.
    none.GetAt(0, text);
    EXPECT_EQ(text, "old");
    EXPECT_EQ(none.GetValueCount(), 0);
}

// Every form of GetAt on every kind: the kind's own form gives the content,
// the others give their empty value.
TEST(Message, GetAtDoesNotLookAtTheKind) {
    CQBXMessage m;
    m.Add("text");
    m.SetAt(1, 1000);
    // The pattern runs from 0 to 255 four times. It starts with a zero byte, so a copy that
    // treated the content as text would stop at once.
    std::vector<uint8_t> bytes(1024);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    m.SetAt(2, bytes.data(), uint32_t(bytes.size()));

    const struct {
        int index;
        std::string text;
        int32_t integer;
        uint32_t length;
    } rows[] = {
        {0, "text", 0, 0},
        {1, "", 1000, 0},
        {2, "", 0, 1024},
    };
    for (const auto& row : rows) {
        std::string text = "old";
        int32_t n = 42;
        m.GetAt(row.index, text);
        m.GetAt(row.index, n);
        EXPECT_EQ(text, row.text) << row.index;
        EXPECT_EQ(n, row.integer) << row.index;

        uint32_t length = 77;
        // A null destination asks for the length alone. The 77 has to be overwritten even when the
        // value holds no bytes, giving 0 for the text and the integer.
        m.GetAt(row.index, nullptr, length);
        EXPECT_EQ(length, row.length) << row.index << ", asking the length";

        // One byte more than the longest value serves as a guard: after 1024 bytes are copied,
        // out[1024] must still be 0xEE.
        std::vector<uint8_t> out(1025, 0xEE);
        length = 77;
        m.GetAt(row.index, out.data(), length);
        EXPECT_EQ(length, row.length) << row.index;
        if (row.length) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1024), bytes);
        } else {
            EXPECT_EQ(out[0], 0xEE) << row.index << ": copied from a value without bytes";
        }
        EXPECT_EQ(out[row.length], 0xEE) << row.index << ": copied beyond the length";
    }
}

// Length 0 makes a bytes value without bytes and never reads the pointer.
TEST(Message, EmptyBytesValue) {
    CQBXMessage m;
    // Address 1 is not readable, so touching it would crash the test rather than go unnoticed.
    m.SetAt(0, reinterpret_cast<const void*>(uintptr_t(1)), 0);
    const CQBXMessageData& v = m.m_values[0];
    EXPECT_EQ(v.m_type, CQBXMessageData::typeBuffer);
    EXPECT_EQ(v.m_buffer.m_pData, nullptr);
    uint8_t data = 0xEE;
    uint32_t length = 77;
    m.GetAt(0, &data, length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, 0xEE);
}

TEST(Message, CopiesShareNothing) {
    auto source = std::make_unique<CQBXMessage>(9);
    source->Add("text");
    source->SetAt(1, "\x01\x02\x03", 3);
    // The target starts with four values (a text, two fillers and an integer), so assigning a
    // message of two has to shrink it as well as replace its content.
    CQBXMessage assigned(5);
    assigned.Add("dropped");
    assigned.SetAt(3, 1);
    assigned = *source;
    CQBXMessage constructed(*source);
    // Each value owns its buffer; two values with the same pointer would both release it.
    EXPECT_NE(assigned.m_values[1].m_buffer.m_pData, source->m_values[1].m_buffer.m_pData);

    assigned.m_values[0].m_string += " changed";
    std::string text;
    source->GetAt(0, text);
    EXPECT_EQ(text, "text");

    // The source is destroyed before the copies are read, so a buffer still shared with it would
    // be freed memory by now.
    source.reset();
    for (const CQBXMessage* copy : {&assigned, &constructed}) {
        EXPECT_EQ(copy->GetId(), 9);
        ASSERT_EQ(copy->GetValueCount(), 2);
        uint8_t out[3] = {};
        uint32_t length = 0;
        copy->GetAt(1, out, length);
        ASSERT_EQ(length, 3u);
        EXPECT_EQ(std::memcmp(out, "\x01\x02\x03", 3), 0);
    }
}

TEST(Message, SelfAssignmentChangesNothing) {
    CQBXMessage m(2);
    m.Add("a");
    m.SetAt(1, "\x05\x06", 2);
    const CQBXMessage before = m;
    CQBXMessage& same = m;
    m = same;
    EXPECT_TRUE(SameMessage(m, before)) << Describe(m);

    // The single value is assigned to itself separately, because a self check in the message's
    // assignment could return before any value is assigned. Releasing the buffer before copying
    // would lose the two bytes here.
    CQBXMessageData& value = m.m_values[1];
    value = m.m_values[1];
    ASSERT_EQ(value.m_buffer.m_size, 2u);
    EXPECT_EQ(std::memcmp(value.m_buffer.m_pData, "\x05\x06", 2), 0);
}

TEST(Message, CreatedFromItsClass) {
    const CRuntimeClass* cls = CRuntimeClass::FromName("CQBXMessage");
    ASSERT_EQ(cls, &CQBXMessage::classCQBXMessage);
    // CreateObject hands back a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<CObject> object(cls->CreateObject());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetRuntimeClass(), cls);
    // One letter short of the real name: the lookup has to compare whole names, not prefixes.
    EXPECT_EQ(CRuntimeClass::FromName("CQBXMessag"), nullptr);
}
} // namespace
