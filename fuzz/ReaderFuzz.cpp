// Reads messages from arbitrary bytes until the stream fails. A finding is a
// sanitizer report, a failure other than the library's own, a result that
// depends on how the bytes were split into reads, or a message that does not
// come back unchanged from being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MessageStreams.h"
#include "QBXMessage.h"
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
