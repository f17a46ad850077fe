#include "one_buffer_writer.h"

#include <stdexcept>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace obsnip::test {

namespace {

// The field must still hold the input's record number, so each copied field goes through here
// once. With only record 3 dropped, 7 becomes 6.
void renumber(const OutputPlan& plan, uint8_t* field) {
    store32(field, plan.newIndex(load32(field)));
}

// A reference that named a duplicate names its keeper, then is renumbered.
void retarget(const RunState& state, const OutputPlan& plan, uint8_t* field) {
    const uint32_t index = load32(field);
    const std::optional<uint32_t> keeper = state.fates.keeperOf(index);
    store32(field, plan.newIndex(keeper ? *keeper : index));
}

void writeSections(const RunState& state, const OutputPlan& plan, uint8_t* image) {
    const bool renumbering = !plan.droppedSymbols.empty() || !state.fates.keepers().empty();
    size_t hint = 0;
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s) {
        const CoffSectionHeader in = state.image.section(s);
        CoffSectionHeader out(image + state.image.sectionTable + s * CoffSectionHeader::Size);
        std::memcpy(out.data(), in.data(), CoffSectionHeader::Size);
        const SectionCut& cut = state.cuts[s];
        if (auto offset = sectionNameOffset(in)) {
            char text[9] = {};
            std::snprintf(text, sizeof text, "/%u", plan.newOffset(state, *offset, hint));
            std::memcpy(out.data(), text, 8);
        }
        if (state.comdatDissolved[s])
            out.setCharacteristics(in.Characteristics() & ~ScnLnkComdat);
        const uint32_t kept = in.SizeOfRawData() - cut.cutSize;
        if (in.PointerToRawData() != 0 && in.SizeOfRawData() != 0) {
            out.setPointerToRawData(plan.movedArea(state, in.PointerToRawData()));
            std::memcpy(image + out.PointerToRawData(),
                        state.image.inputImage.data() + in.PointerToRawData(), kept);
        }
        out.setSizeOfRawData(kept);
        if (in.PointerToRelocations() != 0) {
            out.setPointerToRelocations(plan.movedArea(state, in.PointerToRelocations()));
            out.setNumberOfRelocations(
                static_cast<uint16_t>(in.NumberOfRelocations() - cut.removedRelocations));
            uint8_t* to = image + out.PointerToRelocations();
            for (uint32_t j = 0; j < in.NumberOfRelocations(); ++j) {
                if (cut.drops(j))
                    continue;
                std::memcpy(to, state.image.relocation(in, j).data(), CoffRelocation::Size);
                if (renumbering)
                    retarget(state, plan, to + 4);
                to += CoffRelocation::Size;
            }
        }
        if (in.PointerToLinenumbers() != 0) {
            out.setPointerToLinenumbers(plan.moved(state, in.PointerToLinenumbers()));
            uint8_t* to = image + out.PointerToLinenumbers();
            std::memcpy(to, state.image.inputImage.data() + in.PointerToLinenumbers(),
                        size_t{in.NumberOfLinenumbers()} * CoffLinenumber::Size);
            for (uint32_t j = 0; renumbering && j < in.NumberOfLinenumbers(); ++j)
                if (CoffLinenumber(to + 6 * j).Linenumber() == 0)
                    retarget(state, plan, to + 6 * j);
        }
    }
}

} // namespace

OutputPlan plannedOutput(RunState& state) {
    OutputPlan plan;
    if (Error e = planOutput(state, plan))
        throw std::logic_error(e.text());
    return plan;
}

OutputPieces gatheredOutput(RunState& state) {
    OutputPieces pieces;
    if (Error e = gatherOutput(state, pieces))
        throw std::logic_error(e.text());
    return pieces;
}

std::vector<uint8_t> oneBufferOutput(RunState& state) {
    const OutputPlan plan = plannedOutput(state);
    std::vector<uint8_t> output(plan.outputSize, 0);
    uint8_t* const image = output.data();
    std::memcpy(image, state.image.inputImage.data(), state.image.sectionTable);
    writeSections(state, plan, image);
    if (state.image.fileHeader().PointerToSymbolTable() == 0)
        return output;

    uint32_t position = plan.moved(state, state.image.fileHeader().PointerToSymbolTable());
    CoffFileHeader header(image);
    header.setPointerToSymbolTable(position);
    header.setNumberOfSymbols(plan.writtenSymbols);
    auto dropped = plan.droppedSymbols.begin();
    auto named = plan.namedRemoved.begin();
    uint32_t owner = UINT32_MAX;
    size_t hint = 0;
    for (uint32_t i = 0; i < state.image.symbolCount; ++i) {
        if (dropped != plan.droppedSymbols.end() && *dropped == i) {
            ++dropped;
            continue;
        }
        uint8_t* out = image + position;
        std::memcpy(out, state.image.symbol(i).data(), CoffSymbol::Size);
        position += CoffSymbol::Size;
        const bool isNamed = named != plan.namedRemoved.end() && *named == i;
        if (!isNamed && !state.fates.kept(i)) {
            CoffSymbol(out).setRemoved();
        } else if (!isNamed && state.image.isAuxiliary[i]) {
            if (owner + 1 == i) {
                const CoffSymbol primary = state.image.symbol(owner);
                const AuxIndexFields fields = auxIndexFields(primary);
                const bool weak = primary.StorageClass() == SymClassWeakExternal;
                for (uint8_t k = 0; k < fields.count; ++k)
                    if (load32(out + fields.offset[k]) != 0 || !fields.zeroIsNone) {
                        if (weak)
                            retarget(state, plan, out + fields.offset[k]);
                        else
                            renumber(plan, out + fields.offset[k]);
                    }
                if (primary.isFunctionDefinition() && load32(out + 8) != 0)
                    store32(out + 8, plan.moved(state, load32(out + 8)));
            }
        } else if (!isNamed) {
            CoffSymbol sym(out);
            if (sym.hasLongName())
                sym.setOffset(plan.newOffset(state, sym.Offset(), hint));
            owner = i;
        }
        // The cut's section-definition edits land on the slot after their
        // record while that record stays.
        for (const DefinitionEdit& edit : state.definitionEdits) {
            if (edit.record + 1 != i || !state.fates.kept(edit.record))
                continue;
            CoffAuxSectionDefinition aux(out);
            if (edit.cut) {
                aux.setLength(edit.length);
                aux.setNumberOfRelocations(edit.relocations);
                if (edit.newCheckSum)
                    aux.setCheckSum(edit.checkSum);
            }
            if (edit.dissolved) {
                aux.setSelection(0);
                aux.setNumber(0);
            }
        }
        if (isNamed) {
            CoffSymbol(out).setRemovedNamed(
                plan.namedRemovedNames[static_cast<size_t>(named - plan.namedRemoved.begin())]);
            ++named;
        }
    }
    if (!plan.writesStringTable)
        return output;
    store32(image + position, plan.stringTableSize);
    position += StringTableSizeField;
    const StringCatalogue& cat = state.catalogue;
    auto leaves = [&](uint32_t start) {
        auto it = std::upper_bound(
            plan.leftOutStrings.begin(), plan.leftOutStrings.end(), start,
            [](uint32_t at, const OutputPlan::LeftOutRange& r) { return at < r.start; });
        return it != plan.leftOutStrings.begin() && start < std::prev(it)->end;
    };
    for (size_t e = 0; e < cat.count(); ++e)
        if (!leaves(cat.offset(e))) {
            std::memcpy(image + position, cat.table + cat.offset(e), cat.length(e));
            position += cat.length(e);
        }
    return output;
}

} // namespace obsnip::test
