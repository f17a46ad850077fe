// The writer as it was before it wrote pieces: every byte of the output
// copied into one zeroed buffer at its planned position. Kept as the
// reference the piece writer must match byte for byte.
#pragma once

#include "write/write.h"

#include <vector>

namespace obsnip::test {

// The output of an analysed state: the image and the fates read, the image
// left as it is (the plan sets the fates of "MMMMMMMM" records).
std::vector<uint8_t> oneBufferOutput(RunState& state);

// planOutput and gatherOutput for a fixture, whose output always fits:
// std::logic_error when it does not.
OutputPlan plannedOutput(RunState& state);
OutputPieces gatheredOutput(RunState& state);

} // namespace obsnip::test
