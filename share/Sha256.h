// SHA-256 from OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them (about 1.5 GB/s a core).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    CSha256() { Reset(); }

    // Starts over, as if nothing had been hashed.
    void Reset();
    void Update(const uint8_t* data, size_t count);
    // The digest of everything given since the last Reset; the state is
    // kept, so more may follow.
    Digest Current() const;

    static Digest Of(const std::string& bytes);

private:
    // libcrypto's SHA256_CTX, a plain structure that copies as a value;
    // kept opaque here so that users need no OpenSSL header.
    alignas(8) unsigned char m_state[112];
};
