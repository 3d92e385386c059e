// The message family: a message, its typed values and their owned bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Object.h"

class CArchive;

class CQBXDataBuffer {
public:
    CQBXDataBuffer() = default;
    CQBXDataBuffer(const CQBXDataBuffer& other);
    CQBXDataBuffer(CQBXDataBuffer&& other) noexcept;
    CQBXDataBuffer& operator=(const CQBXDataBuffer& other);
    CQBXDataBuffer& operator=(CQBXDataBuffer&& other) noexcept;
    virtual ~CQBXDataBuffer();

    // Copies `length` bytes in (none for 0); the block is kept when it has
    // room for them, else replaced.
    void SetData(const void* data, uint32_t length);
    // Room in the block, at least m_size.
    size_t Capacity() const noexcept;
    // Takes a malloc'ed block of `length` bytes.
    void Adopt(uint8_t* block, uint32_t length) noexcept;
    void Free() noexcept;

    uint8_t* m_pData = nullptr; // null exactly when m_size is 0
    uint32_t m_size = 0;
};

class CQBXMessageData {
public:
    enum Type : uint8_t { typeInteger = 5, typeString = 10, typeBuffer = 11 };

    CQBXMessageData();
    explicit CQBXMessageData(const std::string& text);
    explicit CQBXMessageData(int32_t value);
    CQBXMessageData(const void* data, uint32_t length);
    CQBXMessageData(const CQBXMessageData& other) = default;
    CQBXMessageData(CQBXMessageData&& other) noexcept = default;
    CQBXMessageData& operator=(const CQBXMessageData& other);
    CQBXMessageData& operator=(CQBXMessageData&& other) noexcept = default;
    virtual ~CQBXMessageData() = default;

    int32_t GetInteger() const;
    void Write(CArchive& ar) const;
    // `spare`, when it has room, takes the bytes of a bytes value, so that a
    // message read again and again allocates nothing for them.
    void Read(CArchive& ar, CQBXDataBuffer* spare = nullptr);

    uint8_t m_type = typeString;
    uint8_t m_value[8] = {};
    std::string m_string;
    CQBXDataBuffer m_buffer;
};

class CQBXMessage : public CObject {
public:
    CQBXMessage() = default;
    explicit CQBXMessage(int32_t id) : m_id(id) {}
    CQBXMessage(const CQBXMessage& other);
    CQBXMessage(CQBXMessage&& other) noexcept = default;
    CQBXMessage& operator=(const CQBXMessage& other);
    CQBXMessage& operator=(CQBXMessage&& other) noexcept = default;
    ~CQBXMessage() override = default;

    static const CRuntimeClass classCQBXMessage;
    const CRuntimeClass* GetRuntimeClass() const override { return &classCQBXMessage; }
    static CObject* CreateObject();

    int32_t GetId() const { return m_id; }
    void SetId(int32_t id) { m_id = id; }
    int GetValueCount() const { return int(m_values.size()); }

    void Add(const std::string& text);
    // A negative index throws CInvalidArgException and changes nothing.
    void SetAt(int index, int32_t value);
    void SetAt(int index, const void* data, uint32_t length);
    void SetAt(int index, const std::string& text);
    // Out of range: the out-parameters keep what they had.
    void GetAt(int index, std::string& text) const;
    void GetAt(int index, int32_t& value) const;
    // `data` must have room for the value's whole length; null asks the length.
    void GetAt(int index, void* data, uint32_t& length) const;
    // The value at `index`, or null; lets a reader look without copying.
    const CQBXMessageData* ValueAt(int index) const;

    void Serialize(CArchive& ar) override;

    // Leaves this message without values and hands the block of its bytes
    // to `next`, for the next bytes value that `next` reads or is given: a
    // batch of answers then holds one block, not one for each message.
    void PassStorageTo(CQBXMessage& next);

    int32_t m_id = 0;
    std::vector<CQBXMessageData> m_values;

private:
    CQBXMessageData& SlotAt(int index);

    // A block left by values that a read or a reuse dropped, for the next
    // bytes value of this message; never copied with the message.
    CQBXDataBuffer m_spare;
};
