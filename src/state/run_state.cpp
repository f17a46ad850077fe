#include "state/run_state.h"

#include <algorithm>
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
    state.references.clear();
    state.placeholdersInInput = true;
    state.definitionEdits.clear();
    state.comdatDissolved.assign(state.image.numberOfSections, false);
    state.moduleSymbolsMissing = false;
}

namespace {

// Where each section's relocation records start among those of all sections,
// in section order, then their total.
std::vector<size_t> relocationStarts(const CoffImage& image) {
    std::vector<size_t> starts(size_t{image.numberOfSections} + 1, 0);
    for (uint32_t s = 0; s < image.numberOfSections; ++s)
        starts[s + 1] = starts[s] + image.section(s).NumberOfRelocations();
    return starts;
}

} // namespace

void buildReferenceIndex(RunState& state, std::span<const uint32_t> watched) {
    const CoffImage& image = state.image;
    std::vector<Reference>& found = state.references.references;
    found.clear();
    state.references.built = true;
    // Nothing to watch (most members of a library): no walk.
    if (state.fates.entries().empty() && watched.empty() && !state.placeholdersInInput)
        return;
    auto isWatched = [&](uint32_t slot) {
        if (slot >= image.symbolCount)
            return false;
        if (!state.fates.kept(slot))
            return true;
        const uint32_t owner = image.isAuxiliary[slot] ? image.owningRecord(slot) : slot;
        return state.removedSlot(owner) ||
               std::binary_search(watched.begin(), watched.end(), owner);
    };
    const std::vector<size_t> starts = relocationStarts(image);
    if (starts.back() > 0) {
        // Over a contiguous share of all sections' relocations per worker,
        // joined in table order.
        const unsigned workers = workersFor(state.threads, starts.back(), ReferenceCost);
        // One part per chunk, joined in table order; on one thread, the index itself.
        std::vector<std::vector<Reference>> parts(workers > 1 ? chunkCount(workers) : 0);
        constexpr uint32_t Ahead = 16;
        forChunks(workers, starts.back(), [&](unsigned k, size_t from, size_t to) {
            std::vector<Reference>& into = parts.empty() ? found : parts[k];
            uint32_t s = 0;
            while (starts[s + 1] <= from && s + 1 < image.numberOfSections)
                ++s;
            for (size_t at = from; at < to; ++s) {
                const CoffSectionHeader header = image.section(s);
                const SectionCut& cut = state.cuts[s];
                const uint32_t count = header.NumberOfRelocations();
                for (; at < to && at < starts[s + 1]; ++at) {
                    const auto j = static_cast<uint32_t>(at - starts[s]);
                    if (j + Ahead < count)
                        if (const uint32_t next =
                                image.relocation(header, j + Ahead).SymbolTableIndex();
                            next < image.symbolCount)
                            __builtin_prefetch(image.symbol(next).data());
                    if (cut.drops(j))
                        continue;
                    const uint32_t slot =
                        state.fates.resolve(image.relocation(header, j).SymbolTableIndex());
                    if (isWatched(slot))
                        into.push_back({slot, Reference::From::Relocation, s, j});
                }
            }
        });
        for (const std::vector<Reference>& part : parts)
            found.insert(found.end(), part.begin(), part.end());
    }
    for (const uint32_t weak : state.weakExternals) {
        const uint32_t fallback =
            state.fates.resolve(CoffAuxWeakExternal(image.symbol(weak + 1).data()).TagIndex());
        if (!state.removedSlot(weak) && isWatched(fallback))
            found.push_back({fallback, Reference::From::WeakExternal, 0, weak});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Reference& a, const Reference& b) { return a.slot < b.slot; });
}

} // namespace obsnip
