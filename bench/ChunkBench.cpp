// What one chunk costs in the message layer alone, without sockets or an
// event loop: writing and reading the 1039-byte idFileChunk through the
// archive, and each side's whole per-chunk message work.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "QBXMessage.h"
#include "platform/Archive.h"
#include "platform/File.h"

namespace {

constexpr int32_t kRequestChunk = 3;
constexpr int32_t kFileChunk = 4;
constexpr uint32_t kChunk = 1024;

// Writes go to a string; reads serve a prefix once and then a body over and
// over, so a reader may take as much read-ahead as it likes and the stream
// never ends.
class MemoryFile : public CFile {
public:
    MemoryFile() = default;
    MemoryFile(std::string prefix, std::string body)
        : m_prefix(std::move(prefix)), m_body(std::move(body)) {}

    uint32_t Read(void* buffer, uint32_t count) override {
        auto out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            const std::string& src = m_inPrefix ? m_prefix : m_body;
            if (m_pos == src.size()) {
                if (!m_inPrefix && m_body.empty())
                    break;
                m_inPrefix = false;
                m_pos = 0;
                continue;
            }
            size_t n = std::min<size_t>(count - done, src.size() - m_pos);
            memcpy(out + done, src.data() + m_pos, n);
            m_pos += n;
            done += uint32_t(n);
        }
        return done;
    }
    void Write(const void* buffer, uint32_t count) override {
        m_written.append(static_cast<const char*>(buffer), count);
    }
    void Close() override {}

    std::string m_written;

private:
    std::string m_prefix;
    std::string m_body;
    bool m_inPrefix = true;
    size_t m_pos = 0;
};

std::string Chunk() {
    std::string data(kChunk, '\0');
    for (uint32_t i = 0; i < kChunk; ++i)
        data[i] = char(i * 131 + 7);
    return data;
}

// The bytes of `message` as the first and as a later message of a stream.
std::pair<std::string, std::string> Encoded(CQBXMessage message) {
    MemoryFile file;
    {
        CArchive ar(&file, CArchive::store);
        message.Serialize(ar);
        ar.Flush();
        size_t first = file.m_written.size();
        message.Serialize(ar);
        ar.Flush();
        return {file.m_written.substr(0, first), file.m_written.substr(first)};
    }
}

CQBXMessage ChunkMessage() {
    const std::string data = Chunk();
    CQBXMessage m(kFileChunk);
    m.SetAt(0, data.data(), kChunk);
    return m;
}

void BM_WriteChunk(benchmark::State& state) {
    MemoryFile file;
    CArchive ar(&file, CArchive::store);
    CQBXMessage m = ChunkMessage();
    m.Serialize(ar); // the class record, once per stream
    ar.Flush();
    for (auto _ : state) {
        file.m_written.clear();
        m.Serialize(ar);
        ar.Flush();
        benchmark::DoNotOptimize(file.m_written.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.m_written.size()));
}
BENCHMARK(BM_WriteChunk);

void BM_ReadChunk(benchmark::State& state) {
    auto [first, later] = Encoded(ChunkMessage());
    MemoryFile file(first, later);
    CArchive ar(&file, CArchive::load);
    CQBXMessage m;
    m.Serialize(ar);
    for (auto _ : state) {
        m.Serialize(ar);
        benchmark::DoNotOptimize(m.m_values.data());
    }
    if (m.GetId() != kFileChunk || m.GetValueCount() != 1)
        state.SkipWithError("the chunk did not read back");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(later.size()));
}
BENCHMARK(BM_ReadChunk);

// The server's share of one round trip: take the request, answer it in place
// with the next bytes of the file, send it.
void BM_ServerAnswer(benchmark::State& state) {
    auto [first, later] = Encoded(CQBXMessage(kRequestChunk));
    MemoryFile in(first, later), out;
    CArchive load(&in, CArchive::load);
    CArchive store(&out, CArchive::store);
    const std::string data = Chunk();
    CQBXMessage m;
    auto answer = [&] {
        out.m_written.clear();
        m.Serialize(load);
        m.SetId(kFileChunk);
        m.SetAt(0, data.data(), kChunk);
        m.Serialize(store);
        store.Flush();
    };
    answer(); // the class records, once per stream
    for (auto _ : state)
        answer();
    if (out.m_written.size() != kChunk + 15)
        state.SkipWithError(
            ("unexpected answer size " + std::to_string(out.m_written.size())).c_str());
}
BENCHMARK(BM_ServerAnswer);

// The client's share: take the chunk, copy its bytes out, send a new request.
void BM_ClientChunk(benchmark::State& state) {
    auto [first, later] = Encoded(ChunkMessage());
    MemoryFile in(first, later), out;
    CArchive load(&in, CArchive::load);
    CArchive store(&out, CArchive::store);
    uint8_t chunk[kChunk];
    CQBXMessage m;
    auto take = [&] {
        out.m_written.clear();
        m.Serialize(load);
        uint32_t length = kChunk;
        m.GetAt(0, chunk, length);
        benchmark::DoNotOptimize(chunk);
        CQBXMessage request(kRequestChunk);
        request.Serialize(store);
        store.Flush();
    };
    take(); // the class records, once per stream
    for (auto _ : state)
        take();
    if (out.m_written.size() != 10)
        state.SkipWithError(
            ("unexpected request size " + std::to_string(out.m_written.size())).c_str());
}
BENCHMARK(BM_ClientChunk);

} // namespace

BENCHMARK_MAIN();
