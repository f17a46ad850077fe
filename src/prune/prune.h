// The edits made on the input image before anything is written: duplicate
// names are pruned, then each code section loses its module code.
#pragma once

#include "error/error.h"
#include "error/format.h" // printableName, for the warnings
#include "state/run_state.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obsnip {

inline constexpr std::string_view InitializationName = "initialization";
inline constexpr std::string_view FinalizationName = "Finalization";
inline constexpr std::string_view HandleFinallyName = "HandleFinally";

// Removes symbol record `index` and its auxiliary records for `why`: their
// fates are set, and the writer puts the removed form in each slot (indices
// do not move); when the record had a long name, its string is marked
// (removeString), to leave the table when the output is planned if nothing
// else names it. The image keeps its bytes.
void removeSymbol(RunState& state, uint32_t index, Fate why);

// removeSymbol for many records at once, on all cores: records that are
// distinct and none another's auxiliary slot.
void removeSymbols(RunState& state, std::span<const uint32_t> records, Fate why);

// The lists the duplicate pass fills anew on every run. A caller that prunes
// one object after another (an archive worker) keeps one for all of them, so
// their room is reused instead of allocated again for each object.
struct DuplicateRoom {
    using Redirects = std::vector<std::pair<uint32_t, uint32_t>>; // duplicate, keeper
    // What one range of records gives the later steps, in table order.
    struct Range {
        std::vector<uint32_t> empty;          // records with the empty name
        std::vector<uint32_t> moduleNames;    // named "initialization" or "Finalization"
        std::vector<uint32_t> weakExternals;  // weak externals with an auxiliary record
        std::vector<uint32_t> sectionSymbols; // what may define a section (see RunState)

        void clear() {
            empty.clear();
            moduleNames.clear();
            weakExternals.clear();
            sectionSymbols.clear();
        }
    };
    std::vector<size_t> counts;    // per range, per partition: its named records
    std::vector<size_t> partStart; // per partition: where its group starts (and its room ends)
    std::vector<size_t> partEnd;   // per partition: where its group ends
    std::vector<size_t> at;        // per range, per partition: its next place
    std::vector<Range> ranges;
    std::vector<Redirects> found;           // per partition
    std::vector<std::vector<size_t>> wrong; // per thread: the pairs two names of one hash made
    std::vector<uint32_t> removedEmpty;
    std::vector<uint32_t> emptyNamesRemoved;
    std::vector<uint32_t> gone;
};

// Keeps the earliest record of every name in its scope (a static record's
// scope is its section; every other record shares one): every later record
// whose name an earlier record of its scope has is removed (Fate::Duplicate),
// and so is every empty-named record after the first removal or empty name;
// relocations, line-number function entries and weak-external fallbacks that
// named a duplicate resolve to the record that keeps the name
// (FateTable::resolve). Lists the records
// that keep the module names in state.moduleSymbols, for the cut, the weak
// externals that stay in state.weakExternals and the records that may define
// a section in state.sectionSymbols. Its lists are kept in `room`.
void pruneDuplicateSymbols(RunState& state, DuplicateRoom& room);
// The same with a room of its own.
void pruneDuplicateSymbols(RunState& state);

// Runs cutCodeSection for every code section, removes what the cut sections
// define past their cut start (Fate::InRemovedCode), builds the reference
// index, then removes the symbols that only dropped relocations used (those
// whose name contains "HandleFinally", and undefined externals), unless a
// kept relocation or a kept weak external still names them, and lists the
// edits that bring the cut sections' definitions and the dissolved COMDATs
// in line (state.definitionEdits, state.comdatDissolved). A MalformedObject
// tells why a cut cannot be made; a ReadFailure that raw data left in the
// input file could not be read for a section's checksum.
Error cutModuleCode(RunState& state);

// Cuts code section `section` at the lowest value of its own module symbols:
// the records of `moduleSymbols` whose SectionNumber is this section. They are
// removed; the symbols that dropped relocations used and that may go are
// added to `unneeded`. A section without module symbols of its own is left
// uncut. A MalformedObject when the module code starts past the raw data.
Error cutCodeSection(RunState& state, uint32_t section, std::span<const uint32_t> moduleSymbols,
                     std::vector<uint32_t>& unneeded);

// The warnings of the records defined in the removed code that other objects
// could have linked against (external definitions) or that the output still
// names (now at 0: one of its slots among `namedRemoved`, the plan's), as the text after "Warning:
// " without the "!": one each, in table order, at most MaxRemovedWithCodeWarnings, then one that
// counts the rest. None for "initialization", "Finalization" and the HandleFinally helpers:
// removing them is the tool's job. Asked once the output is planned, before it is gathered.
inline constexpr size_t MaxRemovedWithCodeWarnings = 10;
std::vector<std::string> removedWithCodeWarnings(const RunState& state,
                                                 std::span<const uint32_t> namedRemoved);

// Marks every relocation of `section` whose VirtualAddress lies in
// [lower, upper] (both included) as dropped; returns how many it marked.
uint32_t dropRelocations(RunState& state, uint32_t section, uint32_t lower, uint32_t upper,
                         std::vector<uint32_t>& unneeded);

} // namespace obsnip
