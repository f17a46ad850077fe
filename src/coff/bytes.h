// Field access over byte images. Every COFF field is little-endian; the
// archive's symbol index (the GNU "/" member and the Microsoft first linker
// member) is big-endian. Every field is read and written through these
// helpers (memcpy), never through a cast to a packed struct, so unaligned
// records are fine and the host's byte order never leaks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace obsnip {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
    return v;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline void store16(uint8_t* p, uint16_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
    std::memcpy(p, &v, sizeof v);
}

inline void store32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint32_t loadBig32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

inline uint64_t loadBig64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

inline void storeBig32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

} // namespace obsnip
