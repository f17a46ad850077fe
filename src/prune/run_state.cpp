/*
 * Starts every section uncut, with one SectionCut per header, and empties the lists pruning fills.
 */
#include "prune/run_state.h"

namespace obsnip {

void deriveRunState(RunState& state) {
    state.cuts.assign(state.numberOfSections, SectionCut{});
    state.moduleSymbols.clear();
    state.weakExternals.clear();
    state.sectionSymbols.clear();
    state.moduleSymbolsMissing = false;
}

} // namespace obsnip
