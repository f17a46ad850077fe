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

// The reason the report gives for a fate; a kept record and an auxiliary
// record of a removed one have none.
std::optional<RemovalReason> reasonOf(Fate fate) {
    switch (fate) {
    case Fate::ModuleSymbol:
        return RemovalReason::ModuleSymbol;
    case Fate::Duplicate:
        return RemovalReason::Duplicate;
    case Fate::Unneeded:
        return RemovalReason::Unneeded;
    case Fate::DroppedName:
        return RemovalReason::DroppedName;
    case Fate::InRemovedCode:
        return RemovalReason::InRemovedCode;
    case Fate::Kept:
    case Fate::Auxiliary:
        break;
    }
    return std::nullopt;
}

// The name record `i` has in the input: its inline name, or its string in
// the string table. The passes leave the image as it was read.
std::string inputName(const RunState& state, uint32_t i) {
    const std::span<const uint8_t> original = state.image.inputImage.span();
    const uint8_t* p = original.data() + state.image.symbolTable + size_t{i} * CoffSymbol::Size;
    if (load32(p) != 0) {
        const auto* text = reinterpret_cast<const char*>(p);
        return std::string(text, strnlen(text, CoffSymbol::NameSize));
    }
    const uint32_t offset = load32(p + 4);
    if (!state.image.stringTablePresent || offset < StringTableSizeField ||
        offset >= state.image.stringTableSize)
        return {};
    const auto* text =
        reinterpret_cast<const char*>(original.data()) + state.image.stringTableOffset;
    return std::string(text + offset, strnlen(text + offset, state.image.stringTableSize - offset));
}

// Whether record `i` is, as the input has it, an external definition: of
// the external storage class, in a section or absolute. The passes leave
// the image as it was read.
bool wasExternalDefinition(const RunState& state, uint32_t i) {
    const CoffSymbol sym = state.image.symbol(i);
    const int32_t section = sym.SectionNumber();
    return sym.StorageClass() == SymClassExternal && section != 0 && section != -2;
}

std::string sectionName(const RunState& state, uint32_t s) {
    const std::span<const uint8_t> original = state.image.inputImage.span();
    const CoffSectionHeader header = state.image.section(s);
    if (const std::optional<uint32_t> offset = sectionNameOffset(header);
        offset && state.image.stringTablePresent && *offset < state.image.stringTableSize) {
        const auto* text =
            reinterpret_cast<const char*>(original.data()) + state.image.stringTableOffset;
        return std::string(text + *offset,
                           strnlen(text + *offset, state.image.stringTableSize - *offset));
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
    if (!state.image.rawDataInFile)
        return load32(state.image.inputImage.data() + at);
    uint8_t bytes[4];
    if ((failure = platform::readAt(state.image.inputFile, bytes, 4, at)))
        return std::nullopt;
    return load32(bytes);
}

} // namespace

RemovalCounts countRemovals(const RunState& state) {
    RemovalCounts counts;
    for (const SectionCut& cut : state.cuts)
        if (cut.cut) {
            ++counts.sectionsCut;
            counts.codeBytes += cut.cutSize;
            counts.relocations += cut.removedRelocations;
        }
    // Every slot whose fate is a removal but an auxiliary record's.
    uint64_t removed = 0;
    for (const Fate fate : state.fates.entries())
        removed += fate != Fate::Kept && fate != Fate::Auxiliary;
    counts.symbols = removed;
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

Error collectReport(const RunState& state, const OutputPlan& plan, ObjectReport& report) {
    report = ObjectReport();
    report.counts = countRemovals(state);
    const CoffImage& image = state.image;
    uint64_t covered =
        uint64_t{image.sectionTable} + uint64_t{image.numberOfSections} * CoffSectionHeader::Size;
    for (const Area& area : image.areas)
        covered = std::max<uint64_t>(covered, area.end());
    if (const uint32_t p = image.fileHeader().PointerToSymbolTable(); p != 0)
        covered = std::max(covered, uint64_t{p} + uint64_t{image.symbolCount} * CoffSymbol::Size);
    report.trailingBytes = image.inputSize > covered ? image.inputSize - covered : 0;
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s) {
        const SectionCut& cut = state.cuts[s];
        if (cut.cut)
            report.cuts.push_back({s + 1, sectionName(state, s), cut.cutStart, cut.cutSize,
                                   cut.removedRelocations,
                                   state.image.section(s).NumberOfRelocations()});
    }
    const std::vector<Fate>& fates = state.fates.entries();
    for (uint32_t i = 0; i < fates.size(); ++i)
        if (const std::optional<RemovalReason> why = reasonOf(fates[i]))
            report.removals.push_back({i, inputName(state, i), *why, state.fates.keeperOf(i),
                                       wasExternalDefinition(state, i)});

    const std::vector<uint32_t>& named = plan.namedRemoved;
    for (size_t k = 0; k < named.size(); ++k) {
        const uint32_t slot = named[k], owner = state.image.owningRecord(slot);
        std::string was = inputName(state, owner);
        if (owner != slot)
            was += " (auxiliary record " + std::to_string(slot - owner) + ")";
        ObjectReport::StillNamed n{slot, plan.namedRemovedNames[k], std::move(was), {}, {}};
        // What names it, from the reference index.
        for (const Reference& r : state.references.to(slot)) {
            if (r.from == Reference::From::Relocation) {
                const CoffSectionHeader header = state.image.section(r.section);
                n.relocations.push_back(
                    {r.section + 1, state.image.relocation(header, r.entry).VirtualAddress()});
            } else if (!state.removedSlot(r.entry) &&
                       !std::binary_search(plan.droppedSymbols.begin(), plan.droppedSymbols.end(),
                                           r.entry)) {
                n.weakExternals.push_back(r.entry);
            }
        }
        report.stillNamed.push_back(std::move(n));
    }
    // The kept relocations that point into the removed code without naming
    // a removed record.
    const bool anyCut = std::any_of(state.cuts.begin(), state.cuts.end(),
                                    [](const SectionCut& c) { return c.cut; });
    for (uint32_t s = 0; anyCut && s < state.image.numberOfSections; ++s) {
        const CoffSectionHeader header = state.image.section(s);
        const SectionCut& cut = state.cuts[s];
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            if (cut.drops(j))
                continue;
            const CoffRelocation r = state.image.relocation(header, j);
            const uint32_t index = state.fates.resolve(r.SymbolTableIndex());
            if (index >= state.image.symbolCount)
                continue;
            if (std::binary_search(named.begin(), named.end(), index))
                continue; // told of as still named
            const ObjectReport::Site site{s + 1, r.VirtualAddress()};
            if (r.Type() != RelI386Dir32 && r.Type() != RelI386Dir32Nb && r.Type() != RelI386Rel32)
                continue;
            if (state.image.isAuxiliary[index])
                continue;
            const CoffSymbol sym = state.image.symbol(index);
            const int32_t number = sym.SectionNumber();
            if (state.removedSlot(index) || number < 1 || number > state.image.numberOfSections)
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
    return {};
}

} // namespace obsnip
