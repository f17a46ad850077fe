// The CRC-32 of the cut sections: the same as zlib's for every length, start
// and alignment, folded or not.
#include "checksum/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <zlib.h>

namespace obsnip {
namespace {

TEST(Crc32, EqualsZlibForEveryLengthStartAndAlignment) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(300'000);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    auto zlib = [](uint32_t crc, const uint8_t* p, size_t n) {
        return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
    };
    // Every length around the folding's steps (64 bytes, then 16), then long
    // ranges; at every alignment, from 0 and from an earlier part's CRC.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {1023u, 4096u, 65'536u + 15, 299'000u})
        lengths.push_back(n);
    for (size_t n : lengths)
        for (size_t offset = 0; offset<16; offset += n> 300 ? 5 : 1)
            for (uint32_t start : {0u, 0xFFFFFFFFu, static_cast<uint32_t>(random())})
                ASSERT_EQ(crc32Update(start, bytes.data() + offset, n),
                          zlib(start, bytes.data() + offset, n))
                    << n << " bytes at " << offset << " from " << start;
    // Parts summed one after another give the whole's CRC.
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size(); at += 777)
        crc = crc32Update(crc, bytes.data() + at, std::min<size_t>(777, bytes.size() - at));
    EXPECT_EQ(crc, zlib(0, bytes.data(), bytes.size()));
}

} // namespace
} // namespace obsnip
