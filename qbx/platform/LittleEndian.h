// Fixed-width little-endian integers in byte buffers, the only byte order on
// the wire and in our frames. Through memcpy, never a pointer cast, so any
// alignment will do.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qbx {

template <class T> constexpr T SwapToLittle(T value) {
    static_assert(std::is_integral_v<T>, "integers only");
    using U = std::make_unsigned_t<T>;
    auto u = U(value);
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2)
            u = U(__builtin_bswap16(u));
        else if constexpr (sizeof(T) == 4)
            u = U(__builtin_bswap32(u));
        else if constexpr (sizeof(T) == 8)
            u = U(__builtin_bswap64(u));
    }
    return T(u);
}

// The sizeof(T) bytes at `bytes` as a T.
template <class T> T LoadLittle(const void* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return SwapToLittle(value);
}

// `value` as sizeof(T) bytes at `bytes`.
template <class T> void StoreLittle(void* bytes, T value) {
    value = SwapToLittle(value);
    std::memcpy(bytes, &value, sizeof value);
}

} // namespace qbx
