// The pairing exchange, both sides driven by hand: what confirms, and that
// anything else (a wrong code, a relay's two bindings, a replay, any change
// to a message, a message out of place) fails and never confirms.
#include <functional>
#include <gtest/gtest.h>

#include "PairingExchange.h"

namespace {

using Bytes = std::vector<uint8_t>;
using E = CPairingExchange;
using EState = E::EState;
constexpr const char* kCode = "482193";

// An exporter value and two certificate hashes, made from `seed`.
Bytes Binding(uint8_t seed = 7) {
    Bytes binding(96);
    for (size_t i = 0; i < binding.size(); ++i)
        binding[i] = static_cast<uint8_t>(seed * 31 + i);
    return binding;
}

struct Record {
    std::vector<Bytes> sent; // each message as its sender sent it
    EState client;
    EState server;
};

// Passes messages between the two until one side has nothing to say; each
// goes through `wire` first, which may change it.
Record Pair(E& client, E& server, const std::function<void(size_t, Bytes&)>& wire = {}) {
    Record run;
    Bytes message = client.Start();
    E* to = &server;
    E* from = &client;
    while (!message.empty() && run.sent.size() < 8) {
        run.sent.push_back(message);
        if (wire)
            wire(run.sent.size() - 1, message);
        Bytes reply;
        to->Receive(message, reply);
        message = std::move(reply);
        std::swap(to, from);
    }
    run.client = client.State();
    run.server = server.State();
    return run;
}

Record Pair(const std::string& clientCode, const std::string& serverCode,
            const Bytes& clientBinding = Binding(), const Bytes& serverBinding = Binding(),
            const std::function<void(size_t, Bytes&)>& wire = {}) {
    E client(E::ERole::client, clientCode, clientBinding);
    E server(E::ERole::server, serverCode, serverBinding);
    return Pair(client, server, wire);
}

std::vector<size_t> Sizes(const Record& run) {
    std::vector<size_t> sizes;
    for (const Bytes& message : run.sent)
        sizes.push_back(message.size());
    return sizes;
}

TEST(PairingExchange, TheRightCodeConfirmsBothSides) {
    E client(E::ERole::client, kCode, Binding());
    E server(E::ERole::server, kCode, Binding());
    EXPECT_TRUE(server.Start().empty());
    const Record run = Pair(client, server);
    EXPECT_EQ(run.client, EState::confirmed);
    EXPECT_EQ(run.server, EState::confirmed);
    EXPECT_EQ(Sizes(run), (std::vector<size_t>{33, E::kMaxMessageBytes, 65}));
}

// Either input differing between the sides: the client refuses the
// server's tag, so it never sends its own, and the server fails on the
// refusal. The relay case: each leg of a relay has its own exporter and its
// own certificates.
TEST(PairingExchange, WhatDiffersFailsBothSides) {
    Bytes otherClientCert = Binding();
    otherClientCert.back() ^= 1;
    const struct {
        const char* label;
        std::string clientCode;
        Bytes clientBinding;
        Bytes serverBinding;
    } cases[] = {
        {"a wrong code", "482194", Binding(), Binding()},
        {"a relay's two bindings", kCode, Binding(1), Binding(2)},
        {"another client certificate", kCode, otherClientCert, Binding()},
        {"no binding on one side", kCode, {}, Binding()},
    };
    for (const auto& c : cases) {
        const Record run = Pair(c.clientCode, kCode, c.clientBinding, c.serverBinding);
        EXPECT_EQ(run.client, EState::failed) << c.label;
        EXPECT_EQ(run.server, EState::failed) << c.label;
        EXPECT_EQ(Sizes(run), (std::vector<size_t>{33, E::kMaxMessageBytes, 1})) << c.label;
    }
}

// A recorded exchange replayed into new ones, with the same code and the
// same binding, and into the ones that ran it.
TEST(PairingExchange, AReplayFails) {
    E client(E::ERole::client, kCode, Binding());
    E server(E::ERole::server, kCode, Binding());
    const Record recorded = Pair(client, server);
    ASSERT_EQ(recorded.sent.size(), 3u);
    Bytes reply;

    E newServer(E::ERole::server, kCode, Binding());
    EXPECT_EQ(newServer.Receive(recorded.sent[0], reply), EState::waiting);
    EXPECT_NE(reply, recorded.sent[1]) << "a fresh share each time";
    EXPECT_EQ(newServer.Receive(recorded.sent[2], reply), EState::failed);

    E newClient(E::ERole::client, kCode, Binding());
    newClient.Start();
    EXPECT_EQ(newClient.Receive(recorded.sent[1], reply), EState::failed);
    EXPECT_TRUE(reply.size() == 1) << "no tag for a replayed share";

    EXPECT_EQ(server.Receive(recorded.sent[0], reply), EState::failed);
    EXPECT_EQ(client.Receive(recorded.sent[1], reply), EState::failed);
}

// Every bit pattern of a change shows somewhere: a changed share gives other
// keys, a changed tag does not match, a changed type is another message.
TEST(PairingExchange, EveryChangedByteFails) {
    const Record good = Pair(kCode, kCode);
    ASSERT_EQ(good.sent.size(), 3u);
    for (size_t index = 0; index < good.sent.size(); ++index) {
        for (size_t at = 0; at < good.sent[index].size(); ++at) {
            for (const uint8_t flip : {0x01, 0x80, 0xff}) {
                const Record run =
                    Pair(kCode, kCode, Binding(), Binding(), [&](size_t i, Bytes& m) {
                        if (i == index)
                            m[at] ^= flip;
                    });
                SCOPED_TRACE(testing::Message()
                             << "message " << index << ", byte " << at << ", flip " << int(flip));
                EXPECT_EQ(run.client, EState::failed);
                EXPECT_EQ(run.server, EState::failed);
            }
        }
    }
}

TEST(PairingExchange, EveryCutOrLengthenedMessageFails) {
    const Record good = Pair(kCode, kCode);
    ASSERT_EQ(good.sent.size(), 3u);
    for (size_t index = 0; index < good.sent.size(); ++index) {
        std::vector<size_t> lengths;
        for (size_t n = 0; n < good.sent[index].size(); ++n)
            lengths.push_back(n);
        lengths.push_back(good.sent[index].size() + 1);
        for (const size_t length : lengths) {
            const Record run = Pair(kCode, kCode, Binding(), Binding(), [&](size_t i, Bytes& m) {
                if (i == index)
                    m.resize(length);
            });
            SCOPED_TRACE(testing::Message() << "message " << index << " as " << length << " bytes");
            EXPECT_EQ(run.client, EState::failed);
            EXPECT_EQ(run.server, EState::failed);
        }
    }
}

// A message a side cannot be waiting for: it fails at once and says so,
// except to a refusal.
TEST(PairingExchange, AMessageOutOfPlaceFails) {
    const Record good = Pair(kCode, kCode);
    ASSERT_EQ(good.sent.size(), 3u);
    Bytes identityShare(33, 0);
    identityShare[0] = 1;
    // The draft's encoding that is no element of the group.
    Bytes invalidShare{1,    0x2b, 0x3c, 0x6b, 0x8c, 0x4f, 0x38, 0x00, 0xe7, 0xae, 0xf6,
                       0x86, 0x40, 0x25, 0xb4, 0xed, 0x79, 0xbd, 0x59, 0x91, 0x17, 0xe4,
                       0x27, 0xc4, 0x1b, 0xd4, 0x7d, 0x93, 0xd6, 0x54, 0xb4, 0xa5, 0x1c};
    Bytes identityServerShare(E::kMaxMessageBytes, 0);
    identityServerShare[0] = 2;
    const Bytes refusal{4};

    const struct {
        const char* label;
        E::ERole role;
        bool started;
        Bytes message;
        bool refuses;
    } cases[] = {
        {"the server, a client's tag first", E::ERole::server, false, good.sent[2], true},
        {"the server, a server's share", E::ERole::server, false, good.sent[1], true},
        {"the server, the identity as the share", E::ERole::server, false, identityShare, true},
        {"the server, an invalid share", E::ERole::server, false, invalidShare, true},
        {"the server, nothing", E::ERole::server, false, {}, true},
        {"the server, a refusal", E::ERole::server, false, refusal, false},
        {"the client before it started", E::ERole::client, false, good.sent[1], true},
        {"the client, a client's share", E::ERole::client, true, good.sent[0], true},
        {"the client, the identity as the share", E::ERole::client, true, identityServerShare,
         true},
        {"the client, a client's tag", E::ERole::client, true, good.sent[2], true},
        {"the client, a refusal", E::ERole::client, true, refusal, false},
    };
    for (const auto& c : cases) {
        E side(c.role, kCode, Binding());
        if (c.started)
            side.Start();
        Bytes reply;
        EXPECT_EQ(side.Receive(c.message, reply), EState::failed) << c.label;
        EXPECT_EQ(reply, c.refuses ? refusal : Bytes{}) << c.label;
    }
}

// Once failed, the right messages change nothing, and it says no more.
TEST(PairingExchange, AFailedExchangeNeverConfirms) {
    const Bytes garbage{1, 2, 3};
    Bytes reply;

    E server(E::ERole::server, kCode, Binding());
    server.Receive(garbage, reply);
    E client(E::ERole::client, kCode, Binding());
    const Record run = Pair(client, server);
    EXPECT_EQ(run.server, EState::failed);
    EXPECT_EQ(Sizes(run), std::vector<size_t>{33});

    E failedClient(E::ERole::client, kCode, Binding());
    const Bytes share = failedClient.Start();
    failedClient.Receive(garbage, reply);
    E goodServer(E::ERole::server, kCode, Binding());
    goodServer.Receive(share, reply);
    Bytes tag;
    EXPECT_EQ(failedClient.Receive(reply, tag), EState::failed);
    EXPECT_TRUE(tag.empty());
}

} // namespace
