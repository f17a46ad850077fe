// The job on one input path, object or library, from the path to what
// happened: nothing printed, no exit code chosen (the command line does
// both from the outcome).
#pragma once

#include "archive/archive.h"
#include "error/error.h"
#include "job/job.h"
#include "report/report.h"

#include <optional>
#include <string>
#include <vector>

namespace obsnip {

struct FileJob {
    std::string input;
    // Where the output goes (the input's own path to rewrite it in place);
    // none for a dry run, which does everything but write.
    std::optional<std::string> output;
    // Threads the passes may use; 0 for as many as the process may run on.
    unsigned threads = 0;
    // The output is the input's own path: an output equal to the input byte
    // for byte is not written, and the file keeps its inode and times.
    bool inPlace = false;
    // The output is another path (-o): an existing file there that already
    // holds exactly the output is not written either, and keeps its inode
    // and times, so a build tool that goes by them sees no change.
    bool leaveMatchingOutput = false;
    // Collect the whole report (FileOutcome::report, memberReports), not
    // only the counts.
    bool report = false;
};

enum class FileResult : uint8_t {
    Trimmed,         // an object that lost module code
    NoCode,          // an object without code sections: written unchanged
    NoModuleSymbols, // an object with code but no module symbols: written unchanged
    EmptyFile,       // nothing written
    NotAnObject,     // no i386 object (nor library): nothing written
    Archive,         // a library, its members counted in FileOutcome::archive
};

struct FileOutcome {
    FileResult result = FileResult::NoCode;
    ArchiveCounts archive; // for FileResult::Archive
    // What the user should know besides, in the order found, each without
    // a final stop ("Module symbols not found").
    std::vector<std::string> warnings;
    // Set when the job failed; then nothing was written. `result` and
    // `warnings` still tell what was found before the failure.
    Error error;

    RemovalCounts removed;  // what went (in a dry run, what would go)
    bool unchanged = false; // the output equals what its path holds: not written
    // For NotAnObject: the file's size and first bytes, to tell what it is.
    uint64_t size = 0;
    std::vector<uint8_t> head;
    std::optional<ObjectReport> report;      // an object's, when asked for
    std::vector<MemberReport> memberReports; // a library's members that lost anything
};

// An analysed object's result as the run tells it: its FileResult and, when
// it has code but no module symbols, the warning. False for NotCoff, which
// is no object to tell of.
bool tellObjectResult(ObjectResult result, FileOutcome& outcome);

// Runs the job on `job.input`: a library (told by its first eight bytes)
// through processArchive, anything else as an object (trimObjectFile).
FileOutcome runFile(const FileJob& job);

} // namespace obsnip
