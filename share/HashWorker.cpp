/*
 * Blocks pass through a queue guarded by one mutex: Hash appends a job, Run takes the front one,
 * hashes it with the mutex released and puts the block on the free list that TakeBlock draws from.
 * The owner sleeps on m_done, for room in the queue or for a stream with nothing pending; the
 * worker sleeps on m_work, for a job or the stop.
 */
#include "HashWorker.h"

#include "FileBlocks.h"
#include "platform/Assert.h"

CHashWorker::~CHashWorker() {
    {
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep. Jobs still queued are then dropped unhashed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_work.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CHashWorker::CheckOwner() {
    const std::thread::id caller = std::this_thread::get_id();
    if (m_owner == std::thread::id())
        m_owner = caller;
    QBX_ASSERT(m_owner == caller, "a hash worker is used from its owner's thread only");
}

std::shared_ptr<CHashWorker::CStream> CHashWorker::NewStream(const CSha256& from) {
    CheckOwner();
    auto stream = std::make_shared<CStream>();
    stream->m_hash = from;
    return stream;
}

std::unique_ptr<uint8_t[]> CHashWorker::TakeBlock() {
    CheckOwner();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_free.empty()) {
            std::unique_ptr<uint8_t[]> block = std::move(m_free.back());
            m_free.pop_back();
            return block;
        }
    }
    return std::make_unique<uint8_t[]>(kFileBlockSize);
}

void CHashWorker::Hash(const std::shared_ptr<CStream>& stream, std::unique_ptr<uint8_t[]> block,
                       size_t from, size_t count) {
    CheckOwner();
    QBX_ASSERT(stream && block, "a block is hashed into a stream");
    QBX_ASSERT(from <= kFileBlockSize && count <= kFileBlockSize - from,
               "the bytes hashed lie within their block");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_jobs.size() < kMaxWaiting; });
    // Counted from queueing on, so Digest also waits for blocks the worker has not taken yet.
    ++stream->m_nPending;
    m_jobs.push_back({stream, std::move(block), from, count});
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
    lock.unlock();
    m_work.notify_one();
}

CSha256::Digest CHashWorker::Digest(const std::shared_ptr<CStream>& stream) {
    CheckOwner();
    QBX_ASSERT(stream != nullptr, "a digest is of a stream");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] { return stream->m_nPending == 0; });
    // A file's end: the blocks kept for the next ones go back, so that an
    // idle program holds none.
    if (m_jobs.empty())
        m_free.clear();
    return stream->m_hash.Current();
}

void CHashWorker::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
        if (m_bStop)
            return;
        CJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        // Only this thread touches a stream's digest while it has blocks pending.
        job.stream->m_hash.Update(job.block.get() + job.from, job.count);
        lock.lock();
        --job.stream->m_nPending;
        if (m_free.size() < kMaxWaiting + 2)
            m_free.push_back(std::move(job.block));
        // The lock stays held from here until the next job is popped, so an owner woken in Hash
        // finds room: with two jobs waiting, it sees one.
        m_done.notify_all();
    }
}
