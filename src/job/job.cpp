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
    OutputPlan plan;
    if (Error e = analyseImage(state); e || (e = planOutput(state, plan)))
        return e;
    if (warnings)
        *warnings = removedWithCodeWarnings(state, plan.namedRemoved);
    output = flattenOutput(state, gatherOutput(state, plan));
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
    OutputPlan plan;
    if (Error e = planOutput(state, plan))
        return e;
    removed = countRemovals(state);
    warnings = removedWithCodeWarnings(state, plan.namedRemoved);
    if (told)
        told(state, plan);
    // Most members of a library lose nothing: they go out from the input,
    // and are never laid out in memory.
    const OutputPieces pieces = gatherOutput(state, plan);
    unchanged = outputEquals(state, pieces, bytes);
    if (!unchanged)
        output = flattenOutput(state, pieces);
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
    // A cut removes the module symbols at least, so only an uncut object can
    // come out as it went in: it is laid out first and compared with the file.
    // A dry run is laid out all the same: it tells what the output would
    // still name.
    const bool compare = outputPath && trim.leaveUnchanged && result != ObjectResult::Trimmed;
    if (trim.report || !outputPath || compare) {
        OutputPlan plan;
        if (Error e = planOutput(state, plan))
            return e;
        trim.removed = countRemovals(state);
        trim.warnings = removedWithCodeWarnings(state, plan.namedRemoved);
        if (trim.report) {
            trim.fullReport.emplace();
            if (Error e = collectReport(state, plan, *trim.fullReport))
                return std::move(e.inFile(input.path));
        }
        if (!outputPath || compare) {
            const OutputPieces pieces = gatherOutput(state, plan);
            if (!outputPath)
                return {};
            bool same = false;
            if (Error e = outputMatchesFile(state, pieces, input.file.native(), input.size, same))
                return std::move(e.inFile(input.path));
            if (same) {
                trim.unchanged = true;
                return {};
            }
            return commitOutput(
                input, *outputPath,
                [&](platform::NativeFile out) {
                    return writeFailure(writePieces(out, state, pieces));
                },
                release);
        }
    }
    return commitOutput(
        input, *outputPath,
        [&](platform::NativeFile out) {
            return layOutAndWrite(out, state, [&](const OutputPlan& plan) {
                trim.removed = countRemovals(state);
                trim.warnings = removedWithCodeWarnings(state, plan.namedRemoved);
            });
        },
        release);
}

} // namespace obsnip
