#include "report/report.h"

#include "coff/bytes.h"
#include "platform/failure.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

RemovalCounts& RemovalCounts::operator+=(const RemovalCounts& other) {
    sectionsCut += other.sectionsCut;
    codeBytes += other.codeBytes;
    relocations += other.relocations;
    symbols += other.symbols;
    return *this;
}

namespace {

// Calls fn(record, why, keeper) for every record the passes and the plan
// take out, grouped by reason.
template <class Fn> void forEachRemoval(const RunState& state, const OutputPlan& plan, Fn&& fn) {
    for (const uint32_t i : state.moduleSymbolsRemoved)
        fn(i, RemovalReason::ModuleSymbol, std::optional<uint32_t>());
    for (const auto& [duplicate, keeper] : state.removedDuplicates)
        fn(duplicate, RemovalReason::Duplicate, std::optional<uint32_t>(keeper));
    for (const uint32_t i : state.emptyNamesRemoved)
        fn(i, RemovalReason::Duplicate, std::optional<uint32_t>());
    for (const uint32_t i : state.unneededRemoved)
        fn(i, RemovalReason::Unneeded, std::optional<uint32_t>());
    for (const DefinedInRemovedCode& d : state.definedInRemovedCode)
        fn(d.record, RemovalReason::InRemovedCode, std::optional<uint32_t>());
    for (const uint32_t i : plan.droppedSymbols)
        if (!state.isAuxiliary[i])
            fn(i, RemovalReason::DroppedName, std::optional<uint32_t>());
}

// The name record `i` had before the passes: its inline name, or its
// string in the string table as loaded.
std::string originalName(const RunState& state, std::span<const uint8_t> original, uint32_t i) {
    const uint8_t* p = original.data() + state.symbolTable + size_t{i} * CoffSymbol::Size;
    if (load32(p) != 0) {
        const auto* text = reinterpret_cast<const char*>(p);
        return std::string(text, strnlen(text, CoffSymbol::NameSize));
    }
    const uint32_t offset = load32(p + 4);
    if (!state.stringTablePresent || offset < StringTableSizeField ||
        offset >= state.stringTableSize)
        return {};
    const auto* text = reinterpret_cast<const char*>(original.data()) + state.stringTableOffset;
    return std::string(text + offset, strnlen(text + offset, state.stringTableSize - offset));
}

// Whether record `i` was, before the passes, an external definition.
bool wasExternalDefinition(const RunState& state, std::span<const uint8_t> original, uint32_t i) {
    const uint8_t* p = original.data() + state.symbolTable + size_t{i} * CoffSymbol::Size;
    const auto section = static_cast<int16_t>(load16(p + 12));
    return p[16] == SymClassExternal && section != 0 && section != -2;
}

std::string sectionName(const RunState& state, std::span<const uint8_t> original, uint32_t s) {
    const CoffSectionHeader header(const_cast<uint8_t*>(original.data()) + state.sectionTable +
                                   s * CoffSectionHeader::Size);
    if (const std::optional<uint32_t> offset = sectionNameOffset(header);
        offset && state.stringTablePresent && *offset < state.stringTableSize) {
        const auto* text = reinterpret_cast<const char*>(original.data()) + state.stringTableOffset;
        return std::string(text + *offset,
                           strnlen(text + *offset, state.stringTableSize - *offset));
    }
    return std::string(header.Name());
}

// The addend a DIR32, DIR32NB or REL32 relocation finds at its fixup, when
// the four bytes lie in the section's raw data.
std::optional<uint32_t> storedAddend(const RunState& state, const CoffSectionHeader& header,
                                     uint32_t offset, platform::SystemError& failure) {
    if (header.PointerToRawData() == 0 || header.SizeOfRawData() < 4 ||
        offset > header.SizeOfRawData() - 4)
        return std::nullopt;
    const uint32_t at = header.PointerToRawData() + offset;
    if (!state.rawDataInFile)
        return load32(state.inputImage.data() + at);
    uint8_t bytes[4];
    if ((failure = platform::readAt(state.inputFile, bytes, 4, at)))
        return std::nullopt;
    return load32(bytes);
}

} // namespace

RemovalCounts countRemovals(const RunState& state, const OutputPlan& plan) {
    RemovalCounts counts;
    for (const SectionCut& cut : state.cuts)
        if (cut.cut) {
            ++counts.sectionsCut;
            counts.codeBytes += cut.cutSize;
            counts.relocations += cut.removedRelocations;
        }
    forEachRemoval(state, plan,
                   [&](uint32_t, RemovalReason, std::optional<uint32_t>) { ++counts.symbols; });
    return counts;
}

const char* reasonText(RemovalReason reason) {
    switch (reason) {
    case RemovalReason::ModuleSymbol:
        return "module symbol";
    case RemovalReason::Duplicate:
        return "duplicate";
    case RemovalReason::Unneeded:
        return "helper or unneeded external";
    case RemovalReason::DroppedName:
        return "MMMMMMMM";
    case RemovalReason::InRemovedCode:
        return "defined in the removed code";
    }
    return "";
}

Error collectReport(const RunState& state, const OutputPlan& plan,
                    std::span<const uint8_t> original, ObjectReport& report) {
    report = ObjectReport();
    report.counts = countRemovals(state, plan);
    uint64_t covered =
        uint64_t{state.sectionTable} + uint64_t{state.numberOfSections} * CoffSectionHeader::Size;
    for (const Area& area : state.areas)
        covered = std::max<uint64_t>(covered, area.end());
    if (const uint32_t p = state.fileHeader().PointerToSymbolTable(); p != 0)
        covered = std::max(covered, uint64_t{p} + uint64_t{state.symbolCount} * CoffSymbol::Size);
    report.trailingBytes = state.inputSize > covered ? state.inputSize - covered : 0;
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        const SectionCut& cut = state.cuts[s];
        if (cut.cut)
            report.cuts.push_back({s + 1, sectionName(state, original, s), cut.cutStart,
                                   cut.cutSize, cut.removedRelocations,
                                   state.section(s).NumberOfRelocations()});
    }
    forEachRemoval(state, plan, [&](uint32_t i, RemovalReason why, std::optional<uint32_t> keeper) {
        report.removals.push_back({i, originalName(state, original, i), why, keeper,
                                   wasExternalDefinition(state, original, i)});
    });
    std::stable_sort(report.removals.begin(), report.removals.end(),
                     [](const auto& a, const auto& b) { return a.record < b.record; });

    const std::vector<uint32_t>& named = plan.namedRemoved;
    for (size_t k = 0; k < named.size(); ++k) {
        const uint32_t slot = named[k], owner = state.owningRecord(slot);
        std::string was = originalName(state, original, owner);
        if (owner != slot)
            was += " (auxiliary record " + std::to_string(slot - owner) + ")";
        report.stillNamed.push_back({slot, plan.namedRemovedNames[k], std::move(was), {}, {}});
    }
    auto stillNamed = [&](uint32_t index) -> ObjectReport::StillNamed* {
        const auto it = std::lower_bound(named.begin(), named.end(), index);
        return it != named.end() && *it == index
                   ? &report.stillNamed[static_cast<size_t>(it - named.begin())]
                   : nullptr;
    };
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        const CoffSectionHeader header = state.section(s);
        const SectionCut& cut = state.cuts[s];
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            if (cut.drops(j))
                continue;
            const CoffRelocation r = state.relocation(header, j);
            const uint32_t index = r.SymbolTableIndex();
            if (index >= state.symbolCount)
                continue;
            const ObjectReport::Site site{s + 1, r.VirtualAddress()};
            if (ObjectReport::StillNamed* n = stillNamed(index)) {
                n->relocations.push_back(site);
                continue;
            }
            if (r.Type() != RelI386Dir32 && r.Type() != RelI386Dir32Nb && r.Type() != RelI386Rel32)
                continue;
            if (state.isAuxiliary[index])
                continue;
            const CoffSymbol sym = state.symbol(index);
            const int32_t number = sym.SectionNumber();
            if (sym.isRemoved() || number < 1 || number > state.numberOfSections)
                continue;
            const SectionCut& target = state.cuts[static_cast<uint32_t>(number - 1)];
            if (!target.cut)
                continue;
            platform::SystemError failure = 0;
            const std::optional<uint32_t> addend =
                storedAddend(state, header, r.VirtualAddress(), failure);
            if (failure)
                return platform::systemFailure(ErrorKind::ReadFailure, failure);
            if (!addend)
                continue;
            // Into the removed code: from the cut start to the section's end
            // (a reference to the end of its code included).
            const uint32_t at = sym.Value() + *addend;
            if (at >= target.cutStart && at - target.cutStart <= target.cutSize)
                report.intoCut.push_back({site, r.Type(), index,
                                          std::string(symbolName(state.catalogue, sym)), at,
                                          static_cast<uint32_t>(number), target.cutStart});
        }
    }
    for (const uint32_t slot : state.weakExternals) {
        const uint32_t weak = slot - 1;
        const uint32_t fallback = CoffAuxWeakExternal(state.symbol(slot).data()).TagIndex();
        if (state.symbol(weak).isRemoved() ||
            std::binary_search(plan.droppedSymbols.begin(), plan.droppedSymbols.end(), weak))
            continue;
        if (ObjectReport::StillNamed* n = stillNamed(fallback))
            n->weakExternals.push_back(weak);
    }
    return {};
}

} // namespace obsnip
