// Planning the output: which symbol records and strings stay, and how far
// each area of the input moves down.
#include "write/write.h"

#include "write/areas.h"

#include "parallel/parallel.h"
#include "parallel/workspace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace obsnip {

namespace {

// One record scanned for the plan: about 8 ns; one string of the prefix sum:
// about 1.5 ns.
constexpr ItemCost RecordCost{8}, StringCost{1.5};

// One record's first name byte looked at: about 3 ns.
constexpr ItemCost FirstByteCost{3};

// Calls use(index, zeroIsNone) for each symbol index that the auxiliary
// record of record `i` holds, leaving out a 0 that means none. A weak
// external's fallback is the one such field that resolves a duplicate.
template <class Use> void forAuxReferences(const RunState& state, uint32_t i, Use&& use) {
    const CoffSymbol sym = state.image.symbol(i);
    const AuxIndexFields fields = auxIndexFields(sym);
    const bool weak = sym.StorageClass() == SymClassWeakExternal;
    for (uint8_t f = 0; f < fields.count; ++f) {
        uint32_t index = load32(state.image.symbol(i + 1).data() + fields.offset[f]);
        if (weak)
            index = state.fates.resolve(index);
        if (index != 0 || !fields.zeroIsNone)
            use(index, fields.zeroIsNone);
    }
}

// What one walk over the symbol records finds for the plan.
struct SymbolScan {
    std::vector<uint32_t> droppedNames;  // records named "MMMMMMMM", ascending
    std::vector<uint32_t> auxReferences; // symbol indices held by kept auxiliary records
    std::span<uint8_t> namedStrings;     // per catalogue string: a long name names it
    bool emptyNameField = false;         // a kept record has eight zero name bytes (no removed one)
    // The lowest index held by a kept auxiliary field in which 0 means none.
    uint32_t lowestNoneableReference = UINT32_MAX;
};

// Over ranges of records on all cores; the lists are joined in table order
// (one range fills the scan itself). `named` has an entry per string.
SymbolScan scanSymbols(const RunState& state, std::span<uint8_t> named) {
    const StringCatalogue& cat = state.catalogue;
    SymbolScan scan;
    scan.namedStrings = named;
    std::fill(named.begin(), named.end(), uint8_t{0});
    const Fate* const fates = state.fates.table();
    auto scanRange = [&](SymbolScan& part, size_t from, size_t to) {
        size_t hint = 0;
        for (size_t at = from; at < to; ++at) {
            const auto i = static_cast<uint32_t>(at);
            // A record removed by the passes names nothing and holds no
            // reference; one the plan dropped before is looked at again.
            if (state.image.isAuxiliary[i])
                continue;
            if (fates != nullptr && fates[i] != Fate::Kept && fates[i] != Fate::DroppedName)
                continue;
            CoffSymbol sym = state.image.symbol(i);
            if (hasDroppedName(sym)) {
                part.droppedNames.push_back(i);
                continue; // an inline name; its auxiliary references count only if it stays
            }
            if (sym.hasLongName()) {
                if (int64_t e = findEntryIndex(cat, sym.Offset(), hint); e >= 0)
                    std::atomic_ref<uint8_t>(scan.namedStrings[static_cast<size_t>(e)])
                        .store(1, std::memory_order_relaxed);
            } else if (sym.Zeroes() == 0) {
                part.emptyNameField = true;
            }
            forAuxReferences(state, i, [&](uint32_t index, bool zeroIsNone) {
                part.auxReferences.push_back(index);
                if (zeroIsNone)
                    part.lowestNoneableReference = std::min(part.lowestNoneableReference, index);
            });
        }
    };
    const unsigned workers = workersFor(state.threads, state.image.symbolCount, RecordCost);
    if (workers <= 1) {
        scanRange(scan, 0, state.image.symbolCount);
        return scan;
    }
    std::vector<SymbolScan> parts(chunkCount(workers));
    forChunks(workers, state.image.symbolCount,
              [&](unsigned k, size_t from, size_t to) { scanRange(parts[k], from, to); });
    for (const SymbolScan& part : parts) {
        scan.droppedNames.insert(scan.droppedNames.end(), part.droppedNames.begin(),
                                 part.droppedNames.end());
        scan.auxReferences.insert(scan.auxReferences.end(), part.auxReferences.begin(),
                                  part.auxReferences.end());
        scan.emptyNameField = scan.emptyNameField || part.emptyNameField;
        scan.lowestNoneableReference =
            std::min(scan.lowestNoneableReference, part.lowestNoneableReference);
    }
    return scan;
}

// Records named "MMMMMMMM" leave the symbol table with their auxiliary
// records, unless something that stays refers to one of their slots: a kept
// relocation, the function index of a line-number entry, a weak external's
// fallback, or the .bf record or next function of a function's auxiliary
// record (also of such a record that stays).
//
// In those auxiliary fields index 0 means none. A field that names a later
// record would read 0 once every record before that one is left out, so then
// the first record stays.
// Their fates are set: DroppedName, or kept.
std::vector<uint32_t> planDroppedSymbols(RunState& state, const SymbolScan& scan) {
    const std::vector<uint32_t>& candidates = scan.droppedNames;
    if (candidates.empty())
        return {};
    std::vector<bool> referenced(candidates.size(), false);
    std::vector<size_t> newlyKept;
    auto refer = [&](uint32_t index) {
        auto it = std::upper_bound(candidates.begin(), candidates.end(), index);
        if (it == candidates.begin())
            return;
        --it;
        // A record stays when it or one of its auxiliary records is named.
        const auto k = static_cast<size_t>(it - candidates.begin());
        if (index - *it <= state.image.symbol(*it).NumberOfAuxSymbols() && !referenced[k]) {
            referenced[k] = true;
            newlyKept.push_back(k);
        }
    };
    uint32_t lowestNoneable = scan.lowestNoneableReference;
    // The references of the candidates that stay, until no more stay.
    auto followKept = [&] {
        while (!newlyKept.empty()) {
            const uint32_t first = candidates[newlyKept.back()];
            newlyKept.pop_back();
            forAuxReferences(state, first, [&](uint32_t index, bool zeroIsNone) {
                refer(index);
                if (zeroIsNone)
                    lowestNoneable = std::min(lowestNoneable, index);
            });
        }
    };
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s) {
        CoffSectionHeader header = state.image.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j)
            if (!state.cuts[s].drops(j))
                refer(state.fates.resolve(state.image.relocation(header, j).SymbolTableIndex()));
        for (uint32_t j = 0; j < header.NumberOfLinenumbers(); ++j) {
            CoffLinenumber line = state.image.linenumber(header, j);
            if (line.Linenumber() == 0)
                refer(state.fates.resolve(line.SymbolTableIndex()));
        }
    }
    for (uint32_t index : scan.auxReferences)
        refer(index);
    followKept();
    if (candidates.front() == 0 && !referenced.front()) {
        // The slots that would be left out from 0 on: the candidates there
        // that do not stay, with their auxiliary records.
        uint32_t leading = 0;
        for (size_t k = 0; k < candidates.size() && candidates[k] == leading && !referenced[k]; ++k)
            leading += 1 + state.image.symbol(candidates[k]).NumberOfAuxSymbols();
        if (lowestNoneable <= leading) {
            refer(0);
            followKept();
        }
    }

    std::vector<uint32_t> dropped;
    state.fates.prepare();
    for (size_t k = 0; k < candidates.size(); ++k) {
        const uint32_t first = candidates[k];
        const uint32_t aux = state.image.symbol(first).NumberOfAuxSymbols();
        state.fates.set(first, aux, referenced[k] ? Fate::Kept : Fate::DroppedName);
        if (referenced[k])
            continue;
        for (uint32_t slot = first; slot <= first + aux; ++slot)
            dropped.push_back(slot);
    }
    return dropped;
}

// A string stays when a kept reference (a long name, a "/nnn" section name)
// names any byte of it, or when it is not empty and no removed record
// released it. Offsets follow from the strings that stay before it.
//
// A name field of eight zero bytes is the empty name, but LLVM's readers
// (lld-link, llvm-readobj, llvm-nm) take it for a long name at offset 0 and
// refuse the whole object when the string table holds no string. An output
// with such a record therefore always gets a table with at least one byte
// after its size field.
void planStrings(const RunState& state, const SymbolScan& scan, OutputPlan& plan) {
    const std::span<uint8_t> named = scan.namedStrings;
    const StringCatalogue& cat = state.catalogue;
    size_t hint = 0;
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s)
        if (auto offset = sectionNameOffset(state.image.section(s)))
            if (int64_t e = findEntryIndex(cat, *offset, hint); e >= 0)
                named[static_cast<size_t>(e)] = 1;

    // The strings that leave, gathered over ranges of the strings on all
    // cores into runs of strings back to back, and joined in table order.
    using Ranges = std::vector<OutputPlan::LeftOutRange>;
    auto addRange = [](Ranges& ranges, uint32_t start, uint32_t end) {
        if (!ranges.empty() && ranges.back().end == start)
            ranges.back().end = end;
        else
            ranges.push_back({start, end, 0});
    };
    auto stays = [&](size_t e) { return named[e] || (!cat.released[e] && cat.length(e) > 1); };
    auto leaving = [&](Ranges& ranges, size_t from, size_t to) {
        for (size_t e = from; e < to; ++e)
            if (!stays(e))
                addRange(ranges, cat.offset(e), cat.offset(e + 1));
    };
    Ranges& left = plan.leftOutStrings;
    const unsigned workers = workersFor(state.threads, cat.count(), StringCost);
    if (workers <= 1) {
        leaving(left, 0, cat.count());
    } else {
        std::vector<Ranges> parts(chunkCount(workers));
        forChunks(workers, cat.count(),
                  [&](unsigned k, size_t from, size_t to) { leaving(parts[k], from, to); });
        for (const Ranges& part : parts)
            for (const OutputPlan::LeftOutRange& range : part)
                addRange(left, range.start, range.end);
    }
    uint32_t removed = 0;
    for (OutputPlan::LeftOutRange& range : left)
        range.removedThrough = removed += range.end - range.start;
    const uint32_t strings = cat.count() == 0 ? 0 : cat.offset(cat.count()) - cat.offset(0);
    uint32_t next = StringTableSizeField + (strings - removed);
    if (next == StringTableSizeField && scan.emptyNameField)
        next += 1; // one NUL: an empty string
    plan.stringTableSize = next;
    plan.writesStringTable = cat.present() || next > StringTableSizeField;
}

// A removed record resolves to nothing, and linkers pass over it; one that
// the output still names (module code that kept data points at, through a
// relocation or a weak external's fallback) is written as a named absolute
// local instead, so the reference resolves to 0 in every linker. Only what
// is in the output counts: a weak external that was removed or leaves the
// table with the "MMMMMMMM" records does not, or a second run would differ.
// Read from the reference index.
std::vector<uint32_t> planNamedRemoved(const RunState& state,
                                       const std::vector<uint32_t>& droppedSymbols) {
    // Every slot of a removed record is one; a kept record's auxiliary slot
    // is not, whatever its bytes.
    auto isRemoved = [&](uint32_t index) {
        return index < state.image.symbolCount &&
               state.removedSlot(state.image.owningRecord(index));
    };
    // The index is ordered by slot: the slots come out ascending.
    std::vector<uint32_t> named;
    for (const Reference& r : state.references.references) {
        if (r.from == Reference::From::WeakExternal &&
            (state.removedSlot(r.entry) ||
             std::binary_search(droppedSymbols.begin(), droppedSymbols.end(), r.entry)))
            continue;
        if ((named.empty() || named.back() != r.slot) && isRemoved(r.slot))
            named.push_back(r.slot);
    }
    return named;
}

// Negative only for a string table that grows from no string to one.
// What the cut takes from an area of a section: the end of a code
// section's raw data, the relocations of the cut range.
uint32_t bytesCut(const RunState& state, const Area& area) {
    switch (area.kind) {
    case AreaKind::RawData:
        return state.cuts[area.section].cutSize;
    case AreaKind::Relocations:
        return state.cuts[area.section].removedRelocations * CoffRelocation::Size;
    case AreaKind::Headers:
    case AreaKind::Linenumbers:
    case AreaKind::SymbolTable:
    case AreaKind::StringTable:
        break;
    }
    return 0;
}

int64_t bytesRemoved(const RunState& state, const OutputPlan& plan, const Area& area) {
    switch (area.kind) {
    case AreaKind::RawData:
    case AreaKind::Relocations:
        return bytesCut(state, area);
    case AreaKind::SymbolTable:
        return static_cast<uint32_t>(plan.droppedSymbols.size() * CoffSymbol::Size);
    case AreaKind::StringTable:
        return int64_t{area.size} - plan.stringTableSize;
    case AreaKind::Headers:
    case AreaKind::Linenumbers:
        break;
    }
    return 0;
}

// The names given to removed records that stay named: "$cut0", "$cut1", ...
// in slot order, passing over every name a record of the input has.
std::vector<std::string> removedRecordNames(const RunState& state, size_t count) {
    std::vector<std::string> names;
    if (count == 0)
        return names;
    constexpr std::string_view Prefix = "$cut";
    // The names of the input that start with '$', on all cores: only the
    // first byte of most names is read.
    const unsigned workers = workersFor(state.threads, state.image.symbolCount, FirstByteCost);
    std::vector<std::vector<std::string_view>> found(chunkCount(workers));
    const Fate* const fates = state.fates.table();
    forChunks(workers, state.image.symbolCount, [&](unsigned k, size_t from, size_t to) {
        for (size_t at = from; at < to; ++at) {
            const auto i = static_cast<uint32_t>(at);
            if (state.image.isAuxiliary[i] || !FateTable::isKept(fates, i))
                continue; // a removed record has no name in the output
            const CoffSymbol sym = state.image.symbol(i);
            const StringCatalogue& cat = state.catalogue;
            const uint32_t offset = sym.Offset();
            const char first =
                !sym.hasLongName() ? static_cast<char>(sym.data()[0])
                : cat.present() && offset >= StringTableSizeField && offset < cat.size
                    ? cat.table[offset]
                    : '\0';
            if (first == '$')
                found[k].push_back(symbolName(state.catalogue, sym));
        }
    });
    std::vector<std::string_view> taken;
    for (const auto& part : found)
        taken.insert(taken.end(), part.begin(), part.end());
    std::sort(taken.begin(), taken.end());
    // "$cut" and up to four decimal digits, then "$" and seven base-36
    // digits: every name fits the inline name field.
    auto nameFor = [&](uint64_t n) {
        if (n < 10000)
            return std::string(Prefix) + std::to_string(n);
        std::string name(8, '0');
        name[0] = '$';
        for (size_t at = 7; at > 0; --at, n /= 36)
            name[at] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
        return name;
    };
    for (uint64_t n = 0; names.size() < count; ++n) {
        std::string name = nameFor(n);
        if (!std::binary_search(taken.begin(), taken.end(), std::string_view(name)))
            names.push_back(std::move(name));
    }
    return names;
}

} // namespace

uint32_t OutputPlan::moved(const RunState& state, uint32_t position) const {
    if (movesNothing) // most members of a library
        return position;
    // Areas are sorted by start and never overlap, so they are sorted by end too.
    auto it = std::upper_bound(state.image.areas.begin(), state.image.areas.end(), position,
                               [](uint32_t p, const Area& a) { return p < a.end(); });
    const size_t before = static_cast<size_t>(it - state.image.areas.begin());
    return static_cast<uint32_t>(position - (before == 0 ? 0 : removedThrough[before - 1]));
}

bool areaLeftEmpty(const RunState& state, const Area& area) {
    return (area.kind == AreaKind::RawData || area.kind == AreaKind::Relocations) &&
           keptBytes(state, area) == 0;
}

uint32_t keptBytes(const RunState& state, const Area& area) {
    return area.size - bytesCut(state, area);
}

uint32_t OutputPlan::movedArea(const RunState& state, uint32_t position) const {
    return std::min(moved(state, position), outputSize);
}

uint32_t OutputPlan::newIndex(uint32_t index) const {
    auto it = std::lower_bound(droppedSymbols.begin(), droppedSymbols.end(), index);
    return index - static_cast<uint32_t>(it - droppedSymbols.begin());
}

uint32_t OutputPlan::newOffset(const RunState& state, uint32_t offset, size_t& hint) const {
    const StringCatalogue& cat = state.catalogue;
    if (cat.count() == 0 || offset < cat.offset(0) || offset >= cat.size)
        return offset; // no string holds it
    // before: how many ranges start before the offset (and so end at or
    // before it: a kept reference names a string that stays).
    const size_t ranges = leftOutStrings.size();
    auto isPlace = [&](size_t before) {
        return before <= ranges && (before == 0 || leftOutStrings[before - 1].start < offset) &&
               (before == ranges || leftOutStrings[before].start >= offset);
    };
    size_t before = hint;
    if (!isPlace(before)) {
        if (isPlace(before + 1))
            ++before;
        else
            before = static_cast<size_t>(
                std::partition_point(leftOutStrings.begin(), leftOutStrings.end(),
                                     [&](const LeftOutRange& r) { return r.start < offset; }) -
                leftOutStrings.begin());
    }
    hint = before;
    return offset - (before == 0 ? 0 : leftOutStrings[before - 1].removedThrough);
}

Error planOutput(RunState& state, OutputPlan& plan) {
    plan = OutputPlan();
    const size_t strings = state.catalogue.count();
    Scratch scratch(Scratch::room<uint8_t>(strings), state.threads);
    SymbolScan scan = scanSymbols(state, scratch.take<uint8_t>(strings));
    plan.droppedSymbols = planDroppedSymbols(state, scan);
    if (!state.references.built) // records removed without the passes (tests)
        buildReferenceIndex(state, {});
    plan.writtenSymbols =
        state.image.symbolCount - static_cast<uint32_t>(plan.droppedSymbols.size());
    plan.namedRemoved = planNamedRemoved(state, plan.droppedSymbols);
    plan.namedRemovedNames = removedRecordNames(state, plan.namedRemoved.size());
    planStrings(state, scan, plan);

    plan.removedThrough.resize(state.image.areas.size());
    int64_t removed = 0;
    int64_t end = 0;
    plan.movesNothing = true;
    for (size_t k = 0; k < state.image.areas.size(); ++k) {
        const Area& area = state.image.areas[k];
        removed += bytesRemoved(state, plan, area);
        plan.removedThrough[k] = removed;
        plan.movesNothing = plan.movesNothing && removed == 0;
        if (!areaLeftEmpty(state, area))
            end = std::max<int64_t>(end, int64_t{area.end()} - removed);
    }
    // A symbol table of no records still gives the position of the string
    // table, so the file must reach it; a string table the input lacked
    // follows the symbol table.
    if (const uint32_t p = state.image.fileHeader().PointerToSymbolTable(); p != 0) {
        const int64_t symbolsEnd =
            int64_t{plan.moved(state, p)} +
            int64_t{state.image.symbolCount - static_cast<uint32_t>(plan.droppedSymbols.size())} *
                CoffSymbol::Size;
        end = std::max(end, symbolsEnd);
        if (!state.catalogue.present() && plan.writesStringTable)
            end = std::max<int64_t>(end, symbolsEnd + plan.stringTableSize);
    }
    if (end > int64_t{UINT32_MAX})
        return Error(ErrorKind::OutputTooLarge,
                     "the output would be larger than 4 GiB - 1 bytes, which COFF cannot address");
    plan.outputSize = static_cast<uint32_t>(end);
    return {};
}

} // namespace obsnip
