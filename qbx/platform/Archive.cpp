#include "Archive.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Exceptions.h"
#include "File.h"
#include "LittleEndian.h"
#include "Object.h"

namespace {
// Reads of announced lengths go in steps of this size, so that storage is
// grown only for bytes that have actually arrived.
constexpr size_t kGrowStep = 64 * 1024;
constexpr size_t kMaxClassName = 64;
// 0xFFFF announces a full class record. Otherwise the high bit marks a reference whose low 15 bits
// are the index, and 0x7FFF says that a 32-bit reference follows, marked by its own high bit.
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigObjectTag = 0x7FFF;
constexpr uint32_t kBigClassTag = 0x80000000;

// Each branch puts the high bits in the lead byte and six bits in each following one: 0x20AC takes
// the third branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(const std::string& units) {
    std::string out;
    out.reserve(units.size() + units.size() / 2);
    const size_t n = units.size() / 2;
    auto unitAt = [&](size_t i) { return qbx::LoadLittle<uint16_t>(units.data() + 2 * i); };
    for (size_t i = 0; i < n; ++i) {
        const uint16_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            const uint16_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((uint32_t(u - 0xD800) << 10) | (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}
} // namespace

CArchive::CArchive(CFile* pFile, unsigned mode, int bufferSize)
    : m_pFile(pFile), m_nMode(mode), m_nMaxBufSize(bufferSize > 0 ? size_t(bufferSize) : 4096) {
    // Loading: [cur, max) is unread. Storing: [buffer, cur) is held and
    // [cur, max) is room. No block until the first byte needs one.
    m_pBufCur = m_pBufMax = nullptr;
}

// Moves the live bytes to the front of a new block and rebuilds both cursors for the archive's
// direction. The capacity must not be less than the bytes held. Pointers into the old block are
// invalid afterwards, so callers compute room again.
void CArchive::Resize(size_t capacity) {
    auto block = std::make_unique<uint8_t[]>(capacity);
    uint8_t* const base = m_buffer.get();
    if (IsLoading()) {
        const size_t held = BufferedCount();
        if (held)
            std::memcpy(block.get(), m_pBufCur, held);
        m_pBufCur = block.get();
        m_pBufMax = block.get() + held;
    } else {
        const size_t held = size_t(m_pBufCur - base);
        if (held)
            std::memcpy(block.get(), base, held);
        m_pBufCur = block.get() + held;
        m_pBufMax = block.get() + capacity;
    }
    m_buffer = std::move(block);
    m_nBufSize = capacity;
}

void CArchive::EnsureBuffer() {
    if (!m_buffer)
        Resize(std::min(kFirstBufferSize, m_nMaxBufSize));
}

void CArchive::ReleaseIdleBuffer() {
    // A buffer of the first size or smaller is kept, which also covers the case of no buffer at
    // all.
    if (m_nBufSize <= kFirstBufferSize)
        return;
    const bool empty = IsLoading() ? BufferedCount() == 0 : m_pBufCur == m_buffer.get();
    if (!empty)
        return;
    m_buffer.reset();
    m_nBufSize = 0;
    m_pBufCur = m_pBufMax = nullptr;
}

CArchive::~CArchive() {
    if (IsStoring() && !m_bAborted && !(m_nMode & bNoFlushOnDelete))
        qbx::CatchDataErrors([this] { Flush(); });
}

size_t CArchive::FillBuffer() {
    if (!IsLoading())
        throw CArchiveException(CArchiveException::writeOnly);
    EnsureBuffer();
    uint8_t* const base = m_buffer.get();
    const size_t held = BufferedCount();
    // Unread bytes move to the front so that all free room lies in one run behind them.
    if (m_pBufCur != base) {
        if (held)
            std::memmove(base, m_pBufCur, held);
        m_pBufCur = base;
        m_pBufMax = base + held;
    }
    size_t room = m_nBufSize - held;
    if (room == 0 && m_nBufSize < m_nMaxBufSize) {
        Resize(m_nMaxBufSize);
        room = m_nBufSize - held;
    }
    // The buffer is at its maximum size and full of unread bytes. The file is not asked, so a
    // caller must consume something first; otherwise this 0 looks the same as the end of data.
    if (room == 0)
        return 0;
    const uint32_t got = m_pFile->Read(m_pBufMax, uint32_t(std::min<size_t>(room, UINT32_MAX)));
    m_pBufMax += got;
    // A read that filled the room says the bytes come faster than they are
    // taken: later reads get the whole buffer.
    if (got == room && m_nBufSize < m_nMaxBufSize)
        Resize(m_nMaxBufSize);
    return got;
}

void CArchive::Read(void* buffer, size_t count) {
    if (!IsLoading())
        throw CArchiveException(CArchiveException::writeOnly);
    if (count == 0)
        return;
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t held = BufferedCount();
    if (count <= held) {
        std::memcpy(out, m_pBufCur, count);
        m_pBufCur += count;
        return;
    }
    if (held) {
        std::memcpy(out, m_pBufCur, held);
        out += held;
        count -= held;
    }
    EnsureBuffer();
    // The held bytes are already copied out, so the buffer counts as empty from here. Without this
    // reset, direct reads from the file would leave those old bytes to be delivered a second time.
    m_pBufCur = m_pBufMax = m_buffer.get();
    while (count > 0) {
        // With a 4096-byte buffer and 9000 bytes still wanted, the read goes directly to the
        // destination. If 6000 arrive, the remaining 3000 go through the buffer, which may also
        // take in bytes of the next value.
        if (count >= m_nBufSize) {
            // Large runs go straight to their destination; nothing is read
            // beyond them.
            const uint32_t got = m_pFile->Read(out, uint32_t(std::min<size_t>(count, UINT32_MAX)));
            if (got == 0)
                throw CArchiveException(CArchiveException::endOfFile);
            out += got;
            count -= got;
            continue;
        }
        if (FillBuffer() == 0)
            throw CArchiveException(CArchiveException::endOfFile);
        const size_t take = std::min(count, BufferedCount());
        std::memcpy(out, m_pBufCur, take);
        m_pBufCur += take;
        out += take;
        count -= take;
    }
}

void CArchive::Write(const void* buffer, size_t count) {
    if (IsLoading())
        throw CArchiveException(CArchiveException::readOnly);
    if (m_bAborted)
        throw CArchiveException(CArchiveException::genericException);
    // An empty bytes value has no block; memcpy must not see its null.
    if (count == 0)
        return;
    const auto* in = static_cast<const uint8_t*>(buffer);
    size_t room = size_t(m_pBufMax - m_pBufCur);
    if (count > room && m_nBufSize < m_nMaxBufSize) {
        // The answers of a batch gather before one hand-over: the buffer
        // grows to its full size first.
        const size_t held = size_t(m_pBufCur - m_buffer.get());
        const size_t first = std::min(kFirstBufferSize, m_nMaxBufSize);
        // Anything that fits the first size gets that; the rest goes to the maximum at once. With
        // 4000 bytes held and 200 to add, 4200 exceeds 4096, so the full size is taken.
        Resize(held + count <= first ? first : m_nMaxBufSize);
        room = size_t(m_pBufMax - m_pBufCur);
    }
    if (count <= room) {
        std::memcpy(m_pBufCur, in, count);
        m_pBufCur += count;
        return;
    }
    // The block is topped up before it is handed over, so the file receives a full buffer.
    if (room)
        std::memcpy(m_pBufCur, in, room);
    m_pBufCur += room;
    in += room;
    count -= room;
    // Buffered bytes must reach the file before the direct writes below, or the stream would be
    // out of order.
    FlushBuffer();
    while (count >= m_nBufSize) {
        const size_t step = std::min<size_t>(count, UINT32_MAX);
        m_pFile->Write(in, uint32_t(step));
        in += step;
        count -= step;
    }
    // Fewer than m_nBufSize bytes are left and the buffer is empty, so the tail fits without a
    // check.
    std::memcpy(m_pBufCur, in, count);
    m_pBufCur += count;
}

void CArchive::FlushBuffer() {
    uint8_t* const base = m_buffer.get();
    const size_t held = size_t(m_pBufCur - base);
    // Dropped before the hand-over: after a failed send the stream is lost,
    // and a later flush (the destructor's) must not try again.
    m_pBufCur = base;
    if (held)
        m_pFile->Write(base, uint32_t(held));
}

void CArchive::Flush() {
    if (IsStoring() && !m_bAborted)
        FlushBuffer();
}

// Afterwards Write throws and Flush does nothing, so the destructor sends nothing either. A
// loading archive only gets the flag and keeps its unread bytes.
void CArchive::Abort() {
    m_bAborted = true;
    if (IsStoring())
        m_pBufCur = m_buffer.get();
}

// Fixed-width fields: a memcpy from the buffer when the bytes are there, the
// general Read only when they must still come from the file.
template <class T> T CArchive::ReadFixed() {
    if (IsLoading() && BufferedCount() >= sizeof(T)) {
        const T v = qbx::LoadLittle<T>(m_pBufCur);
        m_pBufCur += sizeof(T);
        return v;
    }
    uint8_t bytes[sizeof(T)];
    Read(bytes, sizeof bytes);
    return qbx::LoadLittle<T>(bytes);
}

uint8_t CArchive::ReadByte() {
    return ReadFixed<uint8_t>();
}
uint16_t CArchive::ReadWord() {
    return ReadFixed<uint16_t>();
}
uint32_t CArchive::ReadDword() {
    return ReadFixed<uint32_t>();
}
uint64_t CArchive::ReadQword() {
    return ReadFixed<uint64_t>();
}

// The same for writing: straight into the buffer while it has room.
template <class T> void CArchive::WriteFixed(T v) {
    if (!IsLoading() && !m_bAborted && size_t(m_pBufMax - m_pBufCur) >= sizeof(T)) {
        qbx::StoreLittle(m_pBufCur, v);
        m_pBufCur += sizeof(T);
        return;
    }
    uint8_t bytes[sizeof(T)];
    qbx::StoreLittle(bytes, v);
    Write(bytes, sizeof bytes);
}

void CArchive::WriteByte(uint8_t v) {
    WriteFixed(v);
}

void CArchive::WriteWord(uint16_t v) {
    WriteFixed(v);
}

void CArchive::WriteDword(uint32_t v) {
    WriteFixed(v);
}

void CArchive::WriteString(const std::string& s) {
    const size_t n = s.size();
    uint8_t prefix[7];
    size_t len;
    if (n < 0xFF) {
        prefix[0] = uint8_t(n);
        len = 1;
    } else if (n < 0xFFFE) {
        // 0xFFFE after 0xFF would announce UTF-16, so it takes the long form.
        prefix[0] = 0xFF;
        qbx::StoreLittle(prefix + 1, uint16_t(n));
        len = 3;
    } else if (n < 0xFFFFFFFF) {
        prefix[0] = prefix[1] = prefix[2] = 0xFF;
        qbx::StoreLittle(prefix + 3, uint32_t(n));
        len = 7;
    } else {
        // The eight-byte form is never written, and no reader takes it
        // beyond 2 GiB anyway.
        throw CArchiveException(CArchiveException::genericException);
    }
    Write(prefix, len);
    Write(s.data(), n);
}

// Each length field filled with ones sends the reader on to the next wider one. The word 0xFFFE
// marks UTF-16 instead and starts the length over, now counted in units: FF FE FF 03 announces
// three units, or six bytes.
void CArchive::ReadString(std::string& s) {
    bool wide = false;
    uint64_t n = ReadByte();
    if (n == 0xFF) {
        n = ReadWord();
        if (n == 0xFFFE) {
            wide = true;
            n = ReadByte();
            if (n == 0xFF)
                n = ReadWord();
        }
        if (n == 0xFFFF) {
            n = ReadDword();
            if (n == 0xFFFFFFFF) {
                n = ReadQword();
                // A length from the eight-byte form may not exceed INT_MAX; the check comes before
                // any memory is charged or taken.
                if (n > uint64_t(INT_MAX))
                    throw CArchiveException(CArchiveException::genericException);
            }
        }
    }
    if (!wide) {
        ReadGrowing(s, n);
        return;
    }
    // Keeps the doubled byte count within 32 bits. This throws CInvalidArgException, so a handler
    // for CArchiveException alone does not see it.
    if (n > UINT32_MAX / 2)
        throw CInvalidArgException();
    std::string units;
    ReadGrowing(units, 2 * n);
    // The UTF-8 form takes up to one and a half times the units' bytes.
    ChargeLoad(units.size() + units.size() / 2);
    s = Utf16ToUtf8(units);
}

// Refuses a charge before it is counted, so a failure leaves the total unchanged. With a budget of
// 1000 and 900 charged, 100 more pass and 101 throw. Without a budget nothing is counted.
void CArchive::ChargeLoad(size_t bytes) {
    if (m_nLoadBudget == 0)
        return;
    // The inner minimum keeps the unsigned subtraction from wrapping when the total already
    // exceeds the budget, as it can after the budget is lowered.
    if (bytes > m_nLoadBudget - std::min(m_nLoadCharged, m_nLoadBudget))
        throw CArchiveException(CArchiveException::bufferFull);
    m_nLoadCharged += bytes;
}

// Up to 64 KiB is taken in one piece; longer data arrives in steps, so the memory in use follows
// the bytes received. If the data ends early, Read throws and `out` is left with only part of its
// content.
void CArchive::ReadGrowing(std::string& out, uint64_t count) {
    out.clear();
    if (count <= kGrowStep) {
        ChargeLoad(size_t(count));
        out.resize(size_t(count));
        Read(out.data(), size_t(count));
        return;
    }
    while (count > 0) {
        const size_t step = size_t(std::min<uint64_t>(count, kGrowStep));
        const size_t done = out.size();
        // The string's storage doubles as it grows; for a moment the old
        // block and the new one both exist.
        if (out.capacity() < done + step) {
            // The new block is charged in full before the old one is credited, so the budget must
            // cover both at the moment of copying. Going from 64 KiB to 128 KiB needs 192 KiB for
            // an instant and leaves 128 KiB charged.
            const size_t old = out.capacity();
            const size_t grown = std::max(done + step, 2 * old);
            ChargeLoad(grown);
            out.reserve(grown);
            CreditLoad(old);
        }
        out.resize(done + step);
        Read(out.data() + done, step);
        count -= step;
    }
}

// The block comes from realloc and belongs to the caller, who must release it with free. A count
// of 150000 is read as 65536, 65536 and 18928 bytes.
uint8_t* CArchive::ReadGrowingBlock(uint32_t count) {
    if (count == 0)
        return nullptr;
    uint8_t* block = nullptr;
    size_t done = 0;
    try {
        while (done < count) {
            const size_t step = std::min<size_t>(count - done, kGrowStep);
            ChargeLoad(step);
            // Large blocks are mmap'ed by malloc, so realloc moves pages, not
            // bytes.
            auto* grown = static_cast<uint8_t*>(std::realloc(block, done + step));
            // A failed realloc leaves the old block allocated, so `block` must keep its address
            // until success for the handler below to free it.
            if (!grown)
                throw std::bad_alloc();
            block = grown;
            Read(block + done, step);
            done += step;
        }
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

// The first call writes the full record; later calls write 0x8001, a reference to class 1, without
// looking at `cls`. A storing archive must therefore carry objects of one class only.
void CArchive::WriteClass(const CRuntimeClass* cls) {
    if (m_bClassWritten) {
        WriteWord(kClassTag | 1);
        return;
    }
    const size_t len = std::strlen(cls->m_lpszClassName);
    WriteWord(kNewClassTag);
    // The versionable flag is masked off, so only the schema number goes on the wire.
    WriteWord(uint16_t(cls->m_wSchema & ~VERSIONABLE_SCHEMA));
    WriteWord(uint16_t(len));
    Write(cls->m_lpszClassName, len);
    m_bClassWritten = true;
}

const CRuntimeClass* CArchive::ReadClass(uint16_t* pSchema, const CRuntimeClass* pRequested) {
    const uint16_t tag = ReadWord();
    if (tag == kNewClassTag) {
        const uint16_t schema = ReadWord();
        const uint16_t len = ReadWord();
        // At most 63 bytes are accepted, which the local array below holds. The name needs no
        // terminator because its length travels with it.
        if (len >= kMaxClassName)
            throw CArchiveException(CArchiveException::badClass);
        char name[kMaxClassName];
        try {
            Read(name, len);
        } catch (const CArchiveException& e) {
            // A record cut short is a bad record, not a message cut short.
            if (e.m_cause == CArchiveException::endOfFile)
                throw CArchiveException(CArchiveException::badClass);
            throw;
        }
        const CRuntimeClass* cls = CRuntimeClass::FromName(std::string_view(name, len));
        if (!cls || (pRequested && cls != pRequested))
            throw CArchiveException(CArchiveException::badClass);
        // A class is numbered only after it passes the checks, and the schema is kept with it
        // because later references carry none.
        m_loadedClasses.push_back({cls, schema});
        if (pSchema)
            *pSchema = schema;
        return cls;
    }

    uint32_t index;
    if (tag == kBigObjectTag) {
        const uint32_t big = ReadDword();
        if (!(big & kBigClassTag))
            throw CArchiveException(CArchiveException::badIndex);
        index = big & ~kBigClassTag;
    } else {
        if (!(tag & kClassTag))
            throw CArchiveException(CArchiveException::badIndex);
        index = tag & ~kClassTag;
    }
    // Indices start at 1: tag 0x8002 means index 2, which is m_loadedClasses[1]. Zero has to be
    // refused before the subtraction below, which would wrap.
    if (index == 0 || index > m_loadedClasses.size())
        throw CArchiveException(CArchiveException::badIndex);
    const LoadedClass& known = m_loadedClasses[index - 1];
    if (pRequested && known.cls != pRequested)
        throw CArchiveException(CArchiveException::badClass);
    if (pSchema)
        *pSchema = known.schema;
    return known.cls;
}
