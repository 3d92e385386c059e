// TLS 1.3 over a connection's own socket: OpenSSL works on memory buffers and
// every byte still goes through our socket and its waits and bounds. Both
// sides show a certificate; any certificate passes here, since the pin that
// the program keeps, not a signature chain, decides whom it talks to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/File.h"

class CSocket;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qbx {
// `what`, then OpenSSL's words for the oldest failure it has queued on this
// thread ("cannot read the identity: error:...:bad decrypt"); the queue is
// emptied, so the next failure is not worded with this one's cause.
std::string OpenSslError(const char* what);
} // namespace qbx

class CQBXTlsContext {
public:
    enum class ERole { server, client };
    // TLS 1.3 only, no tickets and no resumption, this identity shown to the
    // peer; null with `error` when the key or certificate cannot be used.
    static std::shared_ptr<CQBXTlsContext> Make(ERole role, const std::string& certificatePem,
                                                const std::string& keyPem, std::string& error);
    CQBXTlsContext(const CQBXTlsContext&) = delete;
    CQBXTlsContext& operator=(const CQBXTlsContext&) = delete;
    ~CQBXTlsContext();

    ERole Role() const { return m_role; }
    SSL_CTX* Native() const { return m_ctx; }

private:
    CQBXTlsContext(ERole role, SSL_CTX* ctx) : m_role(role), m_ctx(ctx) {}
    ERole m_role;
    SSL_CTX* m_ctx;
};

class CQBXTlsSession {
public:
    CQBXTlsSession(std::shared_ptr<CQBXTlsContext> context, CSocket& socket);
    CQBXTlsSession(const CQBXTlsSession&) = delete;
    CQBXTlsSession& operator=(const CQBXTlsSession&) = delete;
    ~CQBXTlsSession();

    // The handshake as far as the bytes already on the socket take it,
    // without waiting for more (a server takes it one notification at a time).
    qbx::EProgress Advance();
    // The whole handshake, waiting as the socket's reads do.
    bool Handshake();
    bool IsEstablished() const;

    // At least one plain byte, waiting for records as the socket's reads
    // wait; 0 when the peer has closed, -1 on a socket error or a record
    // that does not authenticate.
    int Read(void* buffer, int count);
    // Encrypts all `count` bytes in records of up to 16 KiB and hands them
    // to the socket; false when the connection failed.
    bool Write(const void* buffer, size_t count);
    // Plain bytes, or bytes of records, taken from the socket and not yet read.
    bool HasPending() const;
    // Gives back the record buffers while they hold nothing, so that an idle
    // connection keeps little memory.
    void ReleaseIdleBuffers();
    int GetLastError() const { return m_nLastError; }

    // Length-prefixed messages (4 bytes, little-endian) that peers exchange
    // inside the channel before the first QBX message.
    bool WriteFrame(const std::string& body);
    // Waits for a whole frame of at most `maxBytes`.
    bool ReadFrame(std::string& body, size_t maxBytes);
    // A frame from what the socket holds now; a part is kept for the next
    // call. Failed also for a frame longer than `maxBytes`.
    qbx::EProgress TryReadFrame(std::string& body, size_t maxBytes);

    // DER certificates; the peer's is empty before the handshake.
    std::vector<uint8_t> PeerCertificate() const;
    std::vector<uint8_t> OwnCertificate() const;
    // Keying material bound to this connection (RFC 8446 exporter).
    bool Export(const std::string& label, size_t length, std::vector<uint8_t>& out) const;

private:
    // Takes what the socket has into the record buffer; waits for a byte when
    // `wait`. False when the peer has closed or the socket failed.
    bool Pull(bool wait);
    // Hands the records that OpenSSL wrote to the socket.
    bool PushOut();
    // Plain bytes available now, without taking more from the socket.
    int ReadNow(void* buffer, int count, bool& failed);
    qbx::EProgress TakeFrame(std::string& body, size_t maxBytes, bool wait);

    std::shared_ptr<CQBXTlsContext> m_context;
    CSocket& m_socket;
    SSL* m_ssl = nullptr;
    // OpenSSL's side of the socket: it takes records from m_receive and puts
    // its own in m_send, both ours, so no byte is copied or cleared twice.
    friend struct CQBXTlsBio;
    size_t ReceivedLeft() const { return m_nReceiveEnd - m_nReceiveAt; }
    BIO* m_bio = nullptr; // owned by m_ssl
    bool m_bPeerClosed = false;
    int m_nLastError = 0;
    std::unique_ptr<uint8_t[]> m_receive; // not cleared when made: it is filled by receives
    size_t m_nReceiveSize = 0;
    size_t m_nReceiveAt = 0;
    size_t m_nReceiveEnd = 0;
    std::string m_send;  // appended with memcpy, cleared without a memset
    std::string m_frame; // a frame's bytes so far
};

// The plain byte stream of a secure connection, for the archives.
class CTlsSocketFile : public CFile {
public:
    explicit CTlsSocketFile(CQBXTlsSession& session) : m_session(session) {}
    ~CTlsSocketFile() override { m_hFile = -1; }

    uint32_t Read(void* buffer, uint32_t count) override;
    void Write(const void* buffer, uint32_t count) override;
    void Close() override {}

private:
    CQBXTlsSession& m_session;
};

// What decides, on the server, whether a secure connection becomes a user:
// after the handshake it may exchange frames with the peer; only `open` lets
// QBX messages flow.
class CQBXSecureGate {
public:
    enum class EVerdict { open, wait, refuse };
    virtual ~CQBXSecureGate() = default;
    virtual EVerdict OnHandshake(CQBXTlsSession& session) = 0;
    virtual EVerdict OnFrame(CQBXTlsSession& session, const std::string& frame) = 0;
};
