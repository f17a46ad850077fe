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

#include "parallel/parallel.h"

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

// A record whose name takes part in the comparison: its index and the low 32
// bits of its name's hash in its scope.
struct Named {
    uint32_t index;
    uint32_t hash;
};

// Open addressing over symbol indices, keyed by their names. A slot is 32
// bits: the index plus 1 in the low bits (0 is an empty slot) and the hash's
// bits above those, so a probe reads another record's name only when they
// agree. Small slots keep more of the set in the caches.
class NameSet {
  public:
    NameSet(size_t records, uint32_t symbolCount)
        : capacity_(std::bit_ceil(std::max<size_t>(16, records + records / 2))),
          storage_(ByteBuffer::zeroed(capacity_ * sizeof(uint32_t))), mask_(capacity_ - 1),
          indexMask_(static_cast<uint32_t>(
              (uint64_t{1} << std::bit_width(uint64_t{symbolCount} + 1)) - 1)) {}

    void prefetch(uint32_t hash) const { __builtin_prefetch(slot(hash & mask_), 1); }

    // The index of the record already holding the name of `record`, or
    // inserts it. There is room for every record the set was made for.
    std::optional<uint32_t> findOrInsert(const RunState& state, Named record) {
        const uint32_t tag = record.hash & ~indexMask_;
        std::string_view name;
        for (size_t k = record.hash & mask_;; k = (k + 1) & mask_) {
            const uint32_t value = load(k);
            if (value == 0) {
                store(k, tag | (record.index + 1));
                return std::nullopt;
            }
            if ((value & ~indexMask_) != tag)
                continue;
            const uint32_t other = (value & indexMask_) - 1;
            const CoffSymbol mine = state.symbol(record.index), theirs = state.symbol(other);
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

// Which of `partitions` a hash belongs to: by its top byte, which neither the
// slot nor the tag (both in the low 32 bits) uses.
unsigned partitionOf(uint64_t hash, unsigned partitions) {
    return static_cast<unsigned>(((hash >> 56) * partitions) >> 8);
}

// What one range of records gives the later steps, in table order.
struct RangeScan {
    std::vector<std::vector<Named>> byPartition; // records with a non-empty name
    std::vector<uint32_t> empty;                 // records with the empty name
    std::vector<uint32_t> moduleNames;           // records named "initialization" or "Finalization"
    std::vector<uint32_t> weakExternals;         // weak externals with an auxiliary record
    std::vector<uint32_t> sectionSymbols;        // what may define a section (see RunState)
};

using Redirects = std::vector<std::pair<uint32_t, uint32_t>>;

// Which records were removed as duplicates, and the record that keeps each
// one's name. Most references name no duplicate: a bitmap answers those.
class RedirectMap {
  public:
    RedirectMap(const Redirects& redirects, uint32_t symbolCount)
        : redirects_(redirects), removed_(symbolCount, false) {
        for (const auto& [duplicate, keeper] : redirects)
            removed_[duplicate] = true;
    }
    // Rewrites a symbol index that names a removed duplicate.
    void apply(uint32_t& index) const {
        if (index >= removed_.size() || !removed_[index])
            return;
        index =
            std::lower_bound(redirects_.begin(), redirects_.end(), std::pair{index, 0u})->second;
    }

  private:
    const Redirects& redirects_;
    std::vector<bool> removed_;
};

// Relocations, the function entries of line-number tables and the fallbacks
// of weak externals that named a removed duplicate name the keeper instead.
void redirectReferences(RunState& state, const Redirects& redirects) {
    if (redirects.empty())
        return;
    const RedirectMap map(redirects, state.symbolCount);
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader header = state.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            CoffRelocation r = state.relocation(header, j);
            uint32_t index = r.SymbolTableIndex();
            map.apply(index);
            r.setSymbolTableIndex(index);
        }
        for (uint32_t j = 0; j < header.NumberOfLinenumbers(); ++j) {
            CoffLinenumber line = state.linenumber(header, j);
            if (line.Linenumber() != 0)
                continue;
            uint32_t index = line.SymbolTableIndex();
            map.apply(index);
            line.setSymbolTableIndex(index);
        }
    }
    for (uint32_t slot : state.weakExternals) {
        CoffAuxWeakExternal aux(state.symbol(slot).data());
        uint32_t index = aux.TagIndex();
        map.apply(index);
        aux.setTagIndex(index);
    }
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
    state.sectionSymbols.clear();
    const uint32_t count = state.symbolCount;
    const unsigned workers = workersFor(state.threads, count, RecordsPerWorker);

    // 1. Over ranges of records: every name hashed in its scope and handed to
    // the partition its hash falls in; the empty names, the module names and
    // the weak externals noted.
    std::vector<RangeScan> ranges(workers);
    forChunks(workers, count, [&](unsigned k, size_t from, size_t to) {
        RangeScan& r = ranges[k];
        r.byPartition.resize(workers);
        for (auto& list : r.byPartition)
            list.reserve((to - from) / workers + (to - from) / (8 * workers) + 16);
        for (size_t at = from; at < to; ++at) {
            const auto i = static_cast<uint32_t>(at);
            if (state.isAuxiliary[i])
                continue;
            const CoffSymbol sym = state.symbol(i);
            if (sym.StorageClass() == SymClassWeakExternal && sym.NumberOfAuxSymbols() > 0)
                r.weakExternals.push_back(i);
            if (sym.StorageClass() == SymClassStatic && sym.NumberOfAuxSymbols() == 1 &&
                sym.Value() == 0 && sym.SectionNumber() > 0)
                r.sectionSymbols.push_back(i);
            const std::string_view name = symbolName(state.catalogue, sym);
            if (name.empty()) {
                r.empty.push_back(i);
                continue;
            }
            if (name == InitializationName || name == FinalizationName)
                r.moduleNames.push_back(i);
            const uint64_t hash = hashName(name) ^ (scopeOf(sym) * 0xD6E8FEB86659FD93ull);
            r.byPartition[partitionOf(hash, workers)].push_back({i, static_cast<uint32_t>(hash)});
        }
    });

    // 2. Per partition, its records in table order (the ranges are in table
    // order): which ones repeat the name of an earlier one.
    std::vector<Redirects> found(workers);
    forChunks(workers, workers, [&](unsigned part, size_t, size_t) {
        size_t records = 0;
        for (const RangeScan& r : ranges)
            records += r.byPartition[part].size();
        NameSet seen(records, count);
        constexpr size_t Ahead = 8;
        for (RangeScan& r : ranges) {
            const std::vector<Named>& list = r.byPartition[part];
            for (size_t n = 0; n < list.size(); ++n) {
                if (n + Ahead < list.size())
                    seen.prefetch(list[n + Ahead].hash);
                if (auto keeper = seen.findOrInsert(state, list[n]))
                    found[part].emplace_back(list[n].index, *keeper);
            }
            std::vector<Named>().swap(r.byPartition[part]);
        }
    });
    Redirects redirects;
    for (const Redirects& r : found)
        redirects.insert(redirects.end(), r.begin(), r.end());
    std::sort(redirects.begin(), redirects.end());

    // 3. In table order, over the records noted: the duplicates go, and so
    // does every empty-named record after the first removal or the first
    // empty name, which a removed record has too.
    auto isDuplicate = [&](uint32_t i) {
        auto it = std::lower_bound(redirects.begin(), redirects.end(), std::pair{i, 0u});
        return it != redirects.end() && it->first == i;
    };
    const uint32_t firstDuplicate = redirects.empty() ? UINT32_MAX : redirects.front().first;
    bool emptySeen = false;
    std::vector<uint32_t> removedEmpty;
    for (const RangeScan& r : ranges)
        for (uint32_t i : r.empty) {
            if (emptySeen || i > firstDuplicate)
                removedEmpty.push_back(i);
            emptySeen = true;
        }
    for (const RangeScan& r : ranges)
        for (uint32_t i : r.moduleNames)
            if (!isDuplicate(i))
                state.moduleSymbols.push_back(i);
    for (const RangeScan& r : ranges)
        for (uint32_t i : r.sectionSymbols)
            if (!isDuplicate(i))
                state.sectionSymbols.push_back(i);
    for (const RangeScan& r : ranges)
        for (uint32_t i : r.weakExternals)
            if (!isDuplicate(i) && !std::binary_search(removedEmpty.begin(), removedEmpty.end(), i))
                state.weakExternals.push_back(i + 1);
    redirectReferences(state, redirects);
    for (const auto& [duplicate, keeper] : redirects)
        removeSymbol(state, duplicate);
    for (uint32_t i : removedEmpty)
        removeSymbol(state, i);
}

} // namespace obsnip
