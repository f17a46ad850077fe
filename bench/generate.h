// Generates large well-formed unit objects for benchmarks: one code section
// with module code at its end, data with relocations, bss, long symbol names,
// duplicate names and "MMMMMMMM" records.
#pragma once

#include <cstdint>
#include <vector>

namespace obsnip::bench {

// The last symbol, "_Unit_UnusedThunk", is named by no relocation.
std::vector<uint8_t> generateObject(uint32_t symbols, uint32_t seed = 1);

} // namespace obsnip::bench
