/*
 * Makes, stores and loads an Ed25519 key with its self-signed certificate, and derives the
 * certificate's fingerprint. LoadOrCreate finds the path and hands it to LoadOrCreateAt, which
 * reads the file or makes a new PEM text and stores it. Either way the text ends in FromPem, the
 * one place that fills the members, so a fresh identity passes the same checks as a stored one.
 * Failures return false with the reason in `error`.
 */
#include "Identity.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "PrivateFile.h"
#include "QBXTls.h"

namespace {
// Turns an OpenSSL free function into a unique_ptr deleter, so the early returns below release
// whatever was made up to then.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Long enough never to expire in use: the pin, not the date, is what is trusted.
constexpr long kValidDays = 100 * 365;

using qbx::OpenSslError;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The pointer received here still belongs to the BIO and the data has no terminating zero, so
    // the text is copied by its length.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(length));
}

bool SignCertificate(X509* certificate, EVP_PKEY* key, const std::string& commonName) {
    uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        return false;
    serial >>= 1; // positive
    X509_NAME* name = X509_get_subject_name(certificate);
    // The value 2 stands for X.509 version 3. The chain stops at the first step that fails, and
    // its order matters: the subject must be filled before it is copied as the issuer, which makes
    // the certificate self-signed, and signing comes last because the signature covers all the
    // fields set before it.
    return X509_set_version(certificate, 2) == 1 &&
           ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) == 1 &&
           // An hour back, so a peer whose clock is a little behind still takes it.
           X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) &&
           X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays, 0, nullptr) &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                      -1, -1, 0) == 1 &&
           X509_set_issuer_name(certificate, name) == 1 && X509_set_pubkey(certificate, key) == 1 &&
           // Ed25519 signs the message itself: no separate digest.
           X509_sign(certificate, key, nullptr) > 0;
}
} // namespace

std::vector<uint8_t> secure::Sha256(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> digest(32);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string secure::Fingerprint(const std::vector<uint8_t>& der) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : Sha256(der)) {
        // The high half of the byte comes first: 0xA3 gives "a3", and 32 digest bytes give 64
        // digits.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string secure::FingerprintForDisplay(const std::string& fingerprint) {
    std::string text;
    // The space goes before each group but the first, so none trails: 64 digits become 16 groups
    // and 15 spaces, 79 characters. A last group shorter than four is kept as it is.
    for (size_t i = 0; i < fingerprint.size(); i += 4) {
        if (i)
            text += ' ';
        text += fingerprint.substr(i, 4);
    }
    return text;
}

bool secure::MakeIdentityPem(const std::string& commonName, std::string& pem, std::string& error) {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Certificate certificate(X509_new());
    const Bio out(BIO_new(BIO_s_mem()));
    if (!key || !certificate || !out) {
        error = OpenSslError("cannot make a key pair");
        return false;
    }
    if (!SignCertificate(certificate.get(), key.get(), commonName)) {
        error = OpenSslError("cannot make a certificate");
        return false;
    }
    // The key is written before the certificate because FromPem reads them from one stream in that
    // order.
    if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
        error = OpenSslError("cannot write the identity");
        return false;
    }
    pem = BioText(out.get());
    return true;
}

std::string CIdentity::PathFor(const std::string& program) {
    const std::string folder = secure::DataFolder();
    return folder.empty() ? std::string() : folder + "/" + program + ".identity.pem";
}

bool CIdentity::LoadOrCreate(const std::string& program, std::string& error) {
    const std::string path = PathFor(program);
    if (path.empty()) {
        error = "no data folder (neither XDG_DATA_HOME nor HOME is set)";
        return false;
    }
    return LoadOrCreateAt(path, error);
}

bool CIdentity::LoadOrCreateAt(const std::string& path, std::string& error) {
    std::string pem;
    bool missing = false;
    // Only a missing file leads to a new identity. A file that is there but cannot be read is an
    // error, since a new key would change the fingerprint that peers know.
    if (secure::ReadSmallFile(path, pem, missing, error))
        return FromPem(pem, error);
    if (!missing)
        return false;
    if (!secure::MakeIdentityPem("QBX Share", pem, error))
        return false;
    bool exists = false;
    if (!secure::CreatePrivateFile(path, pem, exists, error)) {
        // Another process of this program made one meanwhile: that one counts.
        if (!exists || !secure::ReadSmallFile(path, pem, missing, error))
            return false;
    }
    return FromPem(pem, error);
}

bool CIdentity::FromPem(const std::string& pem, std::string& error) {
    const Bio in(BIO_new_mem_buf(pem.data(), int(pem.size())));
    const Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // Reading goes on in the same BIO where the key ended. A null key skips this step and leaves
    // the certificate null, so the one test below covers a failed BIO, key or certificate as well
    // as a pair that does not match.
    const Certificate certificate(key ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                      : nullptr);
    if (!certificate || X509_check_private_key(certificate.get(), key.get()) != 1) {
        error = OpenSslError("the identity file does not hold a key and its certificate");
        return false;
    }
    const Bio keyOut(BIO_new(BIO_s_mem()));
    const Bio certificateOut(BIO_new(BIO_s_mem()));
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so both ways out below release
    // it with OPENSSL_free.
    const int derLength = i2d_X509(certificate.get(), &der);
    if (!keyOut || !certificateOut || derLength <= 0 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1) {
        OPENSSL_free(der);
        error = OpenSslError("cannot read the identity");
        return false;
    }
    // The members change only from here on, after every step that reports an error, so a failed
    // load leaves the former identity in place.
    m_certificateDer.assign(der, der + derLength);
    OPENSSL_free(der);
    m_keyPem = BioText(keyOut.get());
    m_certificatePem = BioText(certificateOut.get());
    m_fingerprint = secure::Fingerprint(m_certificateDer);
    return true;
}
