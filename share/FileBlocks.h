// Disk files moved in large blocks: one system call per block instead of one
// per chunk. The blocks are taken when first needed, so an idle program
// holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CFile;

inline constexpr size_t kFileBlockSize = 256 * 1024;

// Reads ahead of the chunks asked for; what the file holds beyond a block is
// read when the block is used up.
class CBlockReader {
public:
    // Forgets what was read ahead, for a file newly opened or closed, and
    // gives the block back.
    void Reset() {
        m_block.reset();
        m_nPos = m_nLength = 0;
    }
    // The next `count` bytes in place, fewer only at the end of the file (0
    // there); valid until the next call. Throws CFileException as CFile::Read
    // does.
    const uint8_t* Next(CFile& file, uint32_t count, uint32_t& got);

private:
    std::unique_ptr<uint8_t[]> m_block;
    size_t m_nPos = 0;
    size_t m_nLength = 0;
};

class CSha256;

// Gathers chunks and writes whole blocks; the bytes reach the file in order,
// so whatever has been written is always a prefix of what was given.
class CBlockWriter {
public:
    // Every block is hashed into `hash` as it is written; null for none.
    void HashInto(CSha256* hash) { m_pHash = hash; }
    // Throws CFileException as CFile::Write does when a block is written.
    void Write(CFile& file, const uint8_t* data, uint32_t count);
    // Writes what is held; throws CFileException. Nothing is held after it,
    // whether it succeeded or not.
    void Flush(CFile& file);
    // Drops what is held and gives the block back.
    void Discard() {
        m_block.reset();
        m_nLength = 0;
    }
    size_t Held() const { return m_nLength; }

private:
    std::unique_ptr<uint8_t[]> m_block;
    size_t m_nLength = 0;
    CSha256* m_pHash = nullptr;
};

// Hashes the first `count` bytes of the open file `fd` in blocks, reading
// by position, and leaves the file's offset at `count`; false when they
// cannot all be read.
bool HashFilePrefix(int fd, uint64_t count, CSha256& hash);
