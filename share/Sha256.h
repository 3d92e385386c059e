// SHA-256 over OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them (about 1.5 GB/s a core).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

class CSha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    CSha256();
    ~CSha256();
    CSha256(const CSha256& other);
    CSha256& operator=(const CSha256& other);

    // Starts over, as if nothing had been hashed.
    void Reset();
    void Update(const uint8_t* data, size_t count);
    // The digest of everything given since the last Reset; the state is
    // kept, so more may follow.
    Digest Current() const;

    static Digest Of(const std::string& bytes);

private:
    evp_md_ctx_st* m_ctx;
};
