// The output writer: lays the output out from the input's areas, builds the
// output image in memory and puts it on disk without ever exposing a partly
// written file.
#pragma once

#include "coff/run_state.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace obsnip {

// Where everything goes in the output. Each area of the input keeps its
// place in the file order and moves down by the bytes removed from the areas
// before it; symbol indices and string offsets move down past what was left out.
struct OutputPlan {
    std::vector<uint32_t> droppedSymbols;  // record slots left out, ascending
    std::vector<int64_t> removedThrough;   // per state.areas entry: bytes lost up to its end
    std::vector<uint32_t> newStringOffset; // per catalogue entry; Released when it leaves
    uint32_t stringTableSize = 0;          // of the rebuilt table, size field included
    bool writesStringTable = false;        // the output has a string table
    uint32_t outputSize = 0;

    static constexpr uint32_t Released = UINT32_MAX;

    // The output position of an input position: less the bytes removed from
    // the areas that end at or before it.
    uint32_t moved(const RunState& state, uint32_t position) const;
    // The output index of a symbol record that is written.
    uint32_t newIndex(uint32_t index) const;
    // The output offset of a string-table offset named by a kept reference.
    uint32_t newOffset(const RunState& state, uint32_t offset) const;

    mutable size_t stringHint = 0; // last catalogue entry found by newOffset
};

OutputPlan planOutput(const RunState& state);

// Section headers, raw data, relocation and line-number tables.
void writeSections(RunState& state, const OutputPlan& plan);
// The symbol table without the dropped "MMMMMMMM" records; sets writtenSymbols.
void writeSymbols(RunState& state, const OutputPlan& plan, uint32_t& position);
// The string table rebuilt from the strings that stay.
void writeStringTable(RunState& state, const OutputPlan& plan, uint32_t& position);

// Fills state.outputImage (exactly the output's size) from the edited input.
void buildOutputImage(RunState& state);

// Builds the output image and puts it at `path` (see replaceFile). Returns 0,
// or the errno of what failed; then nothing at `path` changed.
int writeOutput(RunState& state, const std::string& path);

// Replaces (or creates) the file at `path` with `bytes`: written to a new
// temporary file in the same directory, closed, then renamed over the target.
// A symbolic link at `path` is followed and stays; the replaced file's
// permission bits are kept. On failure the temporary is removed and the errno
// of the failed step is returned (EISDIR for a directory in the way); 0 on
// success.
int replaceFile(const std::string& path, std::span<const uint8_t> bytes);

// Removes a temporary being written when SIGINT, SIGTERM or SIGHUP ends the run.
void installSignalCleanup();

} // namespace obsnip
