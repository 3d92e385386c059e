// SHA-256 of the blocks a download reads or writes, on a thread of its own,
// so that hashing runs beside the transfer instead of adding to it: the
// digest costs about as much time as the transfer itself.
//
// Threads and waits: every operation is called from one thread, the owner's
// (the event loop that moves the file); the worker thread only ever touches
// the blocks it is given and the streams' digests. Two operations wait for
// the worker: Hash while kMaxWaiting blocks wait already, and Digest until
// its stream is hashed, at most the hashing of those blocks (about 0.5 ms
// each); in a window that wait is on the GUI thread, once per file's end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Sha256.h"

class CHashWorker {
public:
    // One digest, fed in order.
    class CStream {
    private:
        friend class CHashWorker;
        CSha256 m_hash;
        size_t m_nPending = 0; // blocks given and not hashed yet
    };

    CHashWorker() = default;
    CHashWorker(const CHashWorker&) = delete;
    CHashWorker& operator=(const CHashWorker&) = delete;
    ~CHashWorker();

    // A digest that goes on from `from` (a resumed prefix).
    std::shared_ptr<CStream> NewStream(const CSha256& from = {});
    // A block of kFileBlockSize bytes for the caller to fill, one given back
    // by the worker when there is one.
    std::unique_ptr<uint8_t[]> TakeBlock();
    // Hashes bytes [from, from + count) of `block` (within its
    // kFileBlockSize bytes) into `stream` after what was given before; the
    // block is the worker's now. Waits while several blocks wait already, so
    // that memory stays bounded when hashing is the slower of the two.
    void Hash(const std::shared_ptr<CStream>& stream, std::unique_ptr<uint8_t[]> block, size_t from,
              size_t count);
    // The digest of all that was given to `stream`, once it is hashed.
    CSha256::Digest Digest(const std::shared_ptr<CStream>& stream);

    // Few, so that the blocks going round (those waiting, the one hashed,
    // the one filled) stay in the filling core's cache: with 8 or 16 the
    // verified rate was lower, the copies into a block and out of it going
    // to memory.
    static constexpr size_t kMaxWaiting = 2;

private:
    struct CJob {
        std::shared_ptr<CStream> stream;
        std::unique_ptr<uint8_t[]> block;
        size_t from = 0;
        size_t count = 0;
    };
    void Run();
    // The first caller is the owner; any other thread is a caller's mistake.
    void CheckOwner();

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<CJob> m_jobs;
    std::vector<std::unique_ptr<uint8_t[]>> m_free;
    bool m_bStop = false;
    std::thread m_thread; // started with the first block
    std::thread::id m_owner;
};
