// This program's own key pair and self-signed certificate (Ed25519), made on
// first use and kept under the data folder, mode 600.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CIdentity {
public:
    // The identity kept for `program` (qbxshare, QBXShareServer,
    // QBXShareClient) in the data folder, made there first when there is
    // none. False with `error` when it can neither be read nor made.
    bool LoadOrCreate(const std::string& program, std::string& error);
    // The same with the file named in full.
    bool LoadOrCreateAt(const std::string& path, std::string& error);
    static std::string PathFor(const std::string& program);

    const std::string& CertificatePem() const { return m_certificatePem; }
    const std::string& KeyPem() const { return m_keyPem; }
    const std::vector<uint8_t>& CertificateDer() const { return m_certificateDer; }
    // SHA-256 of the DER certificate, 64 lowercase hex digits.
    const std::string& Fingerprint() const { return m_fingerprint; }

    // An identity from its PEM text (the key, then the certificate).
    bool FromPem(const std::string& pem, std::string& error);

private:
    std::string m_certificatePem;
    std::string m_keyPem;
    std::vector<uint8_t> m_certificateDer;
    std::string m_fingerprint;
};

namespace secure {
// SHA-256 of `der` as 64 lowercase hex digits.
std::string Fingerprint(const std::vector<uint8_t>& der);
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes);
// The fingerprint in groups of four, as people compare it aloud.
std::string FingerprintForDisplay(const std::string& fingerprint);
// A fresh key pair and certificate in PEM, the key first.
bool MakeIdentityPem(const std::string& commonName, std::string& pem, std::string& error);
} // namespace secure
