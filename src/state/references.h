// Who names the records the passes remove: the relocations that stay and the
// weak externals, with each reference resolved as the output has it (a
// duplicate's to its keeper). Built once, after the cut has decided which
// relocations stay and before the helpers it left are released; the release,
// the $cutN naming of the plan and the report read it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace obsnip {

struct Reference {
    enum class From : uint8_t {
        Relocation,   // relocation `entry` of section `section` (0-based), which the cut keeps
        WeakExternal, // the fallback of weak external record `entry`
    };
    uint32_t slot; // the symbol-table slot named
    From from;
    uint32_t section;
    uint32_t entry;
    bool operator==(const Reference&) const = default;
};

struct ReferenceIndex {
    bool built = false;
    // Every reference to a watched slot, ordered by slot, then relocations
    // in section and table order, then weak externals in table order.
    std::vector<Reference> references;

    void clear() {
        built = false;
        references.clear();
    }
    // The references to `slot`.
    std::span<const Reference> to(uint32_t slot) const {
        auto first = std::lower_bound(references.begin(), references.end(), slot,
                                      [](const Reference& r, uint32_t s) { return r.slot < s; });
        auto last = std::find_if(first, references.end(),
                                 [&](const Reference& r) { return r.slot != slot; });
        return {first, last};
    }
};

} // namespace obsnip
