#include "checksum/crc32.h"

#include <climits>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define OBSNIP_CRC32_FOLDING 1
#endif

namespace obsnip {

namespace {

// zlib's crc32 takes its length as an unsigned int.
uint32_t zlibCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    while (size > 0) {
        const auto n = static_cast<uInt>(size < UINT_MAX ? size : UINT_MAX);
        crc = static_cast<uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

#ifdef OBSNIP_CRC32_FOLDING

#define OBSNIP_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

OBSNIP_FOLDING_TARGET __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the high half of k, plus x times the low half, plus `next`.
OBSNIP_FOLDING_TARGET __m128i step(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folding with carry-less multiplication (Intel, "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", 2009), for the
// reflected polynomial: four 128-bit lanes are folded 64 bytes on, then into
// one, which is folded 16 bytes on, then to 64 bits, and Barrett reduction
// gives the 32-bit remainder. The constants are x^(k) mod P for the fold
// distances, P itself and its Barrett quotient, all bit-reflected. `crc` and
// the result are the register itself (zlib's value inverted); `size` is at
// least 64 and a multiple of 16.
OBSNIP_FOLDING_TARGET uint32_t fold(const uint8_t* p, size_t size, uint32_t crc) {
    alignas(16) static const uint64_t by64[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t by16[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t to64[] = {0x0163cd6124, 0};
    alignas(16) static const uint64_t barrett[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    const __m128i k64 = _mm_load_si128(reinterpret_cast<const __m128i*>(by64));
    for (; size >= 64; p += 64, size -= 64) {
        x1 = step(x1, k64, load(p));
        x2 = step(x2, k64, load(p + 16));
        x3 = step(x3, k64, load(p + 32));
        x4 = step(x4, k64, load(p + 48));
    }
    const __m128i k16 = _mm_load_si128(reinterpret_cast<const __m128i*>(by16));
    x1 = step(x1, k16, x2);
    x1 = step(x1, k16, x3);
    x1 = step(x1, k16, x4);
    for (; size >= 16; p += 16, size -= 16)
        x1 = step(x1, k16, load(p));
    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k16, 0x10));
    const __m128i k5 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(to64));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
    // Barrett reduction to 32 bits.
    const __m128i kb = _mm_load_si128(reinterpret_cast<const __m128i*>(barrett));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), kb, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), kb, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, q), 1));
}

// Asked of the processor itself, once, the first time a checksum is long
// enough to fold: __builtin_cpu_supports would bring in the compiler's
// start-up probe of every feature, many CPUID instructions on every run, and
// under a hypervisor each one traps to it.
bool canFold() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 &&
               (c & bit_SSE4_1) != 0;
    }();
    return supported;
}

#endif

} // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef OBSNIP_CRC32_FOLDING
    if (size >= 64 && canFold()) {
        const size_t folded = size & ~size_t{15};
        crc = ~fold(data, folded, ~crc);
        data += folded;
        size -= folded;
    }
#endif
    return zlibCrc32(crc, data, size);
}

uint32_t crc32Combine(uint32_t first, uint32_t second, uint64_t secondSize) {
    return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)) &
                                 0xFFFFFFFFu);
}

} // namespace obsnip
