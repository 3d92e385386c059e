/*
 * Writes and reads the extra values that a download request, its answer and its end carry.
 * AddOffer puts a tag, an offset and a prefix digest into the request; the serving side finds them
 * with HasOffer and ReadOfferedResume, then rewrites the message with AcceptOffer or SetError.
 * ReadAcceptance, ReadError and ReadEndDigest take the results apart on the client. Each value is
 * checked for its type, and a buffer for its exact size, before its bytes are used.
 */
#include "DownloadOffer.h"

#include <cassert>
#include <cstring>
#include <string>

#include "QBXMessage.h"
#include "QBXShareProtocol.h"
#include "platform/LittleEndian.h"

namespace {

bool ReadLittle64(const CQBXMessageData* value, uint64_t& out) {
    if (!value || value->m_type != CQBXMessageData::typeBuffer || value->m_buffer.m_size != 8)
        return false;
    out = qbx::LoadLittle<uint64_t>(value->m_buffer.m_pData);
    return true;
}

void SetLittle64(CQBXMessage& message, int index, uint64_t value) {
    uint8_t bytes[8];
    qbx::StoreLittle(bytes, value);
    message.SetAt(index, bytes, sizeof bytes);
}

bool ReadDigest(const CQBXMessageData* value, CSha256::Digest& digest) {
    if (!value || value->m_type != CQBXMessageData::typeBuffer ||
        value->m_buffer.m_size != kOfferDigestBytes)
        return false;
    std::memcpy(digest.data(), value->m_buffer.m_pData, digest.size());
    return true;
}

bool IsText(const CQBXMessageData* value, const char* text) {
    return value && value->m_type == CQBXMessageData::typeString && value->m_string == text;
}

} // namespace

// The asserts are gone in a build with NDEBUG, so the caller must pass a request that ends just
// before the tag and an offset on a chunk boundary. Offset 0 sends an empty digest, as there is no
// prefix to compare.
void AddOffer(CQBXMessage& request, uint64_t offset, const CSha256::Digest& prefix) {
    assert(request.GetValueCount() == kOfferTagIndex && "the offer follows the name");
    assert(offset % kChunkSize == 0 && "a resume starts at a chunk");
    request.Add(kOfferTag);
    SetLittle64(request, kOfferOffsetIndex, offset);
    if (offset == 0)
        request.SetAt(kOfferDigestIndex, nullptr, 0);
    else
        request.SetAt(kOfferDigestIndex, prefix.data(), uint32_t(prefix.size()));
}

bool ReadAcceptance(const CQBXMessage& answer, uint64_t offered, uint64_t& offset,
                    uint64_t& length) {
    const CQBXMessageData* announced = answer.ValueAt(0);
    if (!announced || announced->m_type != CQBXMessageData::typeInteger ||
        !IsText(answer.ValueAt(kOfferTagIndex), kAcceptedTag))
        return false;
    uint64_t from = 0;
    uint64_t full = 0;
    // The server may start over at 0 but may not pick another offset. Value 0 holds only 32 bits,
    // so just the low half of the length is compared: 5368709120 must be announced as 1073741824.
    // The outputs are set only after every check has passed.
    if (!ReadLittle64(answer.ValueAt(kAcceptedOffsetIndex), from) ||
        (from != 0 && from != offered) ||
        !ReadLittle64(answer.ValueAt(kAcceptedLengthIndex), full) || from > full ||
        uint32_t(full) != uint32_t(announced->GetInteger()))
        return false;
    offset = from;
    length = full;
    return true;
}

bool ReadError(const CQBXMessage& message, std::string& reason) {
    if (!IsText(message.ValueAt(kErrorTagIndex), kErrorTag))
        return false;
    reason.clear();
    const CQBXMessageData* value = message.ValueAt(kErrorReasonIndex);
    // The tag alone makes it an error, so a missing reason still returns true, with an empty text.
    if (!value || value->m_type != CQBXMessageData::typeString)
        return true;
    // Without the cast, a signed char would put UTF-8 bytes from 0x80 on below 0x20 and turn them
    // into '?'.
    for (char c : value->m_string.substr(0, kMaxErrorReasonBytes))
        reason += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return true;
}

bool ReadEndDigest(const CQBXMessage& end, CSha256::Digest& digest) {
    return ReadDigest(end.ValueAt(kEndDigestIndex), digest);
}

bool HasOffer(const CQBXMessage& request) {
    return IsText(request.ValueAt(kOfferTagIndex), kOfferTag);
}

uint64_t ReadOfferedResume(const CQBXMessage& request, CSha256::Digest& prefix) {
    uint64_t offset = 0;
    // With chunks of 1024 bytes an offset of 1536 leaves 512 over and becomes a fresh download.
    // `prefix` is written only when the result is not 0.
    if (!ReadLittle64(request.ValueAt(kOfferOffsetIndex), offset) || offset % kChunkSize != 0 ||
        (offset > 0 && !ReadDigest(request.ValueAt(kOfferDigestIndex), prefix)))
        return 0;
    return offset;
}

void AcceptOffer(CQBXMessage& answer, uint64_t offset, uint64_t length) {
    answer.SetAt(kOfferTagIndex, std::string(kAcceptedTag));
    SetLittle64(answer, kAcceptedOffsetIndex, offset);
    SetLittle64(answer, kAcceptedLengthIndex, length);
    // Cuts off whatever the request carried after these values.
    answer.m_values.resize(kAcceptedLengthIndex + 1);
}

void SetError(CQBXMessage& message, const std::string& reason) {
    message.SetAt(0, int32_t(0));
    message.SetAt(kErrorTagIndex, std::string(kErrorTag));
    message.SetAt(kErrorReasonIndex, reason.substr(0, kMaxErrorReasonBytes));
    message.m_values.resize(kErrorReasonIndex + 1);
}

void SetEndDigest(CQBXMessage& end, const CSha256::Digest& digest) {
    end.SetAt(kEndDigestIndex, digest.data(), uint32_t(digest.size()));
}
