// The many-file form: every path of the command line worked on the cores,
// one line per file on standard output in argument order, warnings and
// errors on standard error as "obsnip: FILE: message".
#pragma once

#include "cli/options.h"
#include "run/run.h"

#include <cstdint>
#include <span>
#include <string>

namespace obsnip {

// Runs Options::Form::Many; returns the exit code: 0 when every file
// succeeded, else the code of the first file in argument order that failed.
int runMany(const Options& options);

// What the run prints for one file: `out` for standard output, `err` for
// standard error.
struct FileLines {
    std::string out, err;
};
FileLines describeOutcome(const std::string& path, const FileOutcome& outcome,
                          const Options& options);

// The words and exit code for a failed job, without the decoration of the
// one-file form ("Error: ", "!"); a missing input is worded for the
// many-file forms.
struct FailureText {
    std::string text;
    int exitCode;
};
FailureText describeFailure(const Error& error);

// Why a file that is no i386 object is not one, from its size and first
// bytes: "machine 0x8664 (x86-64), not 0x14C (i386)", an ELF file, ...
std::string describeNotI386(std::span<const uint8_t> head, uint64_t size);

} // namespace obsnip
