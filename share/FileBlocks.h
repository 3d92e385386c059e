// Disk files moved in large blocks: one system call per block instead of one
// per chunk. The blocks are taken when first needed, so an idle program
// holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "HashWorker.h"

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
        m_pHasher = nullptr;
        m_stream.reset();
        m_nHashFrom = m_nHashCount = 0;
        m_nHashBudget = 0;
    }
    // The next `count` bytes in place, fewer only at the end of the file (0
    // there); valid until the next call. Throws CFileException as CFile::Read
    // does.
    const uint8_t* Next(CFile& file, uint32_t count, uint32_t& got);

    // The next `budget` bytes read are hashed into `stream` by `hasher`,
    // each block once its chunks are used up.
    void HashInto(CHashWorker* hasher, std::shared_ptr<CHashWorker::CStream> stream,
                  uint64_t budget) {
        m_pHasher = hasher;
        m_stream = std::move(stream);
        m_nHashBudget = budget;
    }
    // Gives the last block to be hashed, at the end of what is served; the
    // reader holds no block after it.
    void FlushHash();

private:
    std::unique_ptr<uint8_t[]> m_block;
    size_t m_nPos = 0;
    size_t m_nLength = 0;
    CHashWorker* m_pHasher = nullptr;
    std::shared_ptr<CHashWorker::CStream> m_stream;
    // The bytes of the block's last fill that are to be hashed.
    size_t m_nHashFrom = 0;
    size_t m_nHashCount = 0;
    uint64_t m_nHashBudget = 0;
};

// Gathers chunks and writes whole blocks; the bytes reach the file in order,
// so whatever has been written is always a prefix of what was given.
class CBlockWriter {
public:
    // Every block is hashed into `stream` by `hasher` once it is written;
    // null for none.
    void HashInto(CHashWorker* hasher, std::shared_ptr<CHashWorker::CStream> stream) {
        m_pHasher = hasher;
        m_stream = std::move(stream);
    }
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
    CHashWorker* m_pHasher = nullptr;
    std::shared_ptr<CHashWorker::CStream> m_stream;
};

// Hashes the first `count` bytes of the open file `fd` in blocks, reading
// by position, and leaves the file's offset at `count`; false when they
// cannot all be read.
bool HashFilePrefix(int fd, uint64_t count, CSha256& hash);
