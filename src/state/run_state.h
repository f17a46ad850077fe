// The state of one run: the validated image, its string catalogue and what
// the pruning passes decided, which the writer and the report read. The job
// owns one and hands it to every pass by reference.
#pragma once

#include "coff/image.h"
#include "parallel/parallel.h"
#include "state/fates.h"
#include "strings/catalogue.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace obsnip {

// What the cut of one code section decided (all zero for a section not cut).
struct SectionCut {
    bool cut = false;
    uint32_t cutStart = 0;
    uint32_t cutSize = 0;
    uint32_t removedRelocations = 0;
    std::vector<bool> removed; // per relocation record: dropped by the cut

    bool drops(uint32_t relocation) const { return cut && removed[relocation]; }
};

// A section definition's auxiliary record as the output has it: the length,
// relocation count and checksum of a cut section, the selection and
// associated section of a dissolved COMDAT.
struct DefinitionEdit {
    uint32_t record = 0; // the section definition (its auxiliary record follows)
    bool cut = false;
    uint32_t length = 0;
    uint16_t relocations = 0;
    bool newCheckSum = false;
    uint32_t checkSum = 0;
    bool dissolved = false; // selection and associated section number 0
};

struct RunState {
    // The validated input as it was read; the passes leave its bytes alone.
    CoffImage image;
    StringCatalogue catalogue;
    // Threads the passes may use; 0 for as many as the process may run on.
    // Small objects stay on the calling thread whatever this says.
    unsigned threads = 0;

    // Decided by the pruning passes.
    std::vector<uint32_t> moduleSymbols;  // records that keep "initialization" or "Finalization"
    std::vector<uint32_t> weakExternals;  // auxiliary slots of the weak externals that stay
    std::vector<uint32_t> sectionSymbols; // static records of Value 0 with one auxiliary record
    std::vector<SectionCut> cuts;         // per section header
    // What becomes of every symbol-table slot; the image keeps its bytes.
    FateTable fates;
    // The section definitions the cut changes, and the COMDAT sections it
    // dissolves: written into the output by the writer.
    std::vector<DefinitionEdit> definitionEdits; // ascending by record
    std::vector<bool> comdatDissolved;           // per section header
    bool moduleSymbolsMissing = false;

    // Whether slot `slot` is a removed record in the output: one a pass
    // removed, or one the input has in the removed form already.
    bool removedSlot(uint32_t slot) const {
        return !fates.kept(slot) || image.symbol(slot).isRemoved();
    }
};

// Resets what the passes decide, for the validated image.
void deriveRunState(RunState& state);

// Where each section's relocation records start among those of all sections,
// in section order, then their total.
std::vector<size_t> relocationStarts(const RunState& state);

// Following one reference to the record it names: about 50 ns, mostly a
// cache miss (the records lie anywhere in the table).
constexpr ItemCost ReferenceCost{50};

// The symbol index of every relocation that the cut keeps and `wanted`
// accepts (as the output has it: a duplicate's resolved to its keeper), in table order (sections in
// order, each section's records in order). Worked out on all cores, each worker taking a contiguous
// share of all sections' relocations and, when `wanted` reads the record named (ReadsRecord),
// fetching it a few relocations on early.
template <bool ReadsRecord = true, class Wanted>
std::vector<uint32_t> keptReferences(const RunState& state, Wanted&& wanted) {
    const std::vector<size_t> starts = relocationStarts(state);
    if (starts.back() == 0)
        return {};
    const unsigned workers = workersFor(state.threads, starts.back(), ReferenceCost);
    std::vector<std::vector<uint32_t>> parts(chunkCount(workers));
    constexpr uint32_t Ahead = 16;
    forChunks(workers, starts.back(), [&](unsigned k, size_t from, size_t to) {
        uint32_t s = 0;
        while (starts[s + 1] <= from && s + 1 < state.image.numberOfSections)
            ++s;
        for (size_t at = from; at < to; ++s) {
            const CoffSectionHeader header = state.image.section(s);
            const SectionCut& cut = state.cuts[s];
            const uint32_t count = header.NumberOfRelocations();
            for (; at < to && at < starts[s + 1]; ++at) {
                const auto j = static_cast<uint32_t>(at - starts[s]);
                if (ReadsRecord && j + Ahead < count)
                    if (const uint32_t next =
                            state.image.relocation(header, j + Ahead).SymbolTableIndex();
                        next < state.image.symbolCount)
                        __builtin_prefetch(state.image.symbol(next).data());
                if (cut.drops(j))
                    continue;
                if (const uint32_t index =
                        state.fates.resolve(state.image.relocation(header, j).SymbolTableIndex());
                    wanted(index))
                    parts[k].push_back(index);
            }
        }
    });
    std::vector<uint32_t> found;
    for (const std::vector<uint32_t>& part : parts)
        found.insert(found.end(), part.begin(), part.end());
    return found;
}

} // namespace obsnip
