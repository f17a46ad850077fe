// The module code cut: each code section loses everything from the lower of
// its "initialization" and "Finalization" values to the end of its raw data,
// the relocations of that range and the "HandleFinally" symbols only they use.
#include "prune/prune.h"

#include <algorithm>
#include <cstdio>

namespace obsnip {

namespace {

// A "HandleFinally" symbol goes only when no relocation that stays, in any
// section, still refers to it.
void zeroUnusedHandleFinally(RunState& state, std::vector<uint32_t>& candidates) {
    if (candidates.empty())
        return;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<bool> stillUsed(candidates.size(), false);
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader header = state.section(s);
        for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
            if (state.cuts[s].drops(j))
                continue;
            const uint32_t index = state.relocation(header, j).SymbolTableIndex();
            auto it = std::lower_bound(candidates.begin(), candidates.end(), index);
            if (it != candidates.end() && *it == index)
                stillUsed[static_cast<size_t>(it - candidates.begin())] = true;
        }
    }
    for (size_t k = 0; k < candidates.size(); ++k)
        if (!stillUsed[k])
            zeroSymbol(state, candidates[k]);
}

std::string_view sectionName(const RunState& state, const CoffSectionHeader& header) {
    if (auto offset = sectionNameOffset(header)) {
        // Validation keeps "/nnn" inside the table, which ends with a NUL.
        const char* p = reinterpret_cast<const char*>(state.inputImage.data()) +
                        state.stringTableOffset + *offset;
        return {p, std::char_traits<char>::length(p)};
    }
    return header.Name();
}

// Assemblers give each section a static symbol of the section's name with one
// auxiliary record that repeats the section's size and relocation count;
// linkers read those, so a cut section's record must follow the cut.
void updateSectionDefinitions(RunState& state) {
    for (uint32_t i = 0; i < state.symbolCount; ++i) {
        if (state.isAuxiliary[i])
            continue;
        CoffSymbol sym = state.symbol(i);
        const int32_t number = sym.SectionNumber();
        if (sym.StorageClass() != SymClassStatic || sym.NumberOfAuxSymbols() != 1 ||
            sym.Value() != 0 || number < 1 || number > state.numberOfSections)
            continue;
        const SectionCut& cut = state.cuts[static_cast<uint32_t>(number - 1)];
        CoffSectionHeader header = state.section(static_cast<uint32_t>(number - 1));
        if (!cut.cut || symbolName(state, sym) != sectionName(state, header))
            continue;
        CoffAuxSectionDefinition aux(state.symbol(i + 1).data());
        aux.setLength(header.SizeOfRawData() - cut.cutSize);
        aux.setNumberOfRelocations(
            static_cast<uint16_t>(header.NumberOfRelocations() - cut.removedRelocations));
    }
}

} // namespace

uint32_t dropRelocations(RunState& state, uint32_t section, uint32_t lower, uint32_t upper,
                         std::vector<uint32_t>& handleFinally) {
    CoffSectionHeader header = state.section(section);
    SectionCut& cut = state.cuts[section];
    cut.removed.assign(header.NumberOfRelocations(), false);
    uint32_t removed = 0;
    for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
        CoffRelocation r = state.relocation(header, j);
        if (r.VirtualAddress() < lower || r.VirtualAddress() > upper)
            continue;
        const uint32_t index = r.SymbolTableIndex();
        if (index < state.symbolCount && !state.isAuxiliary[index] &&
            symbolName(state, state.symbol(index)).find(HandleFinallyName) !=
                std::string_view::npos)
            handleFinally.push_back(index);
        cut.removed[j] = true;
        ++removed;
    }
    return removed;
}

std::optional<std::string> cutCodeSection(RunState& state, uint32_t section,
                                          std::span<const uint32_t> moduleSymbols,
                                          bool ownSectionOnly,
                                          std::vector<uint32_t>& handleFinally) {
    uint32_t initializationValue = 0;
    uint32_t finalizationValue = 0;
    bool found = false;
    for (uint32_t index : moduleSymbols) {
        CoffSymbol sym = state.symbol(index);
        if (ownSectionOnly && sym.SectionNumber() != static_cast<int32_t>(section + 1))
            continue;
        std::string_view name = symbolName(state, sym);
        uint32_t* value = name == InitializationName ? &initializationValue
                          : name == FinalizationName ? &finalizationValue
                                                     : nullptr;
        if (!value)
            continue; // zeroed already
        found = true;
        if (sym.Value() != 0)
            *value = sym.Value();
        zeroSymbol(state, index);
    }
    if (!found)
        return std::nullopt;

    CoffSectionHeader header = state.section(section);
    const uint32_t cutStart = std::min(initializationValue, finalizationValue);
    if (cutStart > header.SizeOfRawData()) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "the module code of section %u starts at 0x%X, past the end of its 0x%X "
                      "bytes of raw data",
                      section + 1, cutStart, header.SizeOfRawData());
        return std::string(buf);
    }
    SectionCut& cut = state.cuts[section];
    cut.cut = true;
    cut.cutStart = cutStart;
    cut.cutSize = header.SizeOfRawData() - cutStart;
    cut.removedRelocations =
        dropRelocations(state, section, cutStart, header.SizeOfRawData(), handleFinally);
    return std::nullopt;
}

std::optional<std::string> cutModuleCode(RunState& state) {
    std::vector<uint32_t> codeSections;
    for (uint32_t s = 0; s < state.numberOfSections; ++s)
        if (isCodeSection(state.section(s)))
            codeSections.push_back(s);
    if (codeSections.empty())
        return std::nullopt;
    const std::vector<uint32_t>& moduleSymbols = state.moduleSymbols;
    state.moduleSymbolsMissing = moduleSymbols.empty();
    std::vector<uint32_t> handleFinally;
    for (uint32_t s : codeSections)
        if (auto e =
                cutCodeSection(state, s, moduleSymbols, codeSections.size() > 1, handleFinally))
            return e;
    zeroUnusedHandleFinally(state, handleFinally);
    updateSectionDefinitions(state);
    return std::nullopt;
}

} // namespace obsnip
