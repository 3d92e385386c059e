#include "Sha256.h"

#include <new>
#include <openssl/evp.h>

CSha256::CSha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx)
        throw std::bad_alloc();
    Reset();
}

CSha256::~CSha256() {
    EVP_MD_CTX_free(m_ctx);
}

CSha256::CSha256(const CSha256& other) : CSha256() {
    *this = other;
}

CSha256& CSha256::operator=(const CSha256& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx) != 1)
        throw std::bad_alloc();
    return *this;
}

void CSha256::Reset() {
    if (EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void CSha256::Update(const uint8_t* data, size_t count) {
    if (count > 0)
        EVP_DigestUpdate(m_ctx, data, count);
}

CSha256::Digest CSha256::Current() const {
    // Finishing consumes a state, so a copy is finished.
    CSha256 copy(*this);
    Digest digest{};
    unsigned size = 0;
    EVP_DigestFinal_ex(copy.m_ctx, digest.data(), &size);
    return digest;
}

CSha256::Digest CSha256::Of(const std::string& bytes) {
    CSha256 hash;
    hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return hash.Current();
}
