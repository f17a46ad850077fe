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
#include "parallel/workspace.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <tuple>

namespace obsnip {

namespace {

// One record of the first step, hashing its name: about 15 ns; the other
// steps cost less per record.
constexpr ItemCost RecordCost{15};

// One record removed, its string found among all (mostly cache misses):
// about 300 ns.
constexpr ItemCost RemovalCost{300};

uint64_t load64(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The 128-bit product of two words, folded to 64 bits: one multiplication
// mixes 16 bytes of a name into the hash.
__extension__ typedef unsigned __int128 Product;
uint64_t foldedProduct(uint64_t a, uint64_t b) {
    const Product r = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A name's hash: 16 bytes per multiplication, so the chain of dependent
// multiplications a name of 30 to 40 bytes takes is three long, and the
// names of the records that follow are hashed alongside. The last 16 bytes
// are two loads that end with the name (no byte outside it is read).
uint64_t hashName(std::string_view name) {
    const char* p = name.data();
    const size_t size = name.size();
    uint64_t seed = 0x243F6A8885A308D3ull ^ size;
    uint64_t a = 0, b = 0;
    if (size > 16) {
        size_t left = size;
        for (; left > 16; p += 16, left -= 16)
            seed = foldedProduct(load64(p) ^ 0xA0761D6478BD642Full, load64(p + 8) ^ seed);
        a = load64(p + left - 16);
        b = load64(p + left - 8);
    } else if (size >= 8) {
        a = load64(p);
        b = load64(p + size - 8);
    } else if (size >= 4) {
        uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + size - 4, 4);
        a = x;
        b = y;
    } else if (size > 0) {
        a = uint64_t{static_cast<uint8_t>(p[0])} << 16 |
            uint64_t{static_cast<uint8_t>(p[size / 2])} << 8 | static_cast<uint8_t>(p[size - 1]);
    }
    return foldedProduct(a ^ 0xE7037ED1A0B428DBull, b ^ seed ^ 0x8EBC6AF09C88C6E3ull);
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

// Which of `partitions` a hash belongs to: from the hash multiplied by an odd
// constant, whose top bits depend on all of it, so a partition's hashes still
// spread over the slots and tags of its set.
unsigned partitionOf(uint32_t hash, unsigned partitions) {
    return static_cast<unsigned>((uint64_t{hash * 0x9E3779B1u} * partitions) >> 32);
}

// How many partitions the names are grouped in: a multiple of the workers,
// at least six for each (more than the chunks a worker's share is split in,
// and few enough records each that every thread's set, at four slots a
// record, still fits the room of the hashes), and enough for a partition's
// set to fit a core's own cache (a set of a million names takes 16 MB; a slot
// missed in the cache costs more than grouping the records first).
constexpr size_t CachedSetBytes = 256 * 1024;
size_t partitionsFor(size_t records, unsigned workers) {
    const size_t byCache = (records * 16 + CachedSetBytes - 1) / CachedSetBytes;
    if (workers <= 1) // nothing to share out: as few as the cache allows
        return std::max<size_t>(1, byCache);
    const size_t perWorker = std::max<size_t>(6, (byCache + workers - 1) / workers);
    return std::min<size_t>(perWorker, std::max<size_t>(1, 4096 / workers)) * workers;
}

// Open addressing over a partition's records, keyed by their names' hashes,
// in slots the caller gives (zeroed here). A slot is 32 bits: the record's
// place in the partition plus 1 in the low bits (0 is an empty slot) and the
// hash's bits above those, so a probe reads another record's whole hash
// only when they agree, and no name at all. Small slots keep more of the set
// in the caches. Four slots for a record (`wide`) end nearly every probe at
// its first slot, where the branch that ends it is foreseen; three for two
// when the sets would not fit the room otherwise (a few names fill most
// partitions) still keep the probes short.
class NameSet {
  public:
    static constexpr size_t slotsFor(size_t records, bool wide) {
        return (wide ? 4 * records : records + records / 2) + 16;
    }

    NameSet(std::span<uint32_t> slots, uint32_t symbolCount)
        : slots_(slots), indexMask_(static_cast<uint32_t>(
                             (uint64_t{1} << std::bit_width(uint64_t{symbolCount} + 1)) - 1)) {
        std::fill(slots_.begin(), slots_.end(), 0u);
    }

    void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_[home(hash)], 1); }

    // The index of the record taken to hold the name of records[j]: the
    // first one of its whole hash (the set keeps each record as its place
    // in `records`); else records[j] is inserted. No name is read here: the
    // caller compares each pair it is given (settleCollisions). There is
    // room for every record the set was made for.
    std::optional<uint32_t> findOrInsert(std::span<const Named> records, size_t j) {
        const Named record = records[j];
        const uint32_t tag = record.hash & ~indexMask_;
        for (size_t k = home(record.hash);; k = k + 1 == slots_.size() ? 0 : k + 1) {
            const uint32_t value = slots_[k];
            if (value == 0) {
                slots_[k] = tag | static_cast<uint32_t>(j + 1);
                return std::nullopt;
            }
            if ((value & ~indexMask_) != tag)
                continue;
            const Named& earlier = records[(value & indexMask_) - 1];
            if (earlier.hash == record.hash)
                return earlier.index;
        }
    }

  private:
    // The first slot tried: from the hash's low bits (the tag has the high
    // ones), scaled to the set's size.
    size_t home(uint32_t hash) const {
        return static_cast<size_t>((uint64_t{std::rotl(hash, 16)} * slots_.size()) >> 32);
    }

    std::span<uint32_t> slots_;
    uint32_t indexMask_;
};

using Redirects = DuplicateRoom::Redirects;

} // namespace

namespace {

// A record and its auxiliary slots removed for `why`; its string released
// with `hint` (as for findEntryIndex).
void removeRecord(RunState& state, uint32_t index, Fate why, size_t& hint) {
    const CoffSymbol sym = state.image.symbol(index);
    state.fates.set(index, sym.NumberOfAuxSymbols(), why);
    if (sym.hasLongName())
        removeString(state.catalogue, sym.Offset(), hint);
}

} // namespace

void removeSymbol(RunState& state, uint32_t index, Fate why) {
    state.fates.prepare();
    removeRecord(state, index, why, state.catalogue.hint);
}

void removeSymbols(RunState& state, std::span<const uint32_t> records, Fate why) {
    if (records.empty())
        return;
    state.fates.prepare();
    const unsigned workers = workersFor(state.threads, records.size(), RemovalCost);
    forChunks(workers, records.size(), [&](unsigned, size_t from, size_t to) {
        size_t hint = 0;
        for (size_t k = from; k < to; ++k)
            removeRecord(state, records[k], why, hint);
    });
}

namespace {

// What the steps of pruneDuplicateSymbols share: the records' hashes and
// their grouping live in the workspace, so none of it is faulted in by the
// workers; a partition is small enough for its set to stay in a core's cache.
// Partition p's records are grouped[room.partStart[p], room.partEnd[p]).
struct DuplicateSearch {
    RunState& state;
    DuplicateRoom& room;
    unsigned workers;
    unsigned chunks;
    size_t parts;
    std::span<uint32_t> hashes; // per record slot: its name's hash, low bit set; 0 for none
    std::span<Named> grouped;   // the named records, grouped by partition
};

// Record i noted in its range's lists (the empty names, the module names,
// the weak externals and the section symbols); the hash of its name in its
// scope, low bit set, or 0 when its name takes no part (none, or it is an
// auxiliary record).
[[gnu::always_inline]] inline uint32_t noteRecord(const RunState& state, DuplicateRoom::Range& r,
                                                  uint32_t i, size_t& hint) {
    if (state.image.isAuxiliary[i])
        return 0;
    const CoffSymbol sym = state.image.symbol(i);
    if (sym.StorageClass() == SymClassWeakExternal && sym.NumberOfAuxSymbols() > 0)
        r.weakExternals.push_back(i);
    if (sym.StorageClass() == SymClassStatic && sym.NumberOfAuxSymbols() == 1 && sym.Value() == 0 &&
        sym.SectionNumber() > 0)
        r.sectionSymbols.push_back(i);
    const std::string_view name = symbolName(state.catalogue, sym, hint);
    if (name.empty()) {
        r.empty.push_back(i);
        return 0;
    }
    if (name == InitializationName || name == FinalizationName)
        r.moduleNames.push_back(i);
    return static_cast<uint32_t>(hashName(name) ^ (scopeOf(sym) * 0xD6E8FEB86659FD93ull)) | 1u;
}

void clearRanges(DuplicateSearch& search) {
    std::vector<DuplicateRoom::Range>& ranges = search.room.ranges;
    ranges.resize(search.chunks);
    for (DuplicateRoom::Range& r : ranges)
        r.clear();
    if (search.chunks == 1) // a section symbol or more for most sections
        ranges[0].sectionSymbols.reserve(search.state.image.numberOfSections);
}

// On one thread, in one walk: every record noted and its name hashed, and
// each named record put straight into its partition's group, `cap` records
// of room a partition. False when one partition's records do not fit (many
// records of one name fall in one): the caller then counts them first.
bool hashIntoGroups(DuplicateSearch& search, size_t cap) {
    const RunState& state = search.state;
    DuplicateRoom& room = search.room;
    const size_t parts = search.parts;
    clearRanges(search);
    room.partStart.resize(parts + 1);
    room.partEnd.resize(parts);
    for (size_t part = 0; part <= parts; ++part)
        room.partStart[part] = part * cap;
    std::copy(room.partStart.begin(), room.partStart.end() - 1, room.partEnd.begin());
    const size_t* limit = room.partStart.data() + 1;
    size_t* end = room.partEnd.data();
    Named* grouped = search.grouped.data();
    DuplicateRoom::Range& r = room.ranges[0];
    size_t hint = 0;
    for (uint32_t i = 0; i < state.image.symbolCount; ++i) {
        const uint32_t hash = noteRecord(state, r, i, hint);
        if (hash == 0)
            continue;
        const size_t part = parts == 1 ? 0 : partitionOf(hash, static_cast<unsigned>(parts));
        if (end[part] == limit[part])
            return false;
        grouped[end[part]++] = {i, hash};
    }
    return true;
}

// Over ranges of records: every record noted and its name hashed; each
// range's named records counted per partition.
void hashNames(DuplicateSearch& search) {
    RunState& state = search.state;
    DuplicateRoom& room = search.room;
    const size_t parts = search.parts;
    std::vector<size_t>& counts = room.counts;
    counts.assign(search.chunks * parts, 0);
    clearRanges(search);
    const std::span<uint32_t> hashes = search.hashes;
    forChunks(search.workers, state.image.symbolCount, [&](unsigned k, size_t from, size_t to) {
        DuplicateRoom::Range& r = room.ranges[k];
        size_t* perPartition = counts.data() + k * parts;
        size_t hint = 0;
        for (size_t at = from; at < to; ++at)
            hashes[at] = noteRecord(state, r, static_cast<uint32_t>(at), hint);
        // Counted in a walk of their own, not as each hash is made, where
        // the count to add to would wait on the whole hash.
        for (size_t at = from; at < to; ++at)
            if (const uint32_t hash = hashes[at])
                ++perPartition[partitionOf(hash, static_cast<unsigned>(parts))];
    });
}

// The named records of each range into their partitions' groups, in table
// order: partition by partition, range by range.
void groupByPartition(DuplicateSearch& search) {
    DuplicateRoom& room = search.room;
    const size_t parts = search.parts;
    const unsigned chunks = search.chunks;
    std::vector<size_t>& partStart = room.partStart;
    partStart.assign(parts + 1, 0);
    std::vector<size_t>& at = room.at;
    at.resize(chunks * parts);
    for (size_t part = 0; part < parts; ++part) {
        size_t next = partStart[part];
        for (unsigned k = 0; k < chunks; ++k) {
            at[k * parts + part] = next;
            next += room.counts[k * parts + part];
        }
        partStart[part + 1] = next;
    }
    room.partEnd.assign(partStart.begin() + 1, partStart.end());
    const std::span<const uint32_t> hashes = search.hashes;
    forChunks(
        search.workers, search.state.image.symbolCount, [&](unsigned k, size_t from, size_t to) {
            size_t* place = at.data() + k * parts;
            for (size_t i = from; i < to; ++i)
                if (const uint32_t hash = hashes[i])
                    search.grouped[place[partitionOf(hash, static_cast<unsigned>(parts))]++] = {
                        static_cast<uint32_t>(i), hash};
        });
}

// The pairs (record, the first earlier record of its hash) of one
// partition, in table order, made right: where the two names or scopes
// differ (two names of one 32-bit hash, some hundred pairs among a million
// names), the record is a duplicate of the first earlier one of the same
// hash whose name and scope it has, or keeps its name when there is none.
// Only the first record of a hash is in the set, so every later one of
// that hash was paired with it: the pairs alone tell which records are
// such first ones. The pairs' records and names lie anywhere in the tables,
// each a cache miss: a block of them is fetched at once, the records first,
// then the names they give, then compared.
void settleCollisions(const RunState& state, Redirects& pairs, std::vector<size_t>& wrong) {
    const StringCatalogue& cat = state.catalogue;
    auto same = [&](uint32_t i, uint32_t j) {
        const CoffSymbol a = state.image.symbol(i), b = state.image.symbol(j);
        return scopeOf(a) == scopeOf(b) && symbolName(cat, a) == symbolName(cat, b);
    };
    wrong.clear();
    constexpr size_t Block = 32;
    for (size_t from = 0; from < pairs.size(); from += Block) {
        const size_t to = std::min(pairs.size(), from + Block);
        for (size_t k = from; k < to; ++k) {
            __builtin_prefetch(state.image.symbol(pairs[k].first).data());
            __builtin_prefetch(state.image.symbol(pairs[k].second).data());
        }
        for (size_t k = from; k < to; ++k)
            for (const uint32_t i : {pairs[k].first, pairs[k].second})
                if (const CoffSymbol sym = state.image.symbol(i);
                    sym.hasLongName() && cat.present() && sym.Offset() < cat.size)
                    __builtin_prefetch(cat.table + sym.Offset());
        for (size_t k = from; k < to; ++k)
            if (!same(pairs[k].first, pairs[k].second))
                wrong.push_back(k);
    }
    if (wrong.empty())
        return;
    // In table order: the records of one hash that keep a name of their own,
    // by the hash's first record, their scope and name (looked up, not
    // walked: names made to share a hash may be many).
    std::map<std::tuple<uint32_t, uint32_t, std::string_view>, uint32_t> ownNames;
    constexpr uint32_t Keeps = UINT32_MAX;
    for (const size_t k : wrong) {
        auto& [record, keeper] = pairs[k];
        const CoffSymbol sym = state.image.symbol(record);
        const auto [it, fresh] =
            ownNames.try_emplace({keeper, scopeOf(sym), symbolName(cat, sym)}, record);
        keeper = fresh ? Keeps : it->second;
    }
    std::erase_if(pairs, [](const std::pair<uint32_t, uint32_t>& p) { return p.second == Keeps; });
}

// Partition by partition, its records in table order: which ones repeat the
// name of an earlier one, into the fate table's keepers (duplicate, keeper),
// sorted. Each thread's set lives in `spare` when it has room for them all
// (the hashes, no longer needed), made anew for each partition it takes (a
// few records ahead of the one looked up, their slots are fetched early).
// The hashes pair the records; the names of each partition's pairs are
// compared once it is done (settleCollisions).
void findDuplicates(DuplicateSearch& search, std::span<uint32_t> spare) {
    DuplicateRoom& room = search.room;
    const std::vector<size_t>& partStart = room.partStart;
    const std::vector<size_t>& partEnd = room.partEnd;
    const unsigned workers = search.workers;
    size_t largest = 0;
    for (size_t part = 0; part < search.parts; ++part)
        largest = std::max(largest, partEnd[part] - partStart[part]);
    const bool wide = workers * NameSet::slotsFor(largest, true) <= spare.size();
    const size_t setRoom = NameSet::slotsFor(largest, wide);
    std::span<uint32_t> slots = spare;
    std::vector<uint32_t> moreSlots; // when a few names fill most partitions
    if (workers * setRoom > spare.size()) {
        moreSlots.resize(workers * setRoom);
        slots = moreSlots;
    }
    std::vector<Redirects>& found = room.found;
    found.resize(search.parts);
    for (Redirects& r : found)
        r.clear();
    const RunState& state = search.state;
    const uint32_t count = state.image.symbolCount;
    std::vector<std::vector<size_t>>& wrong = room.wrong;
    wrong.resize(workers);
    forChunksOnThreads(
        workers, search.parts, [&](unsigned thread, unsigned, size_t firstPart, size_t lastPart) {
            const std::span<uint32_t> mine = slots.subspan(thread * setRoom, setRoom);
            for (size_t part = firstPart; part < lastPart; ++part) {
                const std::span<const Named> records(search.grouped.data() + partStart[part],
                                                     partEnd[part] - partStart[part]);
                NameSet seen(mine.first(NameSet::slotsFor(records.size(), wide)), count);
                constexpr size_t Ahead = 8;
                for (size_t j = 0; j < records.size(); ++j) {
                    if (j + Ahead < records.size())
                        seen.prefetch(records[j + Ahead].hash);
                    if (auto keeper = seen.findOrInsert(records, j))
                        found[part].emplace_back(records[j].index, *keeper);
                }
                settleCollisions(state, found[part], wrong[thread]);
            }
        });
    Redirects& redirects = search.state.fates.keepers();
    redirects.clear();
    for (const Redirects& r : found)
        redirects.insert(redirects.end(), r.begin(), r.end());
    std::sort(redirects.begin(), redirects.end());
}

// In table order, over the records noted: the duplicates go, and so does
// every empty-named record after the first removal or the first empty name,
// which a record this pass removes has too. A record already in the removed
// form (one an earlier run removed, after this pass had run) does not count
// as that first empty name: the run that removed it kept the empty-named
// records after it, and so must the next one, or a second run would remove
// what the first kept. The module names, section symbols and weak externals
// that stay are listed for the cut. References to a duplicate are not
// edited: every reader resolves them to its keeper (FateTable::resolve).
void removeDuplicates(RunState& state, DuplicateRoom& room) {
    const Redirects& redirects = state.fates.keepers();
    auto isDuplicate = [&](uint32_t i) {
        auto it = std::lower_bound(redirects.begin(), redirects.end(), std::pair{i, 0u});
        return it != redirects.end() && it->first == i;
    };
    const uint32_t firstDuplicate = redirects.empty() ? UINT32_MAX : redirects.front().first;
    bool emptySeen = false;
    std::vector<uint32_t>& removedEmpty = room.removedEmpty;
    removedEmpty.clear();
    // The empty-named records taken that were not in the removed form
    // already (those stay as they are).
    std::vector<uint32_t>& emptyNamesRemoved = room.emptyNamesRemoved;
    emptyNamesRemoved.clear();
    const std::vector<DuplicateRoom::Range>& ranges = room.ranges;
    for (const DuplicateRoom::Range& r : ranges)
        for (uint32_t i : r.empty) {
            const bool removedBefore = state.image.symbol(i).isRemoved();
            state.placeholdersInInput = state.placeholdersInInput || removedBefore;
            if (emptySeen || i > firstDuplicate) {
                removedEmpty.push_back(i);
                if (!removedBefore)
                    emptyNamesRemoved.push_back(i);
            }
            emptySeen = emptySeen || !removedBefore;
        }
    for (const DuplicateRoom::Range& r : ranges)
        for (uint32_t i : r.moduleNames)
            if (!isDuplicate(i))
                state.moduleSymbols.push_back(i);
    for (const DuplicateRoom::Range& r : ranges)
        for (uint32_t i : r.sectionSymbols)
            if (!isDuplicate(i))
                state.sectionSymbols.push_back(i);
    for (const DuplicateRoom::Range& r : ranges)
        for (uint32_t i : r.weakExternals)
            if (!isDuplicate(i) && !std::binary_search(removedEmpty.begin(), removedEmpty.end(), i))
                state.weakExternals.push_back(i);
    std::vector<uint32_t>& gone = room.gone;
    gone.clear();
    gone.reserve(redirects.size() + emptyNamesRemoved.size());
    for (const auto& [duplicate, keeper] : redirects)
        gone.push_back(duplicate);
    gone.insert(gone.end(), emptyNamesRemoved.begin(), emptyNamesRemoved.end());
    removeSymbols(state, gone, Fate::Duplicate);
}

} // namespace

void pruneDuplicateSymbols(RunState& state, DuplicateRoom& room) {
    state.moduleSymbols.clear();
    state.weakExternals.clear();
    state.sectionSymbols.clear();
    state.placeholdersInInput = false; // every one has the empty name: removeDuplicates sees it
    const uint32_t count = state.image.symbolCount;
    const unsigned workers = workersFor(state.threads, count, RecordCost);
    auto searchIn = [&](size_t parts) {
        return DuplicateSearch{.state = state,
                               .room = room,
                               .workers = workers,
                               .chunks = chunkCount(workers),
                               .parts = parts,
                               .hashes = {},
                               .grouped = {}};
    };
    // Each scratch is let go before the fates are set: the two never take
    // room at once.
    bool done = false;
    if (workers == 1) {
        // One thread: the records go straight into their groups, each with
        // room for a sixteenth more than its share and some, and no hashes
        // are kept apart. A partition's records are a binomial draw, some
        // 130 either side of 16,000 at most, so only many records of one
        // name overflow one.
        const size_t parts = partitionsFor(count, 1);
        const size_t share = count / parts;
        const size_t cap = parts == 1 ? count : share + share / 16 + 64;
        const size_t slots = NameSet::slotsFor(cap, true);
        Scratch scratch(Scratch::room<Named>(parts * cap) + Scratch::room<uint32_t>(slots), 1);
        DuplicateSearch alone = searchIn(parts);
        alone.grouped = scratch.take<Named>(parts * cap);
        const std::span<uint32_t> setRoom = scratch.take<uint32_t>(slots);
        if (hashIntoGroups(alone, cap)) {
            findDuplicates(alone, setRoom);
            done = true;
        }
    }
    if (!done) {
        Scratch scratch(Scratch::room<uint32_t>(count) + Scratch::room<Named>(count),
                        state.threads);
        DuplicateSearch shared = searchIn(partitionsFor(count, workers));
        shared.hashes = scratch.take<uint32_t>(count);
        shared.grouped = scratch.take<Named>(count);
        hashNames(shared);
        groupByPartition(shared);
        findDuplicates(shared, shared.hashes);
    }
    removeDuplicates(state, room);
}

void pruneDuplicateSymbols(RunState& state) {
    DuplicateRoom room;
    pruneDuplicateSymbols(state, room);
}

} // namespace obsnip
