// The section part of the output: headers, raw data, relocation tables and
// line-number tables, each at its output position.
#include "write/write.h"

#include <cstdio>
#include <cstring>

namespace obsnip {

namespace {

// Rewrites a "/nnn" section name for the string's output offset. The new
// offset is never larger than the old one, so it fits the same 7 digits.
void writeSectionNameOffset(uint8_t* name, uint32_t offset) {
    // The buffer starts as zeros and the whole field is copied, so a shorter number leaves no old
    // digits behind: "/1204" rewritten for offset 96 becomes "/96" followed by five zero bytes.
    char text[CoffSectionHeader::NameSize + 1] = {};
    std::snprintf(text, sizeof text, "/%u", offset);
    std::memcpy(name, text, CoffSectionHeader::NameSize);
}

void writeRelocations(RunState& state, const OutputPlan& plan, uint32_t s, uint8_t* out) {
    CoffSectionHeader in = state.section(s);
    const SectionCut& cut = state.cuts[s];
    const bool renumber = !plan.droppedSymbols.empty();
    for (uint32_t j = 0; j < in.NumberOfRelocations(); ++j) {
        // `out` advances only for a kept record, so the kept ones end up back to back in their old
        // order: if record 1 of four is dropped, records 0, 2 and 3 fill the first three slots.
        if (cut.drops(j))
            continue;
        std::memcpy(out, state.relocation(in, j).data(), CoffRelocation::Size);
        if (renumber) {
            CoffRelocation r(out);
            r.setSymbolTableIndex(plan.newIndex(r.SymbolTableIndex()));
        }
        out += CoffRelocation::Size;
    }
}

void writeLinenumbers(RunState& state, const OutputPlan& plan, uint32_t s, uint8_t* out) {
    CoffSectionHeader in = state.section(s);
    const size_t bytes = size_t{in.NumberOfLinenumbers()} * CoffLinenumber::Size;
    std::memcpy(out, state.inputImage.data() + in.PointerToLinenumbers(), bytes);
    if (plan.droppedSymbols.empty())
        return;
    for (uint32_t j = 0; j < in.NumberOfLinenumbers(); ++j) {
        CoffLinenumber line(out + size_t{j} * CoffLinenumber::Size);
        // In COFF a record with line number 0 holds a symbol index; the others hold an address in
        // the same field, which renumbering would corrupt.
        if (line.Linenumber() == 0)
            line.setSymbolTableIndex(plan.newIndex(line.SymbolTableIndex()));
    }
}

} // namespace

void writeSections(RunState& state, const OutputPlan& plan) {
    uint8_t* const image = state.outputImage.data();
    for (uint32_t s = 0; s < state.numberOfSections; ++s) {
        CoffSectionHeader in = state.section(s);
        CoffSectionHeader out(image + state.sectionTable + s * CoffSectionHeader::Size);
        // Copying the whole header first carries over the fields that are not set below. `out` is
        // a view, so its setters write straight into the output image.
        std::memcpy(out.data(), in.data(), CoffSectionHeader::Size);
        const SectionCut& cut = state.cuts[s];

        if (auto offset = sectionNameOffset(in))
            writeSectionNameOffset(out.data(), plan.newOffset(state, *offset));

        // A cut takes the tail: of 0x200 bytes with a cut of 0x80, the first 0x180 are copied.
        const uint32_t keptBytes = in.SizeOfRawData() - cut.cutSize;
        if (in.PointerToRawData() != 0 && in.SizeOfRawData() != 0) {
            out.setPointerToRawData(plan.moved(state, in.PointerToRawData()));
            std::memcpy(image + out.PointerToRawData(),
                        state.inputImage.data() + in.PointerToRawData(), keptBytes);
        }
        out.setSizeOfRawData(keptBytes);

        if (in.PointerToRelocations() != 0) {
            out.setPointerToRelocations(plan.moved(state, in.PointerToRelocations()));
            // The removed count has to match the records that writeRelocations skips through
            // cut.drops, or the header would disagree with the table.
            out.setNumberOfRelocations(
                static_cast<uint16_t>(in.NumberOfRelocations() - cut.removedRelocations));
            if (in.NumberOfRelocations() != 0)
                writeRelocations(state, plan, s, image + out.PointerToRelocations());
        }
        if (in.PointerToLinenumbers() != 0) {
            out.setPointerToLinenumbers(plan.moved(state, in.PointerToLinenumbers()));
            if (in.NumberOfLinenumbers() != 0)
                writeLinenumbers(state, plan, s, image + out.PointerToLinenumbers());
        }
    }
}

} // namespace obsnip
