// A buffered, directional byte stream over a CFile, with the per-stream class
// record state of serialized objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CFile;
struct CRuntimeClass;

class CArchive {
public:
    enum Mode : unsigned { store = 0, load = 1, bNoFlushOnDelete = 2 };

    CArchive(CFile* pFile, unsigned mode, int bufferSize = 4096);
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;
    // A storing archive that was not aborted sends what it still holds; a
    // failure then is swallowed, as nobody could handle it.
    ~CArchive();

    bool IsLoading() const { return m_nMode & load; }
    bool IsStoring() const { return !IsLoading(); }
    CFile* GetFile() const { return m_pFile; }

    // Loading: exactly `count` bytes, or CArchiveException(endOfFile).
    void Read(void* buffer, size_t count);
    // Storing: appends to the buffer, handing full buffers to the file.
    void Write(const void* buffer, size_t count);
    void Flush();
    // Gives a grown buffer back while it holds nothing, so that an idle
    // stream keeps only a small one; it grows again when bytes flow.
    void ReleaseIdleBuffer();
    // Drops what a storing archive still holds; the archive is unusable after.
    void Abort();

    // Loading: true when no byte taken from the file is left unread.
    bool IsBufferEmpty() const { return m_pBufCur == m_pBufMax; }
    size_t BufferedCount() const { return size_t(m_pBufMax - m_pBufCur); }
    // Loading: one read from the file into the buffer's free room, which waits
    // for at least one byte; returns the bytes added, 0 at the end of data.
    size_t FillBuffer();

    uint8_t ReadByte();
    uint16_t ReadWord();
    uint32_t ReadDword();
    uint64_t ReadQword();
    void WriteByte(uint8_t v);
    void WriteWord(uint16_t v);
    void WriteDword(uint32_t v);

    // Text with the shortest length prefix; the reader also takes the
    // eight-byte form and UTF-16 text (converted to UTF-8).
    void WriteString(const std::string& s);
    void ReadString(std::string& s);
    // `count` bytes into `out`, growing it only as the bytes arrive, so a
    // peer's announced length alone allocates nothing large.
    void ReadGrowing(std::string& out, uint64_t count);
    // Same for a malloc'ed block; returns it (null for count 0).
    uint8_t* ReadGrowingBlock(uint32_t count);

    // Loading: the memory that reading one object may cost (0: no bound).
    // The reader charges what it allocates for the object's values; past
    // the budget the read fails with CArchiveException(bufferFull) before
    // the memory is taken.
    void SetLoadBudget(size_t bytes) { m_nLoadBudget = bytes; }
    size_t GetLoadBudget() const { return m_nLoadBudget; }
    // Starts the count of a new object.
    void BeginLoadCharge() { m_nLoadCharged = 0; }
    void ChargeLoad(size_t bytes);
    // Memory charged before and freed since (a block replaced by a larger one).
    void CreditLoad(size_t bytes) { m_nLoadCharged -= std::min(bytes, m_nLoadCharged); }
    size_t LoadCharged() const { return m_nLoadCharged; }

    // Class record on the first object of the stream, class reference later.
    void WriteClass(const CRuntimeClass* cls);
    // Reads a class tag; returns the class named and stores the schema that
    // counts for this object. Throws badClass or badIndex; badClass also for
    // a class other than `pRequested`, when given.
    const CRuntimeClass* ReadClass(uint16_t* pSchema, const CRuntimeClass* pRequested = nullptr);

private:
    void FlushBuffer();
    void Resize(size_t capacity);
    void EnsureBuffer();
    template <class T> T ReadFixed();
    template <class T> void WriteFixed(T v);

    CFile* m_pFile;
    unsigned m_nMode;
    bool m_bAborted = false;
    // The buffer starts small and grows to m_nMaxBufSize while bytes flow.
    static constexpr size_t kFirstBufferSize = 4096;
    size_t m_nMaxBufSize;
    size_t m_nBufSize = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint8_t* m_pBufCur;
    uint8_t* m_pBufMax;

    size_t m_nLoadBudget = 0;
    size_t m_nLoadCharged = 0;

    bool m_bClassWritten = false;
    struct LoadedClass {
        const CRuntimeClass* cls;
        uint16_t schema;
    };
    std::vector<LoadedClass> m_loadedClasses;
};
