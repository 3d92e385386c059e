// Ten thousand connections, each bringing random or mutated messages: the
// server answers every one of them, never dies or hangs, and afterwards
// still serves a clean client.
#include <cstring>
#include <random>

#include "Fixture.h"
#include "GoldenMessages.h"
#include "RawPeer.h"

namespace rel {
namespace {

using Bytes = std::string;

// The first seeds download: mutants of them reach the file serving, where
// most others stop at the reader or at a name that is not shared.
constexpr size_t kServingSeeds = 3;

// Streams a peer could open a connection with, well-formed or nearly so.
std::vector<Bytes> BuiltInSeeds(const std::vector<std::string>& shared) {
    const std::string& small = shared.at(0);
    const std::string& mid = shared.at(1);
    std::vector<Bytes> seeds;
    auto stream = [&](std::initializer_list<WireMessage> messages) {
        WireWriter w;
        Bytes out;
        for (const auto& m : messages)
            out += w.Write(m);
        seeds.push_back(out);
    };
    const WireMessage chunk{kIdRequestChunk, {}};
    stream({{kIdRequestFile, {WireValue::Text(small)}}});
    stream({{kIdRequestFile, {WireValue::Text(small)}},
            {kIdRequestChunk, {WireValue::Int(1025)}},
            chunk,
            chunk});
    stream({{kIdRequestFile, {WireValue::Text(mid)}}, chunk, chunk, chunk, chunk});
    stream({{kIdClientClosing, {}}, {kIdRequestFile, {WireValue::Text(small)}}});
    stream({chunk, chunk});
    stream({{kIdClientPing, {WireValue::Int(1000)}}, {kIdServerPing, {WireValue::Int(5)}}});
    stream({{7,
             {WireValue::Text("abc"), WireValue::Int(1000), WireValue::Bytes("\x01\x02\x03"),
              WireValue{9, 0, "12345678"}, WireValue::Text(std::string(300, 'x')),
              WireValue::Bytes({})}}});
    stream({{kIdRequestFile, {WireValue::Text("/etc/passwd")}}});
    stream({{kIdRequestFile, {}}, {kIdRequestFile, {WireValue::Int(3)}}});
    stream({{kIdRequestFile, {WireValue::Text(std::string(70000, 'n'))}}});
    // A second class record on one stream, then a reference to it.
    {
        WireWriter a, b;
        Bytes s = a.Write({kIdRequestChunk, {}}) + b.Write({kIdRequestChunk, {}});
        Bytes ref = a.Write({kIdRequestChunk, {}});
        ref[0] = 0x02;
        seeds.push_back(s + ref);
    }
    // The worked exchange's requests, byte for byte.
    seeds.push_back(golden::ExchangeStream(false));
    const Bytes record("\xFF\xFF\x01\x00\x0B\x00"
                       "CQBXMessage",
                       17);
    // Text forms that only a reader accepts: UTF-16, eight-byte length.
    seeds.push_back(record + Bytes("\x01\x00\x00\x00\x01\x00\x00\x00\x0A\xFF\xFE\xFF\x02"
                                   "a\0b\0",
                                   17));
    seeds.push_back(record + Bytes("\x01\x00\x00\x00\x01\x00\x00\x00\x0A\xFF\xFF\xFF\xFF\xFF"
                                   "\xFF\xFF\x03\x00\x00\x00\x00\x00\x00\x00"
                                   "abc",
                                   27));
    // Another schema: accepted, but no body is read.
    seeds.push_back(Bytes("\xFF\xFF\x02\x00\x0B\x00"
                          "CQBXMessage"
                          "\x03\x00\x00\x00\x00\x00\x00\x00",
                          25));
    return seeds;
}

// Continuations of a stream whose first message went before: class
// references only, to follow a file request that the server has answered.
std::vector<Bytes> ContinuationSeeds(const std::vector<std::string>& shared) {
    std::vector<Bytes> seeds;
    auto later = [&](std::initializer_list<WireMessage> messages) {
        WireWriter w;
        w.Write({kIdRequestFile, {}});
        Bytes out;
        for (const auto& m : messages)
            out += w.Write(m);
        seeds.push_back(out);
    };
    const WireMessage chunk{kIdRequestChunk, {}};
    later({chunk, chunk, chunk, chunk, chunk});
    later({{kIdRequestChunk, {WireValue::Int(205 * 1024)}}, chunk});
    later({{kIdRequestFile, {WireValue::Text(shared.at(1))}}, chunk, chunk, chunk});
    later({{kIdRequestFile, {WireValue::Text("elsewhere")}}, chunk});
    later({{kIdRequestFile, {}}, chunk});
    later({{kIdClientPing, {WireValue::Int(7)}}, chunk});
    later({{kIdClientClosing, {}}, chunk});
    later({{kIdFileChunk, {WireValue::Bytes("abc")}}, {kIdEndOfFile, {}}, chunk});
    later({{kIdRequestChunk, {WireValue::Text("x"), WireValue::Bytes(std::string(2000, 'b'))}}});
    later({{kIdServerPing, {}}, {kIdFileList, {WireValue::Text("a")}}, chunk});
    return seeds;
}

// The fuzz target's seeds: every golden message and stream.
std::vector<Bytes> CorpusSeeds() {
    std::vector<Bytes> seeds;
    for (const golden::Seed& seed : golden::Seeds())
        seeds.push_back(seed.bytes);
    return seeds;
}

struct HostileInput {
    Bytes opening; // a file request, answered before the rest goes; may be empty
    Bytes rest;
};

// Inputs made from the seeds by a fixed sequence of mutations, plus random
// ones: the same every run, so a failure can be replayed.
class HostileInputs {
public:
    HostileInputs(std::vector<Bytes> seeds, std::vector<Bytes> continuations,
                  std::vector<std::string> shared, uint64_t seed)
        : m_seeds(std::move(seeds)), m_continuations(std::move(continuations)),
          m_shared(std::move(shared)), m_rng(seed) {}

    HostileInput Next() {
        const unsigned pick = Below(100);
        if (pick < 5)
            return {{}, RandomBytes(Below(65))};
        if (pick < 20)
            return {{}, RandomMessage()};
        if (pick < 50) {
            // Hostile bytes while a file is open on the server.
            HostileInput input{
                WireWriter().Write({kIdRequestFile, {WireValue::Text(m_shared[Below(2)])}}),
                m_continuations[Below(m_continuations.size())]};
            for (size_t n = Below(4); n > 0; --n)
                Mutate(input.rest);
            return input;
        }
        Bytes b = m_seeds[Below(Below(2) ? kServingSeeds : m_seeds.size())];
        for (unsigned n = 1 + Below(3); n > 0; --n)
            Mutate(b);
        return {{}, b};
    }

private:
    size_t Below(size_t n) { return n == 0 ? 0 : size_t(m_rng() % n); }

    Bytes RandomBytes(size_t n) {
        Bytes b(n, '\0');
        for (char& c : b)
            c = char(m_rng());
        return b;
    }

    uint32_t InterestingWord() {
        static const uint32_t words[] = {0,          1,       2,          8,          255,
                                         1024,       1025,    0x7FFF,     0x8000,     0xFFFE,
                                         0xFFFF,     0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                         0xFFFFFFFF, 0x8001,  0x7FFF8001};
        return words[Below(std::size(words))];
    }

    void Mutate(Bytes& b) {
        switch (Below(8)) {
        case 0: // flip bits
            for (unsigned n = 1 + Below(4); n > 0 && !b.empty(); --n)
                b[Below(b.size())] ^= char(1u << Below(8));
            break;
        case 1: { // an interesting byte
            static const char bytes[] = {0, 1, '\x7F', '\x80', '\xFE', '\xFF', 5, 10, 11};
            if (!b.empty())
                b[Below(b.size())] = bytes[Below(std::size(bytes))];
            break;
        }
        case 2: { // an interesting 32-bit field: counts, lengths, identifiers
            if (b.size() < 4)
                break;
            const uint32_t w = InterestingWord();
            std::memcpy(b.data() + Below(b.size() - 3), &w, 4);
            break;
        }
        case 3: // insert random bytes
            b.insert(Below(b.size() + 1), RandomBytes(1 + Below(16)));
            break;
        case 4: // delete a range
            if (!b.empty()) {
                const size_t at = Below(b.size());
                b.erase(at, 1 + Below(std::min<size_t>(16, b.size() - at)));
            }
            break;
        case 5: // cut
            b.resize(Below(b.size() + 1));
            break;
        case 6: // repeat a range
            if (!b.empty()) {
                const size_t at = Below(b.size());
                b.insert(Below(b.size() + 1), b.substr(at, 1 + Below(32)));
            }
            break;
        case 7: // splice with another seed
            b = b.substr(0, Below(b.size() + 1)) + m_seeds[Below(m_seeds.size())];
            break;
        }
    }

    // A well-framed message whose values lie about their lengths now and then.
    Bytes RandomMessage() {
        WireWriter w;
        Bytes out = w.Write({int32_t(Below(14)) - 6, {}});
        out.resize(out.size() - 4); // the count goes in by hand
        const bool honestCount = Below(4) != 0;
        const size_t values = Below(6);
        const uint32_t count = honestCount ? uint32_t(values) : InterestingWord();
        out.append(reinterpret_cast<const char*>(&count), 4);
        for (size_t i = 0; i < values; ++i) {
            static const uint8_t kinds[] = {5, 10, 11, 0, 9, 255};
            const uint8_t kind = kinds[Below(std::size(kinds))];
            out += char(kind);
            const size_t n = Below(40);
            const bool lie = Below(5) == 0;
            if (kind == 10) {
                if (lie) {
                    out += Bytes("\xFF\xFF\xFF", 3);
                    const uint32_t w32 = InterestingWord();
                    out.append(reinterpret_cast<const char*>(&w32), 4);
                } else {
                    out += char(n);
                }
                out += RandomBytes(n);
            } else if (kind == 11) {
                const uint32_t length = lie ? InterestingWord() : uint32_t(n);
                out.append(reinterpret_cast<const char*>(&length), 4);
                out += RandomBytes(n);
            } else {
                out += RandomBytes(8);
            }
        }
        return out;
    }

    std::vector<Bytes> m_seeds;
    std::vector<Bytes> m_continuations;
    std::vector<std::string> m_shared;
    std::mt19937_64 m_rng;
};

TEST_F(Reliability, HostileInputsNeverStopTheServer) {
    constexpr int kInputs = 10000;
    const fs::path small = Share("small.bin", 1025);
    const fs::path mid = Share("mid.bin", 200 * KiB + 5);
    const std::vector<std::string> names{small.string(), mid.string()};
    // A bound that matters only if the server waited for us after all.
    auto server = Serve({small, mid}, {"--stall-timeout", "500"});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();
    const int fdsBefore = CountOpenFds(pid);

    std::vector<Bytes> seeds = BuiltInSeeds(names);
    const size_t corpus = CorpusSeeds().size();
    for (Bytes& s : CorpusSeeds())
        seeds.push_back(std::move(s));
    Figure("seeds from the fuzz corpus", (long long)corpus, "");
    HostileInputs inputs(std::move(seeds), ContinuationSeeds(names), names, 0x5EED5EEDull);

    int answered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kInputs; ++i) {
        const HostileInput input = inputs.Next();
        const std::string what = "input " + std::to_string(i) + ": " + ToHex(input.opening, 96) +
                                 " | " + ToHex(input.rest, 96);
        RawPeer peer;
        ASSERT_TRUE(peer.Open(server->Port())) << what;
        std::vector<WireMessage> got;
        if (!input.opening.empty()) {
            ASSERT_EQ(peer.SendSome(input.opening), input.opening.size()) << what;
            for (int k = 0; k < 2; ++k) {
                auto m = peer.ReadMessage();
                ASSERT_TRUE(m) << "no answer to the opening of " << what
                               << server->Proc().Describe();
                got.push_back(*m);
            }
            ASSERT_EQ(got[1].id, kIdFileLength) << what;
        }
        // The server may give up before it has taken every byte.
        peer.SendSome(input.rest);
        // Our end of the stream ends the input, so no read of the server's
        // waits for a stall bound.
        peer.ShutDownSend();
        std::string received;
        const RawPeer::End end = peer.ReadUntilClosed(&received, kWait);
        ASSERT_NE(end, RawPeer::End::timedOut)
            << "the server hung on " << what << server->Proc().Describe();
        peer.Reader().Feed(received);
        for (WireMessage m; peer.Reader().Next(m) == WireReader::complete;)
            got.push_back(m);
        ASSERT_FALSE(got.empty()) << "no file list for " << what << server->Proc().Describe();
        ASSERT_EQ(got[0].id, kIdFileList) << what;
        ASSERT_EQ(got[0].values.size(), 2u) << what;
        // More than the list, the opening's answer and a farewell: the
        // hostile part reached the file serving.
        answered += got.size() > (input.opening.empty() ? 2u : 3u);
        ASSERT_TRUE(server->Proc().Running())
            << "the server died on " << what << server->Proc().Describe();
    }
    const auto took = Clock::now() - start;
    Figure("hostile connections", kInputs, "");
    Figure("hostile connections took", Milliseconds(took), "ms");
    Figure("hostile connections that got answers", answered, "");

    EXPECT_EQ(server->Count(text::kConnected), size_t(kInputs));
    const fs::path folder = Downloads("dl");
    auto get = Get(*server, folder, mid);
    EXPECT_TRUE(Downloaded(*get, folder / "mid.bin", mid));
    WaitUntil([&] { return CountOpenFds(pid) <= fdsBefore; });
    EXPECT_EQ(CountOpenFds(pid), fdsBefore);
    EXPECT_TRUE(server->Stop());
}

} // namespace
} // namespace rel
