/*
 * Runs TLS 1.3 through OpenSSL without letting it touch the socket: a custom BIO reads ciphertext
 * from m_receive and appends to m_send, while Pull and PushOut move those bytes from and to the
 * socket. A context carries role and identity; its sessions start with Advance, which returns when
 * it would have to wait, or Handshake, which waits. After that, length-prefixed frames can pass,
 * and CTlsSocketFile carries the archives' bytes over the same session. Unread input can sit in
 * two places, raw in m_receive and decrypted inside OpenSSL, and both count as pending.
 */
#include "QBXTls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/Assert.h"
#include "platform/Exceptions.h"
#include "platform/LittleEndian.h"
#include "platform/Socket.h"

namespace {
// One receive takes up to this much: many records at full speed.
constexpr size_t kReceiveBytes = 256 * 1024;
// What is encrypted before it is handed to the socket: the memory held stays
// small while a large batch still leaves in few sends.
constexpr size_t kEncryptSlice = 256 * 1024;
// Reported through m_nLastError when OpenSSL itself fails, as the socket then has no error code of
// its own to give.
constexpr int kNoTlsError = EPROTO;
// A slice's records with their headers and tags, and a handshake's.
constexpr size_t kSendReserve = kEncryptSlice + 8 * 1024;

// Uses the first certificate in the PEM text and refuses a key that does not belong to it. The
// context takes its own references, so the local objects are freed on success and failure alike;
// the free calls accept null.
bool UseIdentity(SSL_CTX* ctx, const std::string& certificatePem, const std::string& keyPem) {
    BIO* certificateIn = BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size()));
    BIO* keyIn = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    X509* certificate =
        certificateIn ? PEM_read_bio_X509(certificateIn, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyIn ? PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr) : nullptr;
    const bool used = certificate && key && SSL_CTX_use_certificate(ctx, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateIn);
    BIO_free(keyIn);
    return used;
}

BIO_METHOD* BioMethods();

std::vector<uint8_t> Der(X509* certificate) {
    std::vector<uint8_t> der;
    unsigned char* bytes = nullptr;
    const int length = certificate ? i2d_X509(certificate, &bytes) : 0;
    if (length > 0)
        der.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    return der;
}
} // namespace

// A BIO over the session's own buffers.
struct CQBXTlsBio {
    static CQBXTlsSession& Of(BIO* bio) { return *static_cast<CQBXTlsSession*>(BIO_get_data(bio)); }
    // Takes everything it is given, so OpenSSL never has to wait for room to write; that is why
    // the handshake loops treat anything but SSL_ERROR_WANT_READ as failure.
    static int Write(BIO* bio, const char* data, size_t length, size_t* written) {
        std::string& out = Of(bio).m_send;
        // Room for a whole slice at once: a batch never regrows the buffer.
        if (out.capacity() < kSendReserve)
            out.reserve(kSendReserve);
        out.append(data, length);
        *written = length;
        return 1;
    }
    static int Read(BIO* bio, char* data, size_t length, size_t* read) {
        CQBXTlsSession& session = Of(bio);
        BIO_clear_retry_flags(bio);
        const size_t take = std::min(length, session.ReceivedLeft());
        if (take == 0) {
            // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, the callers' cue to
            // Pull; without it an empty buffer would look like a broken connection.
            BIO_set_retry_read(bio);
            *read = 0;
            return 0;
        }
        std::memcpy(data, session.m_receive.get() + session.m_nReceiveAt, take);
        session.m_nReceiveAt += take;
        *read = take;
        return 1;
    }
    static long Control(BIO* bio, int command, long, void*) {
        switch (command) {
        // OpenSSL flushes during the handshake and gives up if that is refused; the bytes really
        // leave later, in PushOut.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return long(Of(bio).ReceivedLeft());
        case BIO_CTRL_WPENDING:
            return long(Of(bio).m_send.size());
        default:
            return 0;
        }
    }
};

namespace {
BIO_METHOD* BioMethods() {
    static BIO_METHOD* const methods = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qbx socket");
        BIO_meth_set_write_ex(m, CQBXTlsBio::Write);
        BIO_meth_set_read_ex(m, CQBXTlsBio::Read);
        BIO_meth_set_ctrl(m, CQBXTlsBio::Control);
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return methods;
}
} // namespace

std::string qbx::OpenSslError(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    // ERR_get_error took the oldest entry; the rest is dropped because a leftover entry can make a
    // later SSL_get_error misjudge an unrelated call.
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

std::shared_ptr<CQBXTlsContext> CQBXTlsContext::Make(ERole role, const std::string& certificatePem,
                                                     const std::string& keyPem,
                                                     std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(role == ERole::server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        error = qbx::OpenSslError("cannot set up TLS");
        return nullptr;
    }
    // The chain stops at the first step that fails. Equal minimum and maximum versions allow TLS
    // 1.3 alone, and the option set below makes the server's cipher order win over the client's.
    const bool ready =
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        // AES-GCM first: it has hardware support on the machines this runs on.
        SSL_CTX_set_ciphersuites(
            ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") ==
            1 &&
        SSL_CTX_set_num_tickets(ctx, 0) == 1;
    // Every connection is a full handshake: nothing is kept to resume.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A peer must show a certificate and prove it holds its key; which
    // certificate is acceptable is the pin's question, asked after the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    if (!ready || !UseIdentity(ctx, certificatePem, keyPem)) {
        error = qbx::OpenSslError("cannot use this identity for TLS");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return std::shared_ptr<CQBXTlsContext>(new CQBXTlsContext(role, ctx));
}

CQBXTlsContext::~CQBXTlsContext() {
    SSL_CTX_free(m_ctx);
}

CQBXTlsSession::CQBXTlsSession(std::shared_ptr<CQBXTlsContext> context, CSocket& socket)
    : m_context(std::move(context)), m_socket(socket) {
    m_ssl = SSL_new(m_context->Native());
    m_bio = BIO_new(BioMethods());
    if (!m_ssl || !m_bio) {
        BIO_free(m_bio);
        SSL_free(m_ssl);
        throw std::bad_alloc();
    }
    // The BIO callbacks find their buffers through this raw pointer, so the session must stay at
    // one address for as long as m_ssl exists.
    BIO_set_data(m_bio, this);
    // One BIO both ways: the SSL object holds its single reference.
    SSL_set_bio(m_ssl, m_bio, m_bio);
    if (m_context->Role() == CQBXTlsContext::ERole::server)
        SSL_set_accept_state(m_ssl);
    else
        SSL_set_connect_state(m_ssl);
}

CQBXTlsSession::~CQBXTlsSession() {
    // m_bio went to m_ssl in SSL_set_bio and is released with it.
    SSL_free(m_ssl);
}

bool CQBXTlsSession::Pull(bool wait) {
    if (!wait && !m_socket.HasBytesWaiting())
        return true;
    // What OpenSSL has not taken yet (part of a record) moves to the front.
    if (m_nReceiveAt > 0) {
        // With m_nReceiveAt at 100 and m_nReceiveEnd at 160, the 60 bytes left move to the start
        // and the receive below has 262144 - 60 = 262084 bytes of room.
        const size_t left = ReceivedLeft();
        std::memmove(m_receive.get(), m_receive.get() + m_nReceiveAt, left);
        m_nReceiveAt = 0;
        m_nReceiveEnd = left;
    }
    if (!m_receive) {
        m_receive.reset(new uint8_t[kReceiveBytes]);
        m_nReceiveSize = kReceiveBytes;
    }
    const int n =
        m_socket.Receive(m_receive.get() + m_nReceiveEnd, int(m_nReceiveSize - m_nReceiveEnd));
    if (n == 0) {
        m_bPeerClosed = true;
        return false;
    }
    if (n < 0) {
        m_nLastError = m_socket.GetLastError();
        return false;
    }
    m_nReceiveEnd += size_t(n);
    return true;
}

bool CQBXTlsSession::PushOut() {
    if (m_send.empty())
        return true;
    const bool sent = m_socket.Send(m_send.data(), int(m_send.size())) != SOCKET_ERROR;
    if (!sent)
        m_nLastError = m_socket.GetLastError();
    m_send.clear();
    return sent;
}

qbx::EProgress CQBXTlsSession::Advance() {
    for (;;) {
        const int result = SSL_do_handshake(m_ssl);
        // Sent before the result is judged: a finished handshake may leave a last flight in
        // m_send, and a failed one an alert that tells the peer why.
        if (!PushOut())
            return qbx::EProgress::failed;
        if (result == 1)
            return qbx::EProgress::done;
        if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            m_nLastError = kNoTlsError;
            return qbx::EProgress::failed;
        }
        if (!m_socket.HasBytesWaiting())
            return qbx::EProgress::more;
        if (!Pull(true))
            return qbx::EProgress::failed;
    }
}

bool CQBXTlsSession::Handshake() {
    // Declared outside the loop, the deadline covers the handshake as a whole and not each wait.
    const CSocket::MessageDeadline deadline(m_socket);
    for (;;) {
        const int result = SSL_do_handshake(m_ssl);
        if (!PushOut())
            return false;
        if (result == 1)
            return true;
        if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            m_nLastError = kNoTlsError;
            return false;
        }
        if (!Pull(true))
            return false;
    }
}

bool CQBXTlsSession::IsEstablished() const {
    return SSL_is_init_finished(m_ssl) == 1;
}

// One SSL_read over bytes already received. A return of 0 has three meanings: failed set is an
// error, m_bPeerClosed is the peer's close, and neither means that more bytes must be pulled.
int CQBXTlsSession::ReadNow(void* buffer, int count, bool& failed) {
    const int n = SSL_read(m_ssl, buffer, count);
    if (n > 0)
        return n;
    switch (SSL_get_error(m_ssl, n)) {
    case SSL_ERROR_WANT_READ:
        break;
    case SSL_ERROR_ZERO_RETURN:
        m_bPeerClosed = true;
        break;
    default:
        ERR_clear_error();
        m_nLastError = kNoTlsError;
        failed = true;
        break;
    }
    // Reading may have answered something of the protocol's own.
    if (!m_send.empty() && !PushOut())
        failed = true;
    return 0;
}

int CQBXTlsSession::Read(void* buffer, int count) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (;;) {
        bool failed = false;
        int n = ReadNow(out, count, failed);
        if (failed)
            return -1;
        // Whole records already taken from the socket fill the rest, so one
        // read of the archive takes several records.
        while (n > 0 && n < count && (SSL_pending(m_ssl) > 0 || ReceivedLeft() > 0)) {
            // SSL_read gives at most one record at a time: a count of 40000 with three full
            // 16384-byte records at hand takes 16384, 16384 and 7232, and the last 9152 bytes stay
            // inside OpenSSL for the next call. An error here only ends the loop, so bytes already
            // decrypted are returned first.
            const int more = ReadNow(out + n, count - n, failed);
            if (more <= 0)
                break;
            n += more;
        }
        if (n > 0)
            return n;
        if (m_bPeerClosed)
            return 0;
        if (!Pull(true))
            return m_bPeerClosed ? 0 : -1;
    }
}

bool CQBXTlsSession::Write(const void* buffer, size_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        size_t written = 0;
        // 600 KiB go out as slices of 256, 256 and 88 KiB, each sent before the next is encrypted,
        // so m_send holds about one slice at a time.
        if (SSL_write_ex(m_ssl, in, std::min(count, kEncryptSlice), &written) != 1) {
            ERR_clear_error();
            m_nLastError = kNoTlsError;
            return false;
        }
        in += written;
        count -= written;
        if (!PushOut())
            return false;
    }
    return true;
}

bool CQBXTlsSession::HasPending() const {
    return SSL_pending(m_ssl) > 0 || ReceivedLeft() > 0;
}

void CQBXTlsSession::ReleaseIdleBuffers() {
    // Only a drained buffer goes, or unread ciphertext would be lost; Pull allocates a new one
    // when it finds none. The string below is swapped because clearing it would keep its capacity.
    if (m_receive && ReceivedLeft() == 0) {
        m_receive.reset();
        m_nReceiveSize = m_nReceiveAt = m_nReceiveEnd = 0;
    }
    if (m_send.empty())
        std::string().swap(m_send);
}

bool CQBXTlsSession::WriteFrame(const std::string& body) {
    QBX_ASSERT(IsEstablished(), "frames travel inside an established channel");
    // The prefix counts the body alone: a 5-byte body becomes 05 00 00 00 and then the 5 bytes, 9
    // in all.
    std::string frame(4, '\0');
    qbx::StoreLittle(frame.data(), uint32_t(body.size()));
    frame += body;
    return Write(frame.data(), frame.size());
}

// m_frame keeps a partly received frame between calls, so a call that had to stop for lack of
// bytes is continued by the next one.
qbx::EProgress CQBXTlsSession::TakeFrame(std::string& body, size_t maxBytes, bool wait) {
    QBX_ASSERT(IsEstablished(), "frames travel inside an established channel");
    const CSocket::MessageDeadline deadline(m_socket);
    for (;;) {
        size_t need = 4 - std::min<size_t>(m_frame.size(), 4);
        if (m_frame.size() >= 4) {
            const auto length = qbx::LoadLittle<uint32_t>(m_frame.data());
            if (length > maxBytes)
                return qbx::EProgress::failed;
            // Cannot drop below zero, since no read asks for more than the frame lacks: for a
            // 5-byte body need is 4, then 5, then 0.
            need = 4 + size_t(length) - m_frame.size();
        }
        if (m_frame.size() >= 4 && need == 0) {
            body = m_frame.substr(4);
            m_frame.clear();
            return qbx::EProgress::done;
        }
        // Exactly what the frame lacks: whatever follows it stays for the
        // archives.
        char block[4096];
        bool failed = false;
        // Tried before the socket is looked at, since the frame may already lie in m_receive,
        // where no new readiness would announce it.
        const int n = ReadNow(block, int(std::min(need, sizeof block)), failed);
        if (failed)
            return qbx::EProgress::failed;
        if (n > 0) {
            m_frame.append(block, size_t(n));
            continue;
        }
        if (m_bPeerClosed)
            return qbx::EProgress::failed;
        if (!wait && !m_socket.HasBytesWaiting())
            return qbx::EProgress::more;
        if (!Pull(true))
            return qbx::EProgress::failed;
    }
}

bool CQBXTlsSession::ReadFrame(std::string& body, size_t maxBytes) {
    return TakeFrame(body, maxBytes, true) == qbx::EProgress::done;
}

qbx::EProgress CQBXTlsSession::TryReadFrame(std::string& body, size_t maxBytes) {
    return TakeFrame(body, maxBytes, false);
}

std::vector<uint8_t> CQBXTlsSession::PeerCertificate() const {
    return Der(SSL_get0_peer_certificate(m_ssl));
}

std::vector<uint8_t> CQBXTlsSession::OwnCertificate() const {
    return Der(SSL_get_certificate(m_ssl));
}

bool CQBXTlsSession::Export(const std::string& label, size_t length,
                            std::vector<uint8_t>& out) const {
    // OpenSSL fills a buffer sized beforehand, and a failure leaves that size unchanged, so only
    // the return value tells. Both ends of a connection get equal bytes for an equal label and
    // length.
    out.assign(length, 0);
    return SSL_export_keying_material(m_ssl, out.data(), length, label.data(), label.size(),
                                      nullptr, 0, 0) == 1;
}

uint32_t CTlsSocketFile::Read(void* buffer, uint32_t count) {
    // Clamped because the session counts in int: a request for 3000000000 becomes 2147483647, and
    // the return value tells the caller what it really got.
    const int n = m_session.Read(buffer, int(std::min<uint32_t>(count, INT32_MAX)));
    if (n < 0)
        throw CFileException(CFileException::genericException, m_session.GetLastError());
    return uint32_t(n);
}

void CTlsSocketFile::Write(const void* buffer, uint32_t count) {
    // Thrown so that qbx::CatchDataErrors in CQBXSocketStream can turn the failure into false; the
    // file interface returns nothing here that could report it.
    if (!m_session.Write(buffer, count))
        throw CFileException(CFileException::genericException, m_session.GetLastError());
}
