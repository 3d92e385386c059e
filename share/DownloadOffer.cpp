#include "DownloadOffer.h"

#include <cassert>
#include <string>

#include "QBXMessage.h"
#include "QBXShareProtocol.h"

namespace {

bool ReadLittle64(const CQBXMessageData* value, uint64_t& out) {
    if (!value || value->m_type != CQBXMessageData::typeBuffer || value->m_buffer.m_size != 8)
        return false;
    out = 0;
    for (int i = 7; i >= 0; --i)
        out = out << 8 | value->m_buffer.m_pData[i];
    return true;
}

void SetLittle64(CQBXMessage& message, int index, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
    message.SetAt(index, bytes, sizeof bytes);
}

} // namespace

void AddOffer(CQBXMessage& request) {
    static const uint8_t kFreshOffset[kOfferOffsetBytes] = {};
    assert(request.GetValueCount() == kOfferTagIndex && "the offer follows the name");
    request.Add(kOfferTag);
    request.SetAt(kOfferOffsetIndex, kFreshOffset, kOfferOffsetBytes);
    request.SetAt(kOfferDigestIndex, nullptr, 0);
}

bool ReadAcceptance(const CQBXMessage& answer, uint64_t& length) {
    const CQBXMessageData* announced = answer.ValueAt(0);
    const CQBXMessageData* tag = answer.ValueAt(kOfferTagIndex);
    if (!announced || announced->m_type != CQBXMessageData::typeInteger || !tag ||
        tag->m_type != CQBXMessageData::typeString || tag->m_string != kAcceptedTag)
        return false;
    uint64_t offset = 0;
    uint64_t full = 0;
    if (!ReadLittle64(answer.ValueAt(kAcceptedOffsetIndex), offset) || offset != 0 ||
        !ReadLittle64(answer.ValueAt(kAcceptedLengthIndex), full) ||
        uint32_t(full) != uint32_t(announced->GetInteger()))
        return false;
    length = full;
    return true;
}

bool HasOffer(const CQBXMessage& request) {
    const CQBXMessageData* tag = request.ValueAt(kOfferTagIndex);
    return tag && tag->m_type == CQBXMessageData::typeString && tag->m_string == kOfferTag;
}

void AcceptOffer(CQBXMessage& answer, uint64_t length) {
    // A resume is not offered yet: every download is served from byte 0.
    answer.SetAt(kOfferTagIndex, std::string(kAcceptedTag));
    SetLittle64(answer, kAcceptedOffsetIndex, 0);
    SetLittle64(answer, kAcceptedLengthIndex, length);
}
