/*
 * Moves file bytes through one 256 KiB block at a time and passes used or written blocks on to
 * CHashWorker when a hasher is set. Next hands out pointers into its block and refills it when too
 * little is left; Write copies chunks in and Flush empties them to the file. Hash takes the block
 * itself, so another has to be in place before more bytes are stored.
 */
#include "FileBlocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "Sha256.h"
#include "platform/File.h"

const uint8_t* CBlockReader::Next(CFile& file, uint32_t count, uint32_t& got) {
    count = uint32_t(std::min<size_t>(count, kFileBlockSize));
    if (m_nLength - m_nPos < count) {
        // A chunk never ends short in the middle of the file: what is left
        // of the block moves to its front and the file fills the rest.
        const size_t left = m_nLength - m_nPos;
        if (m_pHasher && m_nHashCount > 0) {
            // The last fill goes to be hashed with its block; what is left
            // of it moves to the front of a fresh one.
            std::unique_ptr<uint8_t[]> fresh = m_pHasher->TakeBlock();
            if (left > 0)
                std::memcpy(fresh.get(), m_block.get() + m_nPos, left);
            m_pHasher->Hash(m_stream, std::move(m_block), m_nHashFrom, m_nHashCount);
            m_block = std::move(fresh);
            m_nHashCount = 0;
        } else if (!m_block) {
            m_block =
                m_pHasher ? m_pHasher->TakeBlock() : std::make_unique<uint8_t[]>(kFileBlockSize);
        } else if (left > 0 && m_nPos > 0) {
            std::memmove(m_block.get(), m_block.get() + m_nPos, left);
        }
        // Set before the read, so that a Read that throws leaves just the carried bytes counted as
        // held.
        m_nPos = 0;
        m_nLength = left;
        const uint32_t read = file.Read(m_block.get() + left, uint32_t(kFileBlockSize - left));
        m_nLength += read;
        if (m_pHasher) {
            // The carried bytes were accounted for at their own fill, so hashing starts behind
            // them. With requests of 100000 in a long file, the third call finds 62144 left, reads
            // 200000 more and hashes from 62144.
            m_nHashFrom = left;
            m_nHashCount = size_t(std::min<uint64_t>(read, m_nHashBudget));
            m_nHashBudget -= m_nHashCount;
        }
    }
    got = uint32_t(std::min<size_t>(count, m_nLength - m_nPos));
    const uint8_t* bytes = m_block ? m_block.get() + m_nPos : nullptr;
    m_nPos += got;
    return bytes;
}

void CBlockReader::FlushHash() {
    if (m_pHasher && m_nHashCount > 0)
        m_pHasher->Hash(m_stream, std::move(m_block), m_nHashFrom, m_nHashCount);
    m_block.reset();
    m_nPos = m_nLength = 0;
    m_nHashCount = 0;
}

void CBlockWriter::Write(CFile& file, const uint8_t* data, uint32_t count) {
    if (count == 0)
        return;
    if (!m_block)
        m_block = m_pHasher ? m_pHasher->TakeBlock() : std::make_unique<uint8_t[]>(kFileBlockSize);
    while (count > 0) {
        // With 262000 bytes held, a chunk of 1024 puts 144 into this block and 880 into the next.
        // A full block is flushed at once, so there is room on each pass.
        const size_t take = std::min<size_t>(count, kFileBlockSize - m_nLength);
        std::memcpy(m_block.get() + m_nLength, data, take);
        m_nLength += take;
        data += take;
        count -= uint32_t(take);
        if (m_nLength == kFileBlockSize)
            Flush(file);
    }
}

void CBlockWriter::Flush(CFile& file) {
    const size_t held = m_nLength;
    // Dropped before the write: after a failure the file ends where it ends.
    m_nLength = 0;
    if (!held)
        return;
    file.Write(m_block.get(), uint32_t(held));
    if (m_pHasher) {
        m_pHasher->Hash(m_stream, std::move(m_block), 0, held);
        // The loop in Write goes on copying without looking at m_block again.
        m_block = m_pHasher->TakeBlock();
    }
}

bool HashFilePrefix(int fd, uint64_t count, CSha256& hash) {
    const auto block = std::make_unique<uint8_t[]>(kFileBlockSize);
    uint64_t at = 0;
    while (at < count) {
        const size_t want = size_t(std::min<uint64_t>(kFileBlockSize, count - at));
        const ssize_t got = pread(fd, block.get(), want, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the file ends before `count`; `hash` has then already taken in what was
        // read.
        if (got <= 0)
            return false;
        hash.Update(block.get(), size_t(got));
        at += uint64_t(got);
    }
    return lseek(fd, off_t(count), SEEK_SET) == off_t(count);
}
