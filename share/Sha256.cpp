// The low-level functions, not the EVP layer: the same SHA instructions
// underneath, but EVP sets up its library context at the first use (about
// 2 MiB of a server's memory) and looks the algorithm up at every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Sha256.h"

#include <cstring>
#include <openssl/sha.h>

namespace {

SHA256_CTX& State(unsigned char* bytes) {
    return *reinterpret_cast<SHA256_CTX*>(bytes);
}

} // namespace

void CSha256::Reset() {
    static_assert(sizeof(SHA256_CTX) <= sizeof m_state && alignof(SHA256_CTX) <= alignof(uint64_t),
                  "the state holds a SHA256_CTX");
    SHA256_Init(&State(m_state));
}

void CSha256::Update(const uint8_t* data, size_t count) {
    if (count > 0)
        SHA256_Update(&State(m_state), data, count);
}

CSha256::Digest CSha256::Current() const {
    // Finishing consumes a state, so a copy is finished.
    SHA256_CTX copy;
    std::memcpy(&copy, m_state, sizeof copy);
    Digest digest{};
    SHA256_Final(digest.data(), &copy);
    return digest;
}

CSha256::Digest CSha256::Of(const std::string& bytes) {
    CSha256 hash;
    hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return hash.Current();
}
