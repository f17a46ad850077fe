// The edits made on the input image before anything is written: duplicate
// names are pruned, then each code section loses its module code.
#pragma once

#include "coff/run_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip {

inline constexpr std::string_view InitializationName = "initialization";
inline constexpr std::string_view FinalizationName = "Finalization";
inline constexpr std::string_view HandleFinallyName = "HandleFinally";

// Zeroes symbol record `index` and its auxiliary records; when it had a long
// name, its string may leave the table (removeString).
void zeroSymbol(RunState& state, uint32_t index);

// Keeps the earliest record of every name: every later record whose name an
// earlier record has (as that record stands after the earlier steps, so a
// zeroed record has the empty name) is zeroed, and relocations that named it
// are redirected to the record that keeps the name. Lists the records that
// keep the module names in state.moduleSymbols, for the cut.
void pruneDuplicateSymbols(RunState& state);

// Runs cutCodeSection for every code section (with the module symbols that
// pruneDuplicateSymbols found), then zeroes the "HandleFinally"
// symbols that only dropped relocations used and brings the section symbols'
// definitions in line. Returns what is wrong when a cut cannot be made.
std::optional<std::string> cutModuleCode(RunState& state);

// Cuts code section `section` at the lower of its module symbols' values.
// `moduleSymbols` lists the records named "initialization" or "Finalization";
// with `ownSectionOnly` a record counts only when its SectionNumber is this
// section. Symbols of "HandleFinally" used by a dropped relocation are added
// to `handleFinally`. A section without module symbols is left uncut.
std::optional<std::string> cutCodeSection(RunState& state, uint32_t section,
                                          std::span<const uint32_t> moduleSymbols,
                                          bool ownSectionOnly,
                                          std::vector<uint32_t>& handleFinally);

// Marks every relocation of `section` whose VirtualAddress lies in
// [lower, upper] (both included) as dropped; returns how many it marked.
uint32_t dropRelocations(RunState& state, uint32_t section, uint32_t lower, uint32_t upper,
                         std::vector<uint32_t>& handleFinally);

} // namespace obsnip
