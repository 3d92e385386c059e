#include "DownloadOffer.h"

#include <cassert>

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
