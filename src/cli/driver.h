// The run of one invocation: banner, arguments, loading, analysis, output.
#pragma once

#include "prune/run_state.h"
#include "write/write.h"

#include <optional>
#include <string>

namespace obsnip {

enum ExitCode : int {
    ExitOk = 0,         // processed, or the size or machine type was rejected
    ExitNoArgument = 1, // no input given
    ExitNoInput = 2,    // the input path is missing or a directory
    ExitMalformed = 3,  // the input is not a well-formed object
    ExitIoFailure = 4,  // a file could not be read or written, or memory ran out
};

void printBanner();

// Validation, then every pass over the input image: the run state derived
// from the file header, the catalogue built, duplicate names pruned and the
// module code cut. Returns what is wrong with a malformed input; the image is
// unchanged then unless the cut found it (nothing is written either way).
std::optional<std::string> analyseImage(RunState& state);

// The whole in-memory job: analysis, then the output in one buffer. Used by
// the tests, the fuzzer and the benchmarks.
std::optional<std::string> processImage(RunState& state, ByteBuffer& output);

int runObsnip(int argc, const char* const* argv);

} // namespace obsnip
