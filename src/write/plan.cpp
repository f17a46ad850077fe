// Planning the output: which symbol records and strings stay, and how far
// each area of the input moves down.
#include "write/write.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

namespace {

// What one walk over the symbol records finds for the plan.
struct SymbolScan {
    std::vector<uint32_t> droppedNames;  // records named "MMMMMMMM", ascending
    std::vector<uint32_t> auxReferences; // symbol indices held by kept auxiliary records
    std::vector<uint8_t> namedStrings;   // per catalogue entry: a long name names it
    bool emptyNameField = false;         // a kept record's name field is all zero
};

SymbolScan scanSymbols(const RunState& state) {
    SymbolScan scan;
    const StringCatalogue& cat = state.catalogue;
    scan.namedStrings.assign(cat.entries.size(), 0);
    size_t hint = 0;
    for (uint32_t i = 0; i < state.symbolCount; ++i) {
        if (state.isAuxiliary[i])
            continue;
        CoffSymbol sym = state.symbol(i);
        if (hasDroppedName(sym)) {
            scan.droppedNames.push_back(i);
            continue; // an inline name; its TagIndex counts only if it stays
        }
        if (sym.hasLongName()) {
            if (int64_t e = findEntryIndex(cat, sym.Offset(), hint); e >= 0)
                scan.namedStrings[static_cast<size_t>(e)] = 1;
        } else if (sym.Zeroes() == 0) {
            scan.emptyNameField = true;
        }
        const AuxIndexFields fields = auxIndexFields(sym);
        for (uint8_t k = 0; k < fields.count; ++k) {
            const uint32_t index = load32(state.symbol(i + 1).data() + fields.offset[k]);
            if (index != 0 || !fields.zeroIsNone)
                scan.auxReferences.push_back(index);
        }
    }
    return scan;
}

// Records named "MMMMMMMM" leave the symbol table with their auxiliary
// records, unless something that stays refers to one of their slots: a kept
// relocation, the function index of a line-number entry, a weak external's
// fallback, or the .bf record or next function of a function's auxiliary record.
std::vector<uint32_t> planDroppedSymbols(const RunState& state, const SymbolScan& scan) {
    const std::vector<uint32_t>& candidates = scan.droppedNames;
    if (candidates.empty())
        return {};
    std::vector<bool> referenced(candidates.size(), false);
    auto refer = [&](uint32_t index) {
        auto it = std::upper_bound(candidates.begin(), candidates.end(), index);
        if (it == candidates.begin())
            return;
        --it;
        // A record stays when it or one of its auxiliary records is named.
        if (index - *it <= state.symbol(*it).NumberOfAuxSymbols())
            referenced[static_cast<size_t>(it - candidates.begin())] = true;
    };
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader header = state.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j)
            if (!state.cuts[s].drops(j))
                refer(state.relocation(header, j).SymbolTableIndex());
        for (uint32_t j = 0; j < header.NumberOfLinenumbers(); ++j) {
            CoffLinenumber line = state.linenumber(header, j);
            if (line.Linenumber() == 0)
                refer(line.SymbolTableIndex());
        }
    }
    for (uint32_t index : scan.auxReferences)
        refer(index);

    std::vector<uint32_t> dropped;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (referenced[k])
            continue;
        const uint32_t first = candidates[k];
        const uint32_t aux = state.symbol(first).NumberOfAuxSymbols();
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
void planStrings(const RunState& state, const SymbolScan& scan, std::vector<uint8_t> named,
                 OutputPlan& plan) {
    const StringCatalogue& cat = state.catalogue;
    size_t hint = 0;
    for (uint32_t s = 0; s < state.numberOfSections; ++s)
        if (auto offset = sectionNameOffset(state.section(s)))
            if (int64_t e = findEntryIndex(cat, *offset, hint); e >= 0)
                named[static_cast<size_t>(e)] = 1;

    plan.newStringOffset.assign(cat.entries.size(), OutputPlan::Released);
    uint32_t next = StringTableSizeField;
    for (size_t e = 0; e < cat.entries.size(); ++e) {
        const StringEntry& entry = cat.entries[e];
        const bool stays = named[e] || (!cat.released[e] && entry.length > 1);
        if (!stays)
            continue;
        plan.newStringOffset[e] = next;
        next += entry.length;
    }
    if (next == StringTableSizeField && scan.emptyNameField)
        next += 1; // one NUL: an empty string
    plan.stringTableSize = next;
    plan.writesStringTable = cat.present || next > StringTableSizeField;
}

// Negative only for a string table that grows from no string to one.
int64_t bytesRemoved(const RunState& state, const OutputPlan& plan, const Area& area) {
    switch (area.kind) {
    case AreaKind::RawData:
        return state.cuts[area.section].cutSize;
    case AreaKind::Relocations:
        return state.cuts[area.section].removedRelocations * CoffRelocation::Size;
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

} // namespace

uint32_t OutputPlan::moved(const RunState& state, uint32_t position) const {
    // Areas are sorted by start and never overlap, so they are sorted by end too.
    auto it = std::upper_bound(state.areas.begin(), state.areas.end(), position,
                               [](uint32_t p, const Area& a) { return p < a.end(); });
    const size_t before = static_cast<size_t>(it - state.areas.begin());
    return static_cast<uint32_t>(position - (before == 0 ? 0 : removedThrough[before - 1]));
}

uint32_t OutputPlan::newIndex(uint32_t index) const {
    auto it = std::lower_bound(droppedSymbols.begin(), droppedSymbols.end(), index);
    return index - static_cast<uint32_t>(it - droppedSymbols.begin());
}

uint32_t OutputPlan::newOffset(const RunState& state, uint32_t offset) const {
    const int64_t e = findEntryIndex(state.catalogue, offset, stringHint);
    if (e < 0)
        return offset;
    const auto k = static_cast<size_t>(e);
    return newStringOffset[k] + (offset - state.catalogue.entries[k].offset);
}

OutputPlan planOutput(const RunState& state) {
    OutputPlan plan;
    SymbolScan scan = scanSymbols(state);
    plan.droppedSymbols = planDroppedSymbols(state, scan);
    planStrings(state, scan, std::move(scan.namedStrings), plan);

    plan.removedThrough.resize(state.areas.size());
    int64_t removed = 0;
    int64_t end = 0;
    for (size_t k = 0; k < state.areas.size(); ++k) {
        const Area& area = state.areas[k];
        removed += bytesRemoved(state, plan, area);
        plan.removedThrough[k] = removed;
        end = std::max<int64_t>(end, int64_t{area.end()} - removed);
    }
    // A symbol table of no records still gives the position of the string
    // table, so the file must reach it; a string table the input lacked
    // follows the symbol table.
    if (const uint32_t p = state.fileHeader().PointerToSymbolTable(); p != 0) {
        const int64_t symbolsEnd =
            int64_t{plan.moved(state, p)} +
            int64_t{state.symbolCount - static_cast<uint32_t>(plan.droppedSymbols.size())} *
                CoffSymbol::Size;
        end = std::max(end, symbolsEnd);
        if (!state.catalogue.present && plan.writesStringTable)
            end = std::max<int64_t>(end, symbolsEnd + plan.stringTableSize);
    }
    plan.outputSize = static_cast<uint32_t>(end);
    return plan;
}

} // namespace obsnip
