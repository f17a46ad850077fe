// Duplicate-name pruning in one walk over the symbols. Walking in table order
// with the set of names the earlier records finally have gives the same result
// as comparing every record with every later one: a record is removed exactly
// when some earlier record ends up with its name in the same scope, and a
// removed record adds the empty name to the set (so later empty names are
// removed too).
//
// Scope: a static record names something local to its section (assemblers
// give every COMDAT section a static section symbol, and many share a name
// such as ".text" or ".rdata"), so it repeats only an earlier static record of
// the same name and SectionNumber. Any other record repeats an earlier
// non-static record of the same name.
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
// The scope a name is compared in: 0 for a non-static record, the section
// number (tagged so no section makes 0) for a static one.
uint32_t scopeOf(const CoffSymbol& sym) {
    if (sym.StorageClass() != SymClassStatic)
        return 0;
    return 0x10000u | static_cast<uint16_t>(sym.SectionNumber());
}

class NameSet {
  public:
    explicit NameSet(uint32_t symbolCount)
        : capacity_(std::bit_ceil(std::max<size_t>(16, size_t{symbolCount} + symbolCount / 2))),
          storage_(ByteBuffer::zeroed(capacity_ * sizeof(uint32_t))), mask_(capacity_ - 1),
          indexMask_(static_cast<uint32_t>(
              (uint64_t{1} << std::bit_width(uint64_t{symbolCount} + 1)) - 1)) {}

    void prefetch(uint64_t hash) const { __builtin_prefetch(slot(hash & mask_), 1); }

    // The index of the record already holding `name` in `scope`, or inserts `index`.
    std::optional<uint32_t> findOrInsert(const RunState& state, std::string_view name,
                                         uint32_t scope, uint64_t hash, uint32_t index) {
        const uint32_t tag = static_cast<uint32_t>(hash >> 32) & ~indexMask_;
        for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
            const uint32_t value = load(k);
            if (value == 0) {
                store(k, tag | (index + 1));
                return std::nullopt;
            }
            const uint32_t other = (value & indexMask_) - 1;
            if ((value & ~indexMask_) == tag) {
                const CoffSymbol sym = state.symbol(other);
                if (scopeOf(sym) == scope && symbolName(state, sym) == name)
                    return other;
            }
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

using Redirects = std::vector<std::pair<uint32_t, uint32_t>>;

// Rewrites a symbol index that names a removed duplicate to the record that
// keeps its name.
void redirect(const Redirects& redirects, uint32_t& index) {
    auto it = std::lower_bound(redirects.begin(), redirects.end(), std::pair{index, 0u});
    if (it != redirects.end() && it->first == index)
        index = it->second;
}

// Relocations, the function entries of line-number tables and the fallbacks
// of weak externals that named a removed duplicate name the keeper instead.
void redirectReferences(RunState& state, const Redirects& redirects) {
    if (redirects.empty())
        return;
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader header = state.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            CoffRelocation r = state.relocation(header, j);
            uint32_t index = r.SymbolTableIndex();
            redirect(redirects, index);
            r.setSymbolTableIndex(index);
        }
        for (uint32_t j = 0; j < header.NumberOfLinenumbers(); ++j) {
            CoffLinenumber line = state.linenumber(header, j);
            if (line.Linenumber() != 0)
                continue;
            uint32_t index = line.SymbolTableIndex();
            redirect(redirects, index);
            line.setSymbolTableIndex(index);
        }
    }
    for (uint32_t slot : state.weakExternals) {
        CoffAuxWeakExternal aux(state.symbol(slot).data());
        uint32_t index = aux.TagIndex();
        redirect(redirects, index);
        aux.setTagIndex(index);
    }
}

// What later steps need to know of a record that stays.
void noteKept(RunState& state, uint32_t index) {
    const CoffSymbol sym = state.symbol(index);
    if (sym.StorageClass() == SymClassWeakExternal && sym.NumberOfAuxSymbols() > 0)
        state.weakExternals.push_back(index + 1);
}

} // namespace

void removeSymbol(RunState& state, uint32_t index) {
    CoffSymbol sym = state.symbol(index);
    const bool wasLong = sym.hasLongName();
    const uint32_t offset = sym.Offset();
    const uint32_t aux = sym.NumberOfAuxSymbols();
    for (uint32_t slot = index; slot <= index + aux; ++slot)
        state.symbol(slot).setRemoved();
    if (wasLong)
        removeString(state, offset);
}

void pruneDuplicateSymbols(RunState& state) {
    state.moduleSymbols.clear();
    state.weakExternals.clear();
    NameSet seen(state.symbolCount);
    bool emptySeen = false;
    // (removed record, record that keeps its name), in increasing order of the first.
    Redirects redirects;

    // The set is far larger than the caches: names are hashed a few records
    // ahead and their slots prefetched. Only the record at hand is ever
    // removed, so the names of the records ahead stay as they were.
    struct Upcoming {
        uint32_t index;
        uint32_t scope;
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
        const CoffSymbol sym = state.symbol(next);
        const std::string_view name = symbolName(state, sym);
        const uint32_t scope = scopeOf(sym);
        const uint64_t hash = hashName(name) ^ (scope * 0xD6E8FEB86659FD93ull);
        seen.prefetch(hash);
        ring[(head + queued) % Ahead] = {next++, scope, name, hash};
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
                removeSymbol(state, u.index);
            else
                noteKept(state, u.index);
            emptySeen = true;
        } else if (auto keeper = seen.findOrInsert(state, u.name, u.scope, u.hash, u.index)) {
            removeSymbol(state, u.index);
            redirects.emplace_back(u.index, *keeper);
            emptySeen = true;
        } else {
            noteKept(state, u.index);
            if (u.name == InitializationName || u.name == FinalizationName)
                state.moduleSymbols.push_back(u.index);
        }
        enqueue();
    }
    redirectReferences(state, redirects);
}

} // namespace obsnip
