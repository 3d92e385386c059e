/*
 * Plays the client's side of a pairing over a blocking socket and reduces the outcome to an
 * EPairingEnd. Pair and SendRaw each open a connection that lives as long as the call: the socket
 * is bound to the source address, connected, given the identity's certificate and taken through
 * the TLS handshake before a frame is written. Pair then draws the binding from that TLS session,
 * hands it with the code to a CPairingExchange and carries messages between the exchange and the
 * server until a frame that is not a 'P' one tells the end. SendRaw does without the exchange and
 * reads one frame at most.
 */
#include "PairingPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "PairingExchange.h"

namespace qbxtest {
namespace {

// Bounds each single wait on the socket, not a whole attempt: a Pair of several reads can take
// longer than this in all.
constexpr int kWaitSeconds = 20;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One connection: the socket, bound to the source, and its TLS.
class CChannel {
public:
    // The SSL goes before the descriptor it works on. SSL_set_fd leaves the descriptor's ownership
    // with the channel, so this close is the only one.
    ~CChannel() {
        m_ssl.reset();
        if (m_fd >= 0)
            close(m_fd);
    }
    // For one call per channel, since it overwrites m_fd. When a step fails it returns at once and
    // leaves what it has made so far to the destructor.
    bool Open(const CIdentity& identity, const std::string& source, uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const timeval limit{kWaitSeconds, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The port stays 0, so the kernel picks a free one and many peers can connect from the
        // same source address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            return false;
        m_ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!m_ctx || !SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_3_VERSION) ||
            !UseIdentity(identity))
            return false;
        m_ssl.reset(SSL_new(m_ctx.get()));
        return m_ssl && SSL_set_fd(m_ssl.get(), m_fd) == 1 && SSL_connect(m_ssl.get()) == 1;
    }
    bool Write(const std::string& bytes) {
        // Nothing to write counts as success without calling SSL_write, whose behaviour for a
        // length of 0 is undefined; SendRaw relies on this to stop right after the handshake.
        // Partial writes are not enabled, so on this blocking socket SSL_write takes all the bytes
        // or fails.
        return bytes.empty() ||
               SSL_write(m_ssl.get(), bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // The body of the next frame; false when the connection ended first.
    bool ReadFrame(std::string& body) {
        uint8_t length[4];
        if (!ReadExactly(length, 4))
            return false;
        // Lowest byte first: 05 01 00 00 is 5 + 1 * 256 = 261.
        const uint32_t size = uint32_t(length[0]) | uint32_t(length[1]) << 8 |
                              uint32_t(length[2]) << 16 | uint32_t(length[3]) << 24;
        // Checked before the body is allocated, so a length from the wire cannot ask for more than
        // 4096 bytes; 4096 itself still passes.
        if (size > 4096)
            return false;
        // A length of 0 reads nothing and succeeds with an empty body, which the callers have to
        // expect.
        body.assign(size, '\0');
        return ReadExactly(body.data(), size);
    }
    // The exchange's binding, as both sides make it.
    std::vector<uint8_t> Binding(const CIdentity& identity) const {
        // 96 bytes in the end: 32 exported from this TLS session, then the SHA-256 of the server's
        // certificate and that of the client's, 32 each. An empty result means that it could not
        // be made.
        std::vector<uint8_t> binding(32);
        static const std::string label = "EXPORTER-qbxshare-pairing";
        if (SSL_export_keying_material(m_ssl.get(), binding.data(), binding.size(), label.data(),
                                       label.size(), nullptr, 0, 0) != 1)
            return {};
        // get1 hands over a reference of its own, hence the X509_free once the DER is made.
        X509* server = SSL_get1_peer_certificate(m_ssl.get());
        if (!server)
            return {};
        // With a null pointer i2d_X509 allocates the buffer itself, which is then released with
        // OPENSSL_free.
        unsigned char* der = nullptr;
        const int size = i2d_X509(server, &der);
        X509_free(server);
        if (size <= 0)
            return {};
        const std::vector<uint8_t> serverDer(der, der + size);
        OPENSSL_free(der);
        // The order is part of the binding: server first, then client. Swapped, the bytes would
        // differ from the other side's and even the right code would fail.
        for (const std::vector<uint8_t>& certificate : {serverDer, identity.CertificateDer()}) {
            const std::vector<uint8_t> digest = secure::Sha256(certificate);
            binding.insert(binding.end(), digest.begin(), digest.end());
        }
        return binding;
    }
    // Ends the TCP connection without a TLS close_notify. The descriptor stays open until the
    // destructor closes it.
    void HangUp() { shutdown(m_fd, SHUT_RDWR); }

private:
    bool UseIdentity(const CIdentity& identity) {
        const std::string pem = identity.CertificatePem() + identity.KeyPem();
        // The BIO reads `pem` in place, so the string has to outlive it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                      &BIO_free);
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        // Rewinds the read-only buffer, so the search for the key starts from the top again and
        // passes over the certificate's block.
        BIO_reset(bio.get());
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        const bool used = certificate && key &&
                          SSL_CTX_use_certificate(m_ctx.get(), certificate) == 1 &&
                          SSL_CTX_use_PrivateKey(m_ctx.get(), key) == 1;
        // The context holds references of its own by now. Both calls accept null, so a half-read
        // identity is released here too.
        X509_free(certificate);
        EVP_PKEY_free(key);
        return used;
    }
    // SSL_read gives at most what one record holds, so a frame can take several rounds. An end, an
    // error and a wait that ran out all give false.
    bool ReadExactly(void* to, size_t count) {
        auto* at = static_cast<uint8_t*>(to);
        while (count > 0) {
            const int n = SSL_read(m_ssl.get(), at, int(count));
            if (n <= 0)
                return false;
            at += n;
            count -= size_t(n);
        }
        return true;
    }

    int m_fd = -1;
    // Declared before m_ssl, so that the context is released after the SSL made from it.
    std::unique_ptr<SSL_CTX, SslFree> m_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

// The whole body must match: an empty frame, a 'P' frame or an "F" with more bytes behind it all
// come out as broken.
EPairingEnd EndOf(const std::string& frame) {
    if (frame == "F")
        return EPairingEnd::failed;
    if (frame == "U")
        return EPairingEnd::notOpen;
    if (frame == "O")
        return EPairingEnd::paired;
    return EPairingEnd::broken;
}

} // namespace

const char* PairingEndName(EPairingEnd end) {
    switch (end) {
    case EPairingEnd::paired:
        return "paired";
    case EPairingEnd::failed:
        return "failed";
    case EPairingEnd::notOpen:
        return "not open";
    case EPairingEnd::broken:
        break;
    }
    return "broken";
}

CPairingPeer::CPairingPeer(CIdentity identity, std::string source)
    : m_identity(std::move(identity)), m_source(std::move(source)) {}

std::string CPairingPeer::Frame(const std::string& body) {
    // Each cast to char keeps the low 8 bits of the shifted size: a body of 261 bytes starts with
    // 05 01 00 00.
    const uint32_t size = uint32_t(body.size());
    std::string frame{char(size), char(size >> 8), char(size >> 16), char(size >> 24)};
    return frame + body;
}

// The 'P' counts towards the length: the one-byte message {4} becomes 02 00 00 00, 'P', 04.
std::string CPairingPeer::PairingFrame(const std::vector<uint8_t>& message) {
    return Frame('P' + std::string(message.begin(), message.end()));
}

EPairingEnd CPairingPeer::Pair(uint16_t port, const std::string& code) {
    CChannel channel;
    if (!channel.Open(m_identity, m_source, port))
        return EPairingEnd::broken;
    const std::vector<uint8_t> binding = channel.Binding(m_identity);
    if (binding.empty())
        return EPairingEnd::broken;
    CPairingExchange exchange(CPairingExchange::ERole::client, code, binding);
    if (!channel.Write(PairingFrame(exchange.Start())))
        return EPairingEnd::broken;
    // The exchange's own state is not asked: the result is the server's word alone. An empty reply
    // means there is nothing to send at this step, and the loop waits for the next frame.
    for (;;) {
        std::string frame;
        if (!channel.ReadFrame(frame) || frame.empty())
            return EPairingEnd::broken;
        if (frame[0] != 'P')
            return EndOf(frame);
        std::vector<uint8_t> reply;
        exchange.Receive(std::vector<uint8_t>(frame.begin() + 1, frame.end()), reply);
        if (!reply.empty() && !channel.Write(PairingFrame(reply)))
            return EPairingEnd::broken;
    }
}

EPairingEnd CPairingPeer::SendRaw(uint16_t port, const std::string& bytes, bool hangUp) {
    CChannel channel;
    if (!channel.Open(m_identity, m_source, port) || !channel.Write(bytes))
        return EPairingEnd::broken;
    // With `hangUp` the answer is broken by definition, as nothing is read; it says nothing about
    // how the server took the bytes.
    if (hangUp) {
        channel.HangUp();
        return EPairingEnd::broken;
    }
    std::string frame;
    return channel.ReadFrame(frame) ? EndOf(frame) : EPairingEnd::broken;
}

} // namespace qbxtest
