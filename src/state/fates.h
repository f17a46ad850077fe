// What becomes of each slot of the symbol table: one entry a slot, set by the
// passes as they decide, read by the writer, the report and the warnings.
// The input image itself is never edited for a removal: the writer puts the
// removed form (or a $cutN record) in the output for every slot that is not
// kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace obsnip {

enum class Fate : uint8_t {
    Kept,
    Duplicate,     // repeats a name of its scope (keeperOf names the record that keeps it),
                   // or is an empty-named record after the first one
    ModuleSymbol,  // "initialization" or "Finalization" of a cut section
    InRemovedCode, // defined in a cut section past its cut start
    Unneeded,      // a helper or an undefined external only the removed code used
    DroppedName,   // an "MMMMMMMM" record the output leaves out (decided by the plan)
    Auxiliary,     // an auxiliary record of a record that is not kept
};

class FateTable {
  public:
    // Every slot kept, for a table of `slots` slots.
    void reset(uint32_t slots) {
        fates_.assign(slots, Fate::Kept);
        keepers_.clear();
    }

    Fate of(uint32_t slot) const { return fates_[slot]; }
    bool kept(uint32_t slot) const { return fates_[slot] == Fate::Kept; }
    uint32_t size() const { return static_cast<uint32_t>(fates_.size()); }
    const std::vector<Fate>& entries() const { return fates_; }

    // Record `record` and its `aux` auxiliary slots leave, for `why`. Distinct
    // records may be set from several threads at once.
    void set(uint32_t record, uint32_t aux, Fate why) {
        fates_[record] = why;
        for (uint32_t slot = record + 1; slot <= record + aux; ++slot)
            fates_[slot] = why == Fate::Kept ? Fate::Kept : Fate::Auxiliary;
    }

    // The duplicates that repeat a name, each with the record that keeps it,
    // ascending by duplicate. Filled by the duplicate pass, before their
    // fates are set.
    std::vector<std::pair<uint32_t, uint32_t>>& keepers() { return keepers_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& keepers() const { return keepers_; }

    // The record that keeps the name duplicate `record` repeated, if it was one.
    std::optional<uint32_t> keeperOf(uint32_t record) const {
        if (keepers_.empty() || record >= fates_.size() || fates_[record] != Fate::Duplicate)
            return std::nullopt;
        auto it = std::lower_bound(keepers_.begin(), keepers_.end(), std::pair{record, 0u});
        if (it == keepers_.end() || it->first != record)
            return std::nullopt;
        return it->second;
    }

    // A reference as the output has it: one that named a duplicate names
    // the record that keeps the name instead (relocations, line-number
    // function entries and weak externals' fallbacks).
    uint32_t resolve(uint32_t index) const {
        if (keepers_.empty())
            return index;
        return keeperOf(index).value_or(index);
    }
    bool anyRedirect() const { return !keepers_.empty(); }

  private:
    std::vector<Fate> fates_;
    std::vector<std::pair<uint32_t, uint32_t>> keepers_;
};

} // namespace obsnip
