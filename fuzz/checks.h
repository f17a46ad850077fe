// What every fuzz target checks of the whole in-memory job, besides the
// sanitizers' own checks: an accepted input gives an output that is itself
// accepted, is never longer than the input but for a string table of one
// empty string, and comes back unchanged from a second run; no symbol that
// stays is defined past a cut section's new end; the piece
// writer gives what the one-buffer writer gives; the raw data copied
// before the plan is made goes where the layout puts it; and the run's -v
// report and messages, as the command line renders them, are printable
// ASCII lines, its --report=json line valid JSON in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obsnip::fuzz {

// The first check the input fails, as one line, or nullptr when it passes
// them all (also when the tool rejects it, as it must a malformed object).
const char* wholeJobFinding(const uint8_t* data, size_t size);

// The same checks; a failed one is printed and aborts, for libFuzzer.
void checkWholeJob(const uint8_t* data, size_t size);

} // namespace obsnip::fuzz
