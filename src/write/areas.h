// What the writer's files share about the input's areas; nothing outside
// write/ needs it.
#pragma once

#include "state/run_state.h"

#include <cstdint>

namespace obsnip {

// Whether the cut leaves an area of the input no bytes (raw data cut whole,
// every relocation dropped). Such an area takes no room in the output: were
// it the last, the file would otherwise reach to where it began, over the gap
// before it, and a second run, which finds no area there, would end the file
// sooner.
bool areaLeftEmpty(const RunState& state, const Area& area);

// The bytes of an area the output keeps: all but what the cut takes.
uint32_t keptBytes(const RunState& state, const Area& area);

} // namespace obsnip
