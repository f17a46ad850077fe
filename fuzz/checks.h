// What every fuzz target checks of the whole in-memory job, besides the
// sanitizers' own checks: an accepted input gives an output that is itself
// accepted, is never longer than the input but for a string table of one
// empty string, and comes back unchanged from a second run; and the piece
// writer gives what the one-buffer writer gives. A failed check aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obsnip::fuzz {

void checkWholeJob(const uint8_t* data, size_t size);

} // namespace obsnip::fuzz
