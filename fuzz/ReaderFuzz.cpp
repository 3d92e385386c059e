// Reads messages from arbitrary bytes until the stream fails. A finding is a
// sanitizer report, a failure other than the library's own, a result that
// depends on how the bytes were split into reads, or a message that does not
// come back unchanged from being written and read again, or a reading of the
// download offer's values that breaks its own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DownloadOffer.h"
#include "MessageStreams.h"
#include "QBXMessage.h"
#include "QBXShareProtocol.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

namespace {
struct Outcome {
    std::vector<CQBXMessage> messages;
    std::string end;
};

Outcome ReadAll(const std::vector<uint8_t>& bytes, uint32_t maxRead) {
    Outcome out;
    CMemoryFile file(bytes, maxRead);
    CArchive ar(&file, CArchive::load);
    // One object for the whole stream, as an engine may reuse its own.
    CQBXMessage m;
    try {
        for (;;) {
            m.Serialize(ar);
            out.messages.push_back(m);
        }
    } catch (const CArchiveException& e) {
        out.end = "archive " + std::to_string(e.m_cause);
    } catch (const CFileException& e) {
        out.end = "file " + std::to_string(e.m_cause);
    } catch (const CInvalidArgException&) {
        out.end = "invalid argument";
    } catch (const std::bad_alloc&) {
        out.end = "out of memory";
    }
    return out;
}

std::vector<uint8_t> Write(const CQBXMessage& m) {
    CMemoryFile file;
    CArchive ar(&file, CArchive::store);
    CQBXMessage copy = m;
    copy.Serialize(ar);
    ar.Flush();
    return file.m_written;
}

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Whatever a peer sends, what the offer's readers take from it holds
// together: an offset served from is 0 or the one offered and within the
// length, a resume asked for starts at a chunk, a reason fits one line.
void CheckOfferReadings(const CQBXMessage& m) {
    for (uint64_t offered : {uint64_t(0), uint64_t(kChunkSize), uint64_t(1) << 32}) {
        uint64_t offset = 1, length = 0;
        if (ReadAcceptance(m, offered, offset, length))
            Check((offset == 0 || offset == offered) && offset <= length);
    }
    CSha256::Digest prefix{};
    Check(ReadOfferedResume(m, prefix) % kChunkSize == 0);
    std::string reason;
    if (ReadError(m, reason)) {
        Check(reason.size() <= kMaxErrorReasonBytes);
        for (char c : reason)
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    CSha256::Digest digest{};
    ReadEndDigest(m, digest);
    HasOffer(m);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const Outcome whole = ReadAll(bytes, UINT32_MAX);
    const Outcome pieces = ReadAll(bytes, uint32_t(1 + size % 5));
    Check(whole.end == pieces.end);
    Check(whole.messages.size() == pieces.messages.size());
    for (size_t i = 0; i < whole.messages.size(); ++i)
        Check(SameMessage(whole.messages[i], pieces.messages[i]));

    for (const CQBXMessage& m : whole.messages) {
        CheckOfferReadings(m);
        const std::vector<uint8_t> written = Write(m);
        CMemoryFile file(written, 3);
        CArchive ar(&file, CArchive::load);
        CQBXMessage back;
        back.Serialize(ar);
        Check(SameMessage(back, m));
        Check(ar.IsBufferEmpty() && file.Remaining() == 0);
        // The writer's form is canonical: writing what was read gives the
        // same bytes again.
        Check(Write(back) == written);
    }
    return 0;
}
