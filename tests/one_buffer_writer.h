// The writer as it was before it wrote pieces: every byte of the output
// copied into one zeroed buffer at its planned position. Kept as the
// reference the piece writer must match byte for byte.
#pragma once

#include "write/write.h"

#include <vector>

namespace obsnip::test {

// The output of an analysed state; reads the image, changes nothing.
std::vector<uint8_t> oneBufferOutput(const RunState& state);

// planOutput and gatherOutput for a fixture, whose output always fits:
// std::logic_error when it does not.
OutputPlan plannedOutput(const RunState& state);
OutputPieces gatheredOutput(RunState& state);

} // namespace obsnip::test
