#include "job/job.h"

#include "platform/failure.h"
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

Error trimObjectFile(OpenedInput& input, const std::optional<std::string>& outputPath,
                     unsigned threads, ObjectResult& result, ObjectTrim& trim) {
    RunState state;
    state.threads = threads;
    // A file that is no i386 object loads as no image at all.
    auto load = [&](bool whole) {
        Error e = loadObject(input, state.image, threads, whole);
        if (!e && state.image.inputImage.empty())
            result = ObjectResult::NotCoff;
        return e;
    };
    if (Error e = load(false); e || state.image.inputImage.empty())
        return e;
    Error fault = analyseImage(state);
    if (fault && fault.kind() == ErrorKind::MalformedObject && state.image.rawDataInFile) {
        // What a malformed object is told is worked out on all its bytes,
        // as every other reader of it sees them.
        if (Error e = load(true); e || state.image.inputImage.empty())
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
    // At another output path, the file already there is compared instead,
    // before anything is written over it.
    platform::InputFile existing;
    if (trim.leaveUnchanged && result != ObjectResult::Trimmed) {
        sink.kind = OutputSink::Kind::CompareWithFile;
        sink.file = input.file.native();
        sink.size = input.size;
    } else if (trim.leaveMatchingOutput && existing.open(*outputPath) == 0) {
        if (existing.size(sink.size) == 0) {
            sink.kind = OutputSink::Kind::CompareWithFile;
            sink.file = existing.native();
            // Not read to its end: written anew, where a fault of the
            // input's raw data shows again and is named.
            sink.unreadableDiffers = true;
        } else {
            existing.close(); // Windows replaces no file that is still open
        }
    }
    if (sink.kind == OutputSink::Kind::CompareWithFile) {
        Error e = putOutput(state, sink, planned);
        existing.close(); // Windows replaces no file that is still open
        if (e)
            return std::move(e.inFile(input.path));
        if (sink.same) {
            trim.unchanged = true;
            return {};
        }
        return commitOutput(
            input, *outputPath,
            [&](platform::NativeFile out) {
                return platform::writeFailure(writePieces(out, state, sink.pieces));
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
