// What becomes of each slot of the symbol table: one entry a slot, set by the
// passes as they decide, read by the writer, the report and the warnings.
// The input image itself is never edited for a removal: the writer puts the
// removed form (or a $cutN record) in the output for every slot that is not
// kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Its entries are made when the first fate is set (prepare): until then
// every slot is kept, and a large object's table takes no room while the
// duplicate search has its own.
class FateTable {
  public:
    // Every slot kept, for a table of `slots` slots.
    void reset(uint32_t slots) {
        slots_ = slots;
        fates_.clear();
        keepers_.clear();
    }
    // Makes the entries, every slot kept, unless they are made already. On
    // one thread, before fates are set.
    void prepare() {
        if (fates_.size() != slots_)
            fates_.assign(slots_, Fate::Kept);
    }

    Fate of(uint32_t slot) const { return slot < fates_.size() ? fates_[slot] : Fate::Kept; }
    bool kept(uint32_t slot) const { return of(slot) == Fate::Kept; }
    // One entry a slot once prepared; none while every slot is kept.
    const std::vector<Fate>& entries() const { return fates_; }
    // For walks over every slot: the entries, or null while every slot is
    // kept (isKept reads it).
    const Fate* table() const { return fates_.empty() ? nullptr : fates_.data(); }
    static bool isKept(const Fate* table, uint32_t slot) {
        return table == nullptr || table[slot] == Fate::Kept;
    }
    // The slots of fate `fate`, ascending, each given to fn(slot).
    template <class Fn> void forEachOf(Fate fate, Fn&& fn) const {
        const auto* first = reinterpret_cast<const unsigned char*>(fates_.data());
        const unsigned char* at = first;
        const unsigned char* const end = first + fates_.size();
        while (at < end) {
            const void* found =
                std::memchr(at, static_cast<int>(fate), static_cast<size_t>(end - at));
            if (found == nullptr)
                return;
            at = static_cast<const unsigned char*>(found);
            fn(static_cast<uint32_t>(at - first));
            ++at;
        }
    }

    // Record `record` and its `aux` auxiliary slots leave, for `why`, in a
    // prepared table. Distinct records may be set from several threads at once.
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
    uint32_t slots_ = 0;
    std::vector<Fate> fates_;
    std::vector<std::pair<uint32_t, uint32_t>> keepers_;
};

} // namespace obsnip
