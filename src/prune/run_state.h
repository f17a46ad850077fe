// The state of one run: the validated image, its string catalogue and what
// the pruning passes decided for the writer. main owns one and hands it to
// every pass by reference.
#pragma once

#include "coff/image.h"
#include "strings/catalogue.h"

#include <cstdint>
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

struct RunState : CoffImage {
    StringCatalogue catalogue;
    // Threads the passes may use; 0 for as many as the process may run on.
    // Small objects stay on the calling thread whatever this says.
    unsigned threads = 0;

    // Decided by the pruning passes.
    std::vector<uint32_t> moduleSymbols;  // records that keep "initialization" or "Finalization"
    std::vector<uint32_t> weakExternals;  // auxiliary slots of the weak externals that stay
    std::vector<uint32_t> sectionSymbols; // static records of Value 0 with one auxiliary record
    std::vector<SectionCut> cuts;         // per section header
    bool moduleSymbolsMissing = false;
};

// Resets what the passes decide, for the validated image.
void deriveRunState(RunState& state);

} // namespace obsnip
