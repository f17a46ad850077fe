// CRC-32 over the reflected polynomial 0xEDB88320, in zlib's convention:
// crc32Update(crc32Update(0, a), b) is the CRC of a followed by b, and
// crc32Combine joins the CRCs of parts summed apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obsnip {

// On x86 processors with carry-less multiplication (PCLMULQDQ) 64 bytes are
// folded at a time, about four times zlib's speed; the last bytes of a range,
// and every byte elsewhere, are zlib's.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size);

// The CRC of a part followed by another of `secondSize` bytes, from the CRC
// of each (zlib's crc32_combine). The CRC is linear, so this holds for the
// section form below too.
uint32_t crc32Combine(uint32_t first, uint32_t second, uint64_t secondSize);

// A section definition's checksum is the CRC from 0 without the final
// inversion, as the assemblers and the Microsoft tools write it; zlib's
// convention inverts before and after. These convert between the two: a
// sum in the section form starts as sectionSumStart's CRC, and its CRC in
// zlib's convention is taken to the section form by sectionSum.
constexpr uint32_t SectionSumStart = 0xFFFFFFFFu; // zlib's form of a start from 0
constexpr uint32_t sectionSum(uint32_t crc) {
    return ~crc;
}

} // namespace obsnip
