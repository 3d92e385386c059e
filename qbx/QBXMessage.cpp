/*
 * Implements a message as an id plus a list of typed values, each holding a text, a byte block or
 * a small raw value, and moves it through a CArchive in both directions. Serialize writes the
 * class record, id, count and values, and reads them back in that same order. Byte blocks are
 * malloc'ed and have one owner at a time. Reading, SetAt and PassStorageTo hand a used block on
 * through m_spare, so repeated messages can avoid allocating.
 */
#include "QBXMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

#include "platform/Archive.h"
#include "platform/Assert.h"
#include "platform/Exceptions.h"
#include "platform/LittleEndian.h"

namespace {
// A copy of `length` bytes in a fresh malloc'ed block (realloc-able, so a
// reader can grow the same kind of block).
uint8_t* CopyBlock(const void* data, uint32_t length) {
    // Null for zero bytes keeps the buffer's rule that the pointer is null exactly when the size
    // is 0.
    if (length == 0)
        return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(length));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, data, length);
    return block;
}
} // namespace

// CQBXDataBuffer

CQBXDataBuffer::CQBXDataBuffer(const CQBXDataBuffer& other)
    : m_pData(CopyBlock(other.m_pData, other.m_size)), m_size(other.m_size) {}

CQBXDataBuffer::CQBXDataBuffer(CQBXDataBuffer&& other) noexcept
    : m_pData(other.m_pData), m_size(other.m_size) {
    other.m_pData = nullptr;
    other.m_size = 0;
}

CQBXDataBuffer& CQBXDataBuffer::operator=(const CQBXDataBuffer& other) {
    if (this != &other)
        SetData(other.m_pData, other.m_size);
    return *this;
}

CQBXDataBuffer& CQBXDataBuffer::operator=(CQBXDataBuffer&& other) noexcept {
    // Without this check a self-move would free the very block it is about to take.
    if (this != &other) {
        std::free(m_pData);
        m_pData = other.m_pData;
        m_size = other.m_size;
        other.m_pData = nullptr;
        other.m_size = 0;
    }
    return *this;
}

CQBXDataBuffer::~CQBXDataBuffer() {
    std::free(m_pData);
}

size_t CQBXDataBuffer::Capacity() const noexcept {
    // The allocator is asked for the block's real size, so no capacity is stored. This works only
    // because every block comes from malloc, and the answer may exceed what was requested.
    return m_pData ? malloc_usable_size(m_pData) : 0;
}

// A new block is made before the old one goes, so `data` may point into
// this buffer's own bytes.
void CQBXDataBuffer::SetData(const void* data, uint32_t length) {
    if (length > 0 && Capacity() >= length) {
        // The source may overlap this block, hence memmove. Storing 40 bytes over 100 keeps the
        // block and only lowers m_size; a length of 0 skips this branch and ends with no block.
        std::memmove(m_pData, data, length);
        m_size = length;
        return;
    }
    uint8_t* block = CopyBlock(data, length);
    std::free(m_pData);
    m_pData = block;
    m_size = length;
}

void CQBXDataBuffer::Adopt(uint8_t* block, uint32_t length) noexcept {
    // The old block goes first, so the caller must not pass the one this buffer already holds.
    std::free(m_pData);
    m_pData = length ? block : nullptr;
    m_size = block ? length : 0;
}

void CQBXDataBuffer::Free() noexcept {
    std::free(m_pData);
    m_pData = nullptr;
    m_size = 0;
}

// CQBXMessageData

CQBXMessageData::CQBXMessageData() = default;

CQBXMessageData::CQBXMessageData(const std::string& text) : m_string(text) {}

CQBXMessageData::CQBXMessageData(int32_t value) : m_type(typeInteger) {
    qbx::StoreLittle(m_value, value);
}

CQBXMessageData::CQBXMessageData(const void* data, uint32_t length) : m_type(typeBuffer) {
    m_buffer.SetData(data, length);
}

CQBXMessageData& CQBXMessageData::operator=(const CQBXMessageData& other) {
    if (this == &other)
        return *this;
    m_buffer = other.m_buffer;
    m_string = other.m_string;
    m_type = other.m_type;
    std::memcpy(m_value, other.m_value, sizeof m_value);
    return *this;
}

int32_t CQBXMessageData::GetInteger() const {
    // The type is not checked: text and byte values keep m_value zeroed, so they read as 0.
    return qbx::LoadLittle<int32_t>(m_value);
}

void CQBXMessageData::Write(CArchive& ar) const {
    ar.WriteByte(m_type);
    switch (m_type) {
    case typeString:
        ar.WriteString(m_string);
        break;
    case typeBuffer:
        ar.WriteDword(m_buffer.m_size);
        ar.Write(m_buffer.m_pData, m_buffer.m_size);
        break;
    default:
        // Any type other than text or bytes travels as the eight raw bytes. Read does the same, so
        // both sides stay in step even for a type unknown here.
        ar.Write(m_value, sizeof m_value);
        break;
    }
}

void CQBXMessageData::Read(CArchive& ar, CQBXDataBuffer* spare) {
    m_type = ar.ReadByte();
    std::memset(m_value, 0, sizeof m_value);
    m_buffer.Free();
    m_string.clear();
    switch (m_type) {
    case typeString:
        ar.ReadString(m_string);
        break;
    case typeBuffer: {
        const uint32_t length = ar.ReadDword();
        // Memory that is already ours may take the bytes; anything larger
        // grows only as they arrive.
        if (spare && length > 0 && spare->Capacity() >= length) {
            // The bytes are read before the block changes hands. If the read throws, the block
            // stays with `spare` and this value stays empty.
            ar.Read(spare->m_pData, length);
            m_buffer = std::move(*spare);
            // The move brought the spare's old size along. A spare that last held 4096 bytes and
            // now takes 100 must report 100.
            m_buffer.m_size = length;
            break;
        }
        m_buffer.Adopt(ar.ReadGrowingBlock(length), length);
        break;
    }
    default:
        ar.Read(m_value, sizeof m_value);
        break;
    }
}

// CQBXMessage

const CRuntimeClass CQBXMessage::classCQBXMessage = {"CQBXMessage", 1 | VERSIONABLE_SCHEMA,
                                                     &CQBXMessage::CreateObject};

namespace {
// A reader resolves class records by name, so the class must be known before
// main runs; the registry itself is built on first use.
const bool g_registered = (CRuntimeClass::Register(&CQBXMessage::classCQBXMessage), true);
} // namespace

CObject* CQBXMessage::CreateObject() {
    return new CQBXMessage;
}

CQBXMessage::CQBXMessage(const CQBXMessage& other) : m_id(other.m_id), m_values(other.m_values) {}

CQBXMessage& CQBXMessage::operator=(const CQBXMessage& other) {
    if (this != &other) {
        m_id = other.m_id;
        m_values = other.m_values;
    }
    return *this;
}

void CQBXMessage::Add(const std::string& text) {
    m_values.emplace_back(text);
}

CQBXMessageData& CQBXMessage::SlotAt(int index) {
    if (index < 0)
        throw CInvalidArgException();
    // Setting index 3 in a message with one value makes four. Indexes 1 and 2 become default
    // values, which are empty texts, and are sent like the others. Growing the list invalidates
    // earlier slot references and ValueAt pointers.
    if (size_t(index) >= m_values.size())
        m_values.resize(size_t(index) + 1);
    return m_values[size_t(index)];
}

void CQBXMessage::SetAt(int index, int32_t value) {
    CQBXMessageData& slot = SlotAt(index);
    slot.m_buffer.Free();
    slot.m_string.clear();
    slot.m_type = CQBXMessageData::typeInteger;
    // The integer fills only part of the eight bytes, and all eight are sent, so remains of an
    // earlier value must go first.
    std::memset(slot.m_value, 0, sizeof slot.m_value);
    qbx::StoreLittle(slot.m_value, value);
}

void CQBXMessage::SetAt(int index, const void* data, uint32_t length) {
    CQBXMessageData& slot = SlotAt(index);
    // The spare is taken only when the slot has no block and the spare has room; SetData then
    // copies into it without allocating.
    if (!slot.m_buffer.m_pData && length > 0 && m_spare.Capacity() >= length)
        slot.m_buffer = std::move(m_spare);
    slot.m_buffer.SetData(data, length);
    slot.m_string.clear();
    slot.m_type = CQBXMessageData::typeBuffer;
    std::memset(slot.m_value, 0, sizeof slot.m_value);
}

void CQBXMessage::SetAt(int index, const std::string& text) {
    CQBXMessageData& slot = SlotAt(index);
    slot.m_buffer.Free();
    slot.m_string = text;
    slot.m_type = CQBXMessageData::typeString;
    std::memset(slot.m_value, 0, sizeof slot.m_value);
}

const CQBXMessageData* CQBXMessage::ValueAt(int index) const {
    if (index < 0 || size_t(index) >= m_values.size())
        return nullptr;
    return &m_values[size_t(index)];
}

void CQBXMessage::GetAt(int index, std::string& text) const {
    // A value of another type has an empty m_string, so `text` becomes empty; only a bad index
    // leaves it alone.
    if (const CQBXMessageData* v = ValueAt(index))
        text = v->m_string;
}

void CQBXMessage::GetAt(int index, int32_t& value) const {
    if (const CQBXMessageData* v = ValueAt(index))
        value = v->GetInteger();
}

void CQBXMessage::GetAt(int index, void* data, uint32_t& length) const {
    const CQBXMessageData* v = ValueAt(index);
    if (!v)
        return;
    // The length is set even when `data` is null, so a caller can ask, allocate and call again. A
    // value of another type gives 0.
    length = v->m_buffer.m_size;
    if (v->m_type == CQBXMessageData::typeBuffer && data && length)
        std::memcpy(data, v->m_buffer.m_pData, length);
}

void CQBXMessage::PassStorageTo(CQBXMessage& next) {
    QBX_ASSERT(&next != this, "storage passes to another message");
    // A spare that `next` already has wins, and this message's own spare then stays here.
    if (!next.m_spare.m_pData) {
        if (m_spare.m_pData) {
            next.m_spare = std::move(m_spare);
        } else {
            for (CQBXMessageData& value : m_values) {
                if (value.m_buffer.m_pData) {
                    next.m_spare = std::move(value.m_buffer);
                    break;
                }
            }
        }
    }
    // Frees the blocks that were not handed on, but keeps the list's capacity for the next read.
    m_values.clear();
}

void CQBXMessage::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar.WriteClass(&classCQBXMessage);
        ar.WriteDword(uint32_t(m_id));
        ar.WriteDword(uint32_t(m_values.size()));
        for (const CQBXMessageData& value : m_values)
            value.Write(ar);
        return;
    }

    // With a schema other than 1 the read returns without throwing, and the id and values stay as
    // they were.
    uint16_t schema = 0;
    ar.ReadClass(&schema, &classCQBXMessage);
    // Another schema's body layout is unknown; it stays in the stream.
    if (schema != 1)
        return;
    ar.BeginLoadCharge();
    m_id = int32_t(ar.ReadDword());
    const auto count = int32_t(ar.ReadDword());
    // One block is rescued before the clear below would free it; the first bytes value that fits
    // will take it.
    if (!m_spare.m_pData) {
        for (CQBXMessageData& value : m_values) {
            if (value.m_buffer.m_pData) {
                m_spare = std::move(value.m_buffer);
                break;
            }
        }
    }
    m_values.clear();
    // The list grows with the values that arrive, never to the count that
    // the peer announces. A new block of the list is charged to the
    // archive's budget before it is made, while the old one still counts:
    // for a moment both exist.
    for (int32_t i = 0; i < count; ++i) {
        if (m_values.size() == m_values.capacity()) {
            const size_t old = m_values.capacity();
            // For a count of 5, an empty list grows to 1, 2, 4 and then 5, not 8. The size is
            // below the count here, so each step adds room.
            const size_t grown = std::min(std::max<size_t>(2 * old, 1), size_t(count));
            ar.ChargeLoad(grown * sizeof(CQBXMessageData));
            m_values.reserve(grown);
            ar.CreditLoad(old * sizeof(CQBXMessageData));
        }
        // Room was reserved above, so this never reallocates outside the budget.
        m_values.emplace_back();
        try {
            m_values.back().Read(ar, &m_spare);
        } catch (...) {
            // Only the half-read value is dropped. The new id and the values completed before the
            // failure remain in the message while the exception goes on to the caller.
            m_values.pop_back();
            throw;
        }
    }
}
