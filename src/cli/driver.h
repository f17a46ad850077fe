// The command line: the banner, the arguments, the messages and the exit
// codes. The job itself is runFile's (run/run.h).
#pragma once

namespace obsnip {

enum ExitCode : int {
    ExitOk = 0,         // processed, or the size or machine type was rejected
    ExitNoArgument = 1, // no input given
    ExitNoInput = 2,    // the input path is missing or a directory
    ExitMalformed = 3,  // the input is not a well-formed object
    ExitIoFailure = 4,  // a file could not be read or written, or memory ran out
    ExitNotI386 = 5,    // many files: an input is empty, no COFF, or of another machine
    ExitTooLarge = 6,   // the output would be larger than COFF can address
};

void printBanner();

int runObsnip(int argc, const char* const* argv);

} // namespace obsnip
