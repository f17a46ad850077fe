// The state of one run: the validated image, its string catalogue and what
// the pruning passes decided, which the writer and the report read. The job
// owns one and hands it to every pass by reference.
#pragma once

#include "coff/image.h"
#include "parallel/parallel.h"
#include "state/fates.h"
#include "state/references.h"
#include "strings/catalogue.h"

#include <cstdint>
#include <span>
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
    std::vector<uint32_t> weakExternals;  // the weak externals (with a fallback) that stay
    std::vector<uint32_t> sectionSymbols; // static records of Value 0 with one auxiliary record
    std::vector<SectionCut> cuts;         // per section header
    // What becomes of every symbol-table slot; the image keeps its bytes.
    FateTable fates;
    // The section definitions the cut changes, and the COMDAT sections it
    // dissolves: written into the output by the writer.
    std::vector<DefinitionEdit> definitionEdits; // ascending by record
    std::vector<bool> comdatDissolved;           // per section header
    // Who names the records that do not stay (buildReferenceIndex).
    ReferenceIndex references;
    // Whether the input may hold records in the removed form: until the
    // duplicate pass has looked at every empty-named record, it may.
    bool placeholdersInInput = true;
    bool moduleSymbolsMissing = false;

    // Whether slot `slot` is a removed record in the output: one a pass
    // removed, or one the input has in the removed form already.
    bool removedSlot(uint32_t slot) const {
        return !fates.kept(slot) || image.symbol(slot).isRemoved();
    }
};

// Resets what the passes decide, for the validated image.
void deriveRunState(RunState& state);

// Fills state.references: every reference from a relocation the cut keeps
// or from a weak external's fallback (resolved as the output has it) that
// names a slot not kept by then, one in the removed form in the input, or a
// slot of the records `watched` (records that may still be released, with
// their auxiliary slots). On all cores; the relocations are read in table
// order, each record named fetched a few relocations on early.
void buildReferenceIndex(RunState& state, std::span<const uint32_t> watched);

// Following one reference to the record it names: about 50 ns, mostly a
// cache miss (the records lie anywhere in the table).
constexpr ItemCost ReferenceCost{50};

} // namespace obsnip
