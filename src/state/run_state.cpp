#include "state/run_state.h"

#include <utility>

namespace obsnip {

void deriveRunState(RunState& state) {
    // A run state trims one library member after another: each cut keeps
    // the room of its relocation marks for the next.
    state.cuts.resize(state.image.numberOfSections);
    for (SectionCut& cut : state.cuts) {
        cut = SectionCut{.removed = std::move(cut.removed)};
        cut.removed.clear();
    }
    state.moduleSymbols.clear();
    state.weakExternals.clear();
    state.sectionSymbols.clear();
    state.fates.reset(state.image.symbolCount);
    state.definitionEdits.clear();
    state.comdatDissolved.assign(state.image.numberOfSections, false);
    state.moduleSymbolsMissing = false;
}

std::vector<size_t> relocationStarts(const RunState& state) {
    std::vector<size_t> starts(size_t{state.image.numberOfSections} + 1, 0);
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s)
        starts[s + 1] = starts[s] + state.image.section(s).NumberOfRelocations();
    return starts;
}

} // namespace obsnip
