// Duplicate-name pruning. Comparing every record with every later one comes
// down to this: a record with a non-empty name is removed exactly when an
// earlier record has its name in the same scope (the earliest of a name is
// never removed, so it is there to compare with); a removed record has the
// empty name, so once any record has been removed or has the empty name,
// every later empty-named record is removed too. The first rule is worked out
// per hash partition on all cores, the second in one walk in table order.
//
// Scope: a static record names something local to its section (assemblers
// give every COMDAT section a static section symbol, and many share a name
// such as ".text" or ".rdata"), so it repeats only an earlier static record of
// the same name and SectionNumber. Any other record repeats an earlier
// non-static record of the same name.
#include "prune/prune.h"

#include "coff/parallel.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace obsnip {

namespace {

constexpr size_t RecordsPerWorker = 1 << 15;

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

// The scope a name is compared in: 0 for a non-static record, the section
// number (tagged so no section makes 0) for a static one.
uint32_t scopeOf(const CoffSymbol& sym) {
    if (sym.StorageClass() != SymClassStatic)
        return 0;
    return 0x10000u | static_cast<uint16_t>(sym.SectionNumber());
}

// Open addressing over symbol indices, keyed by their names. A slot is 32
// bits: the index plus 1 in the low bits (0 is an empty slot) and as many bits
// of the name's hash as the rest leaves, so a probe reads another record's
// name only when those agree. Small slots keep more of the set in the caches.
class NameSet {
  public:
    NameSet(uint32_t expected, uint32_t symbolCount)
        : capacity_(std::bit_ceil(std::max<size_t>(16, size_t{expected} + expected / 2))),
          storage_(ByteBuffer::zeroed(capacity_ * sizeof(uint32_t))), mask_(capacity_ - 1),
          indexMask_(static_cast<uint32_t>(
              (uint64_t{1} << std::bit_width(uint64_t{symbolCount} + 1)) - 1)) {}

    // The index of the record already holding the name of record `index`,
    // or inserts `index`.
    std::optional<uint32_t> findOrInsert(const RunState& state, uint64_t hash, uint32_t index) {
        const uint32_t tag = static_cast<uint32_t>(hash >> 24) & ~indexMask_;
        std::string_view name;
        for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
            const uint32_t value = load(k);
            if (value == 0) {
                store(k, tag | (index + 1));
                return std::nullopt;
            }
            if ((value & ~indexMask_) != tag)
                continue;
            const uint32_t other = (value & indexMask_) - 1;
            const CoffSymbol mine = state.symbol(index), theirs = state.symbol(other);
            if (name.empty())
                name = symbolName(state.catalogue, mine);
            if (scopeOf(theirs) == scopeOf(mine) && symbolName(state.catalogue, theirs) == name)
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

// The hash of a record's name in its scope; 0 stands for the empty name
// (which is compared by its own rule), so no other name hashes to 0.
uint64_t nameHash(std::string_view name, uint32_t scope) {
    if (name.empty())
        return 0;
    const uint64_t h = hashName(name) ^ (scope * 0xD6E8FEB86659FD93ull);
    return h == 0 ? 1 : h;
}

// Which of `partitions` a hash belongs to: by its top byte, which neither the
// slot nor the tag uses.
unsigned partitionOf(uint64_t hash, unsigned partitions) {
    return static_cast<unsigned>(((hash >> 56) * partitions) >> 8);
}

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
        removeString(state.catalogue, offset);
}

void pruneDuplicateSymbols(RunState& state) {
    state.moduleSymbols.clear();
    state.weakExternals.clear();
    const uint32_t count = state.symbolCount;

    // 1. The hash of every record's name in its scope, over ranges of records.
    std::vector<uint64_t> hashes(count, 0);
    forChunks(workersFor(state.threads, count, RecordsPerWorker), count,
              [&](unsigned, size_t from, size_t to) {
                  for (size_t i = from; i < to; ++i) {
                      if (state.isAuxiliary[i])
                          continue;
                      const CoffSymbol sym = state.symbol(static_cast<uint32_t>(i));
                      hashes[i] = nameHash(symbolName(state.catalogue, sym), scopeOf(sym));
                  }
              });

    // 2. Which records repeat a name, each worker on the names whose hashes
    // fall in its partition. A record repeats a name exactly when an earlier
    // record has it in the input: the earliest record of a non-empty name is
    // never removed, so table order within a partition is all that matters.
    const unsigned partitions = workersFor(state.threads, count, RecordsPerWorker);
    std::vector<Redirects> found(partitions);
    forChunks(partitions, partitions, [&](unsigned, size_t from, size_t to) {
        for (size_t part = from; part < to; ++part) {
            NameSet seen(count / static_cast<uint32_t>(partitions), count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t hash = hashes[i];
                if (hash == 0 || partitionOf(hash, partitions) != part)
                    continue;
                if (auto keeper = seen.findOrInsert(state, hash, i))
                    found[part].emplace_back(i, *keeper);
            }
        }
    });
    Redirects redirects;
    for (const Redirects& r : found)
        redirects.insert(redirects.end(), r.begin(), r.end());
    std::sort(redirects.begin(), redirects.end());

    // 3. In table order: removing, and the empty name, which every record
    // removed so far also has.
    const uint64_t initialization = hashName(InitializationName),
                   finalization = hashName(FinalizationName);
    auto next = redirects.begin();
    bool emptySeen = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (state.isAuxiliary[i])
            continue;
        if (next != redirects.end() && next->first == i) {
            removeSymbol(state, i);
            ++next;
            emptySeen = true;
            continue;
        }
        if (hashes[i] == 0) {
            if (emptySeen) {
                removeSymbol(state, i);
                continue;
            }
            emptySeen = true;
        }
        noteKept(state, i);
        const CoffSymbol sym = state.symbol(i);
        const uint64_t unscoped = hashes[i] ^ (scopeOf(sym) * 0xD6E8FEB86659FD93ull);
        if (unscoped == initialization || unscoped == finalization) {
            const std::string_view name = symbolName(state.catalogue, sym);
            if (name == InitializationName || name == FinalizationName)
                state.moduleSymbols.push_back(i);
        }
    }
    redirectReferences(state, redirects);
}

} // namespace obsnip
