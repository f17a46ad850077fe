// Duplicate-name pruning in one walk over the symbols. Walking in table order
// with the set of names the earlier records finally have gives the same result
// as comparing every record with every later one: a record is zeroed exactly
// when some earlier record ends up with its name, and a zeroed record adds the
// empty name to the set (so later empty names are zeroed too).
#include "prune/prune.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace obsnip {

namespace {

uint64_t hashName(std::string_view name) {
    uint64_t h = 0x243F6A8885A308D3ull ^ name.size();
    const char* p = name.data();
    size_t n = name.size();
    auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        mix(w);
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

// Open addressing over symbol indices, keyed by their names.
class NameSet {
  public:
    explicit NameSet(size_t expected)
        : slots_(std::bit_ceil(std::max<size_t>(16, expected * 2)), Empty),
          mask_(slots_.size() - 1) {}

    // The index of the record already holding `name`, or inserts `index`.
    std::optional<uint32_t> findOrInsert(const RunState& state, std::string_view name,
                                         uint32_t index) {
        for (size_t k = hashName(name) & mask_;; k = (k + 1) & mask_) {
            if (slots_[k] == Empty) {
                slots_[k] = index;
                return std::nullopt;
            }
            if (symbolName(state, state.symbol(slots_[k])) == name)
                return slots_[k];
        }
    }

  private:
    static constexpr uint32_t Empty = UINT32_MAX;
    std::vector<uint32_t> slots_;
    size_t mask_;
};

void redirectRelocations(RunState& state,
                         const std::vector<std::pair<uint32_t, uint32_t>>& redirects) {
    if (redirects.empty())
        return;
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader header = state.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            CoffRelocation r = state.relocation(header, j);
            auto it = std::lower_bound(redirects.begin(), redirects.end(),
                                       std::pair{r.SymbolTableIndex(), 0u});
            if (it != redirects.end() && it->first == r.SymbolTableIndex())
                r.setSymbolTableIndex(it->second);
        }
    }
}

} // namespace

void zeroSymbol(RunState& state, uint32_t index) {
    CoffSymbol sym = state.symbol(index);
    const bool wasLong = sym.hasLongName();
    const uint32_t offset = sym.Offset();
    std::memset(sym.data(), 0, CoffSymbol::Size * (1u + sym.NumberOfAuxSymbols()));
    if (wasLong)
        removeString(state, offset);
}

void pruneDuplicateSymbols(RunState& state) {
    NameSet seen(state.symbolCount);
    bool emptySeen = false;
    // (zeroed record, record that keeps its name), in increasing order of the first.
    std::vector<std::pair<uint32_t, uint32_t>> redirects;
    for (uint32_t i = 0; i < state.symbolCount; ++i) {
        if (state.isAuxiliary[i])
            continue;
        CoffSymbol sym = state.symbol(i);
        const uint32_t aux = sym.NumberOfAuxSymbols();
        std::string_view name = symbolName(state, sym);
        if (name.empty()) {
            if (emptySeen)
                zeroSymbol(state, i);
            emptySeen = true;
        } else if (auto keeper = seen.findOrInsert(state, name, i)) {
            zeroSymbol(state, i);
            redirects.emplace_back(i, *keeper);
            emptySeen = true;
        }
        i += aux;
    }
    redirectRelocations(state, redirects);
}

} // namespace obsnip
