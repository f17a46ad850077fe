// Duplicate-name pruning in one walk over the symbols. Walking in table order
// with the set of names the earlier records finally have gives the same result
// as comparing every record with every later one: a record is zeroed exactly
// when some earlier record ends up with its name, and a zeroed record adds the
// empty name to the set (so later empty names are zeroed too).
#include "prune/prune.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace obsnip {

namespace {

uint64_t hashName(std::string_view name) {
    uint64_t h = 0x243F6A8885A308D3ull ^ name.size();
    const char* p = name.data();
    const size_t size = name.size();
    auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    };
    size_t n = size;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    if (n) {
        // The last bytes: one load that ends with the name when the name is
        // long enough (no byte of it lies outside), else byte by byte in a
        // register (a partial copy through memory stalls the load after it).
        uint64_t w = 0;
        if (size >= 8) {
            std::memcpy(&w, p + n - 8, 8);
            w >>= 8 * (8 - n);
        } else {
            for (size_t i = 0; i < n; ++i)
                w |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
        }
        mix(w);
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

// Open addressing over symbol indices, keyed by their names. A slot is 32
// bits: the index plus 1 in the low bits (0 is an empty slot) and as many bits
// of the name's hash as the rest leaves, so a probe reads another record's
// name only when those agree. Small slots keep more of the set in the caches.
class NameSet {
  public:
    explicit NameSet(uint32_t symbolCount)
        : capacity_(std::bit_ceil(std::max<size_t>(16, size_t{symbolCount} + symbolCount / 2))),
          storage_(ByteBuffer::zeroed(capacity_ * sizeof(uint32_t))), mask_(capacity_ - 1),
          indexMask_(static_cast<uint32_t>(
              (uint64_t{1} << std::bit_width(uint64_t{symbolCount} + 1)) - 1)) {}

    void prefetch(uint64_t hash) const { __builtin_prefetch(slot(hash & mask_), 1); }

    // The index of the record already holding `name`, or inserts `index`.
    std::optional<uint32_t> findOrInsert(const RunState& state, std::string_view name,
                                         uint64_t hash, uint32_t index) {
        const uint32_t tag = static_cast<uint32_t>(hash >> 32) & ~indexMask_;
        for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
            const uint32_t value = load(k);
            if (value == 0) {
                store(k, tag | (index + 1));
                return std::nullopt;
            }
            const uint32_t other = (value & indexMask_) - 1;
            if ((value & ~indexMask_) == tag && symbolName(state, state.symbol(other)) == name)
                return other;
        }
    }

  private:
    uint8_t* slot(size_t k) const { return storage_.data() + k * sizeof(uint32_t); }
    uint32_t load(size_t k) const { return load32(slot(k)); }
    void store(size_t k, uint32_t v) { store32(slot(k), v); }

    size_t capacity_;
    ByteBuffer storage_;
    size_t mask_;
    uint32_t indexMask_;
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
    state.moduleSymbols.clear();
    NameSet seen(state.symbolCount);
    bool emptySeen = false;
    // (zeroed record, record that keeps its name), in increasing order of the first.
    std::vector<std::pair<uint32_t, uint32_t>> redirects;

    // The set is far larger than the caches: names are hashed a few records
    // ahead and their slots prefetched. Only the record at hand is ever
    // zeroed, so the names of the records ahead stay as they were.
    struct Upcoming {
        uint32_t index;
        std::string_view name;
        uint64_t hash;
    };
    constexpr size_t Ahead = 16;
    std::array<Upcoming, Ahead> ring;
    size_t head = 0, queued = 0;
    uint32_t next = 0;
    auto enqueue = [&] {
        while (next < state.symbolCount && state.isAuxiliary[next])
            ++next;
        if (next >= state.symbolCount)
            return false;
        const std::string_view name = symbolName(state, state.symbol(next));
        const uint64_t hash = hashName(name);
        seen.prefetch(hash);
        ring[(head + queued) % Ahead] = {next++, name, hash};
        ++queued;
        return true;
    };

    while (queued < Ahead && enqueue()) {
    }
    while (queued > 0) {
        const Upcoming u = ring[head];
        head = (head + 1) % Ahead;
        --queued;
        if (u.name.empty()) {
            if (emptySeen)
                zeroSymbol(state, u.index);
            emptySeen = true;
        } else if (auto keeper = seen.findOrInsert(state, u.name, u.hash, u.index)) {
            zeroSymbol(state, u.index);
            redirects.emplace_back(u.index, *keeper);
            emptySeen = true;
        } else if (u.name == InitializationName || u.name == FinalizationName) {
            state.moduleSymbols.push_back(u.index);
        }
        enqueue();
    }
    redirectRelocations(state, redirects);
}

} // namespace obsnip
