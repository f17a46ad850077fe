// The whole job on one object: validated, its run state derived, its
// strings catalogued, duplicate names pruned, the module code cut, then the
// output laid out and written. The command line and the library job both
// run objects through here; neither printing nor exit codes live here.
#pragma once

#include "error/error.h"
#include "input/input.h"
#include "prune/prune.h"
#include "report/report.h"
#include "state/run_state.h"
#include "write/write.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace obsnip {

// Every pass over the input image, which they change in place: the image
// validated, the run state derived from the file header, the catalogue
// built, duplicate names pruned and the module code cut. A MalformedObject
// (or, for raw data still in the file, a ReadFailure) says what is wrong;
// nothing is to be written then.
Error analyseImage(RunState& state);
// The same with the duplicate pass's lists kept in `duplicates`.
Error analyseImage(RunState& state, DuplicateRoom& duplicates);

// The whole in-memory job: analysis, then the output in one buffer, and
// when asked the warnings of the records removed with the module code.
Error processImage(RunState& state, ByteBuffer& output,
                   std::vector<std::string>* warnings = nullptr);

// What trimming one object did.
enum class ObjectResult : uint8_t {
    Trimmed,         // a code section lost module code
    NoCode,          // no code section: nothing to trim
    NoModuleSymbols, // code, but no module symbols in it
    NotCoff,         // no i386 object (too short for a machine type, or another machine)
};

// Which of those the analysed state shows.
ObjectResult objectResult(const RunState& state);

// What a caller that trims one object after another keeps for all of them
// (an archive worker): the run state and the duplicate pass's lists, whose
// room is reused instead of allocated again for each object.
struct ObjectWorker {
    RunState state;
    DuplicateRoom duplicates;
};

// An object that is a library member, in memory: analysed in the worker's
// state, laid out, and compared with `bytes`.
// When the output differs it is put in `output`; `unchanged` tells that the
// member goes out as its input bytes. A MalformedObject is returned as found
// (the library job names the member). `removed` counts what went and
// `warnings` are those of the records removed with the module code
// (removedWithCodeWarnings); `told`, when given, is told of the analysed
// state and its plan before the output is laid out.
using MemberTold = std::function<void(const RunState& state, const OutputPlan& plan)>;
Error trimMember(ObjectWorker& worker, std::span<const uint8_t> bytes, ObjectResult& result,
                 bool& unchanged, ByteBuffer& output, RemovalCounts& removed,
                 std::vector<std::string>& warnings, const MemberTold& told = {});

// An object file opened for the run (see loadObject), trimmed on `threads`
// threads (0: as many as the process may run on) and written over
// `outputPath` (see commitOutput), or not written with none. A malformed
// object is told what is wrong from all its bytes, as every other reader of
// it sees them. For a file that is no i386 object, nothing is done and
// `result` says NotCoff.
//
// `trim` says what else is asked, and receives what else is told.
struct ObjectTrim {
    // The output path is the input's own: an output equal to the input is
    // not written, so the file keeps its inode and times (`unchanged`).
    bool leaveUnchanged = false;
    // The output path is another file's (-o): an existing regular file there
    // that already holds exactly the output is not written either, so a
    // build tool that looks at its time sees no change (`unchanged`).
    bool leaveMatchingOutput = false;
    bool report = false; // collect `fullReport`
    bool unchanged = false;
    RemovalCounts removed;
    std::optional<ObjectReport> fullReport;
    // Once the output is laid out: those of the records removed with the
    // module code (removedWithCodeWarnings).
    std::vector<std::string> warnings;
};
Error trimObjectFile(OpenedInput& input, const std::optional<std::string>& outputPath,
                     unsigned threads, ObjectResult& result, ObjectTrim& trim);

} // namespace obsnip
