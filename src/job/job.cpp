#include "job/job.h"

#include "prune/prune.h"

#include <algorithm>

namespace obsnip {

Error analyseImage(RunState& state) {
    if (Error e = validateImage(state, state.threads))
        return e;
    deriveRunState(state);
    buildCatalogue(state.catalogue, state, state.threads);
    pruneDuplicateSymbols(state);
    return cutModuleCode(state);
}

Error processImage(RunState& state, ByteBuffer& output) {
    OutputPieces pieces;
    if (Error e = analyseImage(state); e || (e = gatherOutput(state, pieces)))
        return e;
    output = flattenOutput(state, pieces);
    return {};
}

ObjectResult objectResult(const RunState& state) {
    if (std::any_of(state.cuts.begin(), state.cuts.end(),
                    [](const SectionCut& c) { return c.cut; }))
        return ObjectResult::Trimmed;
    return state.moduleSymbolsMissing ? ObjectResult::NoModuleSymbols : ObjectResult::NoCode;
}

Error trimMember(RunState& state, std::span<const uint8_t> bytes, ObjectResult& result,
                 bool& unchanged, ByteBuffer& output, RemovalCounts& removed,
                 const MemberTold& told) {
    state.inputImage = ByteBuffer::copyOf(bytes);
    if (Error e = analyseImage(state))
        return e;
    result = objectResult(state);
    OutputPlan plan;
    if (Error e = planOutput(state, plan))
        return e;
    removed = countRemovals(state, plan);
    if (told)
        told(state, plan);
    // Most members of a library lose nothing: they go out from the input,
    // and are never laid out in memory.
    const OutputPieces pieces = gatherOutput(state, plan);
    unchanged = outputEquals(state, pieces, bytes);
    if (!unchanged)
        output = flattenOutput(state, pieces);
    state.inputImage.reset();
    return {};
}

Error trimObjectFile(OpenedInput& input, const std::optional<std::string>& outputPath,
                     unsigned threads, bool& notCoff, ObjectResult& result,
                     std::vector<std::string>& warnings) {
    RunState state;
    state.threads = threads;
    if (Error e = loadObject(input, state, threads, false, notCoff); e || notCoff)
        return e;
    Error malformed = analyseImage(state);
    if (malformed && malformed.kind() == ErrorKind::MalformedObject && state.rawDataInFile) {
        // What a malformed object is told is worked out on all its bytes,
        // as every other reader of it sees them.
        if (Error e = loadObject(input, state, threads, true, notCoff); e || notCoff)
            return e;
        malformed = analyseImage(state);
    }
    if (malformed)
        return std::move(malformed.inFile(input.path));
    result = objectResult(state);
    if (!outputPath) {
        // Laid out all the same: it tells what the output would still name.
        OutputPieces pieces;
        Error e = gatherOutput(state, pieces);
        warnings = removedWithCodeWarnings(state);
        return e;
    }
    return commitOutput(
        input, *outputPath,
        [&](platform::NativeFile out) {
            Error e = layOutAndWrite(out, state);
            warnings = removedWithCodeWarnings(state);
            return e;
        },
        [&] { state.inputFile = platform::NoFile; });
}

} // namespace obsnip
