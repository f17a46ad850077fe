#include "job/job.h"

#include "prune/prune.h"

#include <algorithm>

namespace obsnip {

Error analyseImage(RunState& state) {
    DuplicateRoom duplicates;
    return analyseImage(state, duplicates);
}

Error analyseImage(RunState& state, DuplicateRoom& duplicates) {
    if (Error e = validateImage(state.image, state.threads))
        return e;
    deriveRunState(state);
    buildCatalogue(state.catalogue, state.image, state.threads);
    pruneDuplicateSymbols(state, duplicates);
    return cutModuleCode(state);
}

Error processImage(RunState& state, ByteBuffer& output, std::vector<std::string>* warnings) {
    if (Error e = analyseImage(state))
        return e;
    OutputSink sink;
    sink.kind = OutputSink::Kind::Buffer;
    if (Error e = putOutput(state, sink, [&](const OutputPlan& plan) -> Error {
            if (warnings)
                *warnings = removedWithCodeWarnings(state, plan.namedRemoved);
            return {};
        }))
        return e;
    output = std::move(sink.buffer);
    return {};
}

ObjectResult objectResult(const RunState& state) {
    if (std::any_of(state.cuts.begin(), state.cuts.end(),
                    [](const SectionCut& c) { return c.cut; }))
        return ObjectResult::Trimmed;
    return state.moduleSymbolsMissing ? ObjectResult::NoModuleSymbols : ObjectResult::NoCode;
}

Error trimMember(ObjectWorker& worker, std::span<const uint8_t> bytes, ObjectResult& result,
                 bool& unchanged, ByteBuffer& output, RemovalCounts& removed,
                 std::vector<std::string>& warnings, const MemberTold& told) {
    RunState& state = worker.state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    if (Error e = analyseImage(state, worker.duplicates))
        return e;
    result = objectResult(state);
    OutputSink sink;
    sink.kind = OutputSink::Kind::Buffer;
    sink.input = bytes;
    // What the plan is told to, behind one pointer: a listener that small
    // is kept inside the std::function, not allocated for every member.
    struct Listener {
        RunState& state;
        RemovalCounts& removed;
        std::vector<std::string>& warnings;
        const MemberTold& told;
    } listener{state, removed, warnings, told};
    if (Error e = putOutput(state, sink, [&listener](const OutputPlan& plan) -> Error {
            listener.removed = countRemovals(listener.state);
            listener.warnings = removedWithCodeWarnings(listener.state, plan.namedRemoved);
            if (listener.told)
                listener.told(listener.state, plan);
            return {};
        }))
        return e;
    unchanged = sink.same;
    if (!unchanged)
        output = std::move(sink.buffer);
    state.image.inputImage.reset();
    return {};
}

namespace {

Error writeFailure(platform::SystemError e) {
    if (e == platform::EndOfFile)
        return Error(ErrorKind::ReadFailure, platform::errorText(e));
    if (e)
        return Error(ErrorKind::WriteFailure, platform::errorText(e));
    return {};
}

} // namespace

Error trimObjectFile(OpenedInput& input, const std::optional<std::string>& outputPath,
                     unsigned threads, bool& notCoff, ObjectResult& result, ObjectTrim& trim) {
    RunState state;
    state.threads = threads;
    if (Error e = loadObject(input, state.image, threads, false, notCoff); e || notCoff)
        return e;
    Error fault = analyseImage(state);
    if (fault && fault.kind() == ErrorKind::MalformedObject && state.image.rawDataInFile) {
        // What a malformed object is told is worked out on all its bytes,
        // as every other reader of it sees them.
        if (Error e = loadObject(input, state.image, threads, true, notCoff); e || notCoff)
            return e;
        fault = analyseImage(state);
    }
    if (fault)
        return std::move(fault.inFile(input.path));
    result = objectResult(state);
    auto release = [&] { state.image.inputFile = platform::NoFile; };
    // Once planned, before the output is gathered: what the run tells.
    auto planned = [&](const OutputPlan& plan) -> Error {
        trim.removed = countRemovals(state);
        trim.warnings = removedWithCodeWarnings(state, plan.namedRemoved);
        if (!trim.report)
            return {};
        trim.fullReport.emplace();
        return collectReport(state, plan, *trim.fullReport);
    };
    OutputSink sink;
    if (!outputPath) // a dry run: the plan tells all
        return std::move(putOutput(state, sink, planned).inFile(input.path));
    // A cut removes the module symbols at least, so only an uncut object can
    // come out as it went in: it is laid out first and compared with the file.
    if (trim.leaveUnchanged && result != ObjectResult::Trimmed) {
        sink.kind = OutputSink::Kind::CompareWithFile;
        sink.file = input.file.native();
        sink.size = input.size;
        if (Error e = putOutput(state, sink, planned))
            return std::move(e.inFile(input.path));
        if (sink.same) {
            trim.unchanged = true;
            return {};
        }
        return commitOutput(
            input, *outputPath,
            [&](platform::NativeFile out) {
                return writeFailure(writePieces(out, state, sink.pieces));
            },
            release);
    }
    return commitOutput(
        input, *outputPath,
        [&](platform::NativeFile out) {
            sink.kind = OutputSink::Kind::NewFile;
            sink.file = out;
            return putOutput(state, sink, planned);
        },
        release);
}

} // namespace obsnip
