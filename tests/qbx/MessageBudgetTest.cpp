// The memory that reading one message may cost: the reader counts what it
// allocates for a message's values against the archive's budget, fails with
// bufferFull before it passes it, and starts the count again per message.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "QBXMessage.h"
#include "TestStreams.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

namespace {

std::vector<uint8_t> Stream(const std::vector<CQBXMessage>& messages) {
    CMemoryFile file;
    {
        CArchive ar(&file, CArchive::store);
        for (CQBXMessage m : messages)
            m.Serialize(ar);
    }
    return file.m_written;
}

CQBXMessage Integers(int count) {
    CQBXMessage m(7);
    for (int i = 0; i < count; ++i)
        m.SetAt(i, int32_t(i));
    return m;
}

CQBXMessage OneText(size_t length) {
    CQBXMessage m(7);
    m.Add(std::string(length, 't'));
    return m;
}

CQBXMessage OneBlock(size_t length) {
    CQBXMessage m(7);
    const std::string bytes(length, 'b');
    m.SetAt(0, bytes.data(), uint32_t(length));
    return m;
}

// What a read message holds on the heap beyond its own object.
size_t HeldBytes(const CQBXMessage& m) {
    size_t held = m.m_values.capacity() * sizeof(CQBXMessageData);
    for (const CQBXMessageData& v : m.m_values) {
        if (v.m_string.capacity() > std::string().capacity())
            held += v.m_string.capacity();
        held += v.m_buffer.m_size;
    }
    return held;
}

TEST(MessageBudget, MessagesPastTheBudgetFailBeforeTheirMemoryIsTaken) {
    constexpr size_t kBudget = 64 * 1024;
    const size_t perValue = sizeof(CQBXMessageData);
    struct Case {
        const char* name;
        CQBXMessage message;
        bool fits;
    };
    const Case cases[] = {
        {"few integer values", Integers(int(kBudget / perValue / 4)), true},
        {"integer values past the budget", Integers(int(kBudget / perValue) + 1), false},
        {"integer values far past it", Integers(int(kBudget / perValue) * 100), false},
        {"text well inside", OneText(kBudget / 2), true},
        {"text past the budget", OneText(kBudget + 1), false},
        {"long text far past it", OneText(10 * kBudget), false},
        {"bytes well inside", OneBlock(kBudget / 2), true},
        {"bytes past the budget", OneBlock(kBudget + 1), false},
        {"bytes far past it", OneBlock(10 * kBudget), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryFile file(Stream({c.message}), 4096);
        CArchive ar(&file, CArchive::load);
        ar.SetLoadBudget(kBudget);
        CQBXMessage read;
        if (c.fits) {
            read.Serialize(ar);
            EXPECT_EQ(read.GetValueCount(), c.message.GetValueCount());
            // The count covers what the message holds.
            EXPECT_GE(ar.LoadCharged(), HeldBytes(read));
            EXPECT_LE(ar.LoadCharged(), kBudget);
            continue;
        }
        try {
            read.Serialize(ar);
            ADD_FAILURE() << "read past the budget";
        } catch (const CArchiveException& e) {
            EXPECT_EQ(e.m_cause, CArchiveException::bufferFull);
        }
        // The reader stopped at the bound: what it took from the stream is
        // no more than the budget and one buffer.
        EXPECT_LE(file.m_pos, kBudget + 4096);
        EXPECT_LE(ar.LoadCharged(), kBudget);
    }
}

TEST(MessageBudget, AnnouncedCountsAreChargedOnlyAsValuesArrive) {
    // A count of two billion on a stream of a few values: end of file, with
    // no more charged than the values that came.
    std::vector<uint8_t> stream = Stream({Integers(10)});
    const uint32_t huge = 2000000000;
    std::memcpy(stream.data() + stream.size() - 10 * 9 - 4, &huge, 4);
    CMemoryFile file(stream);
    CArchive ar(&file, CArchive::load);
    ar.SetLoadBudget(1 << 20);
    CQBXMessage read;
    try {
        read.Serialize(ar);
        ADD_FAILURE() << "a cut message was read";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
    }
    EXPECT_LE(ar.LoadCharged(), 16 * sizeof(CQBXMessageData));
}

TEST(MessageBudget, TheCountStartsAgainWithEachMessage) {
    constexpr size_t kBudget = 64 * 1024;
    // Each fits; the three together would not.
    const CQBXMessage m = OneText(kBudget / 2);
    CMemoryFile file(Stream({m, m, m}));
    CArchive ar(&file, CArchive::load);
    ar.SetLoadBudget(kBudget);
    for (int i = 0; i < 3; ++i) {
        CQBXMessage read;
        ASSERT_NO_THROW(read.Serialize(ar)) << "message " << i;
        std::string text;
        read.GetAt(0, text);
        EXPECT_EQ(text.size(), kBudget / 2);
    }
    EXPECT_EQ(file.Remaining(), 0u);
}

TEST(MessageBudget, MemoryPerIntegerValue) {
    // The figure that the bounds of the engines are set against.
    constexpr int kValues = 100000;
    CMemoryFile file(Stream({Integers(kValues)}));
    CArchive ar(&file, CArchive::load);
    CQBXMessage read;
    ar.SetLoadBudget(size_t(1) << 30);
    read.Serialize(ar);
    ASSERT_EQ(read.GetValueCount(), kValues);
    const double wire = 9.0;
    const double held = double(HeldBytes(read)) / kValues;
    std::cout << "[figure] memory per integer value read: " << held << " bytes for " << wire
              << " on the wire, factor " << held / wire << "\n";
    ::testing::Test::RecordProperty("memory per integer value", std::to_string(held));
    // The list is as long as its values, not twice.
    EXPECT_EQ(read.m_values.capacity(), size_t(kValues));
}

} // namespace
