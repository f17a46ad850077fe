#include "checks.h"

#include "cli/many.h"
#include "job/job.h"
#include "json_check.h"
#include "one_buffer_writer.h"
#include "prune/prune.h"
#include "strings/catalogue.h"
#include "write/write.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace obsnip::fuzz {

namespace {

// Every job runs on the calling thread: fuzzed objects are far too small for
// any pass to split them anyway, and so nothing that decides which code runs
// (and so the coverage that steers the search) depends on the CPU count.
constexpr unsigned Threads = 1;

enum class Outcome {
    Written,
    Rejected,
    WritersDiffer,
    RawDataMisplaced,
    DefinedPastTheCut,
    TextReportUnsafe,
    JsonReportInvalid,
};

// What a run that found a fault tells; nullptr for any other.
const char* runFault(Outcome outcome) {
    switch (outcome) {
    case Outcome::WritersDiffer:
        return "the piece writer and the one-buffer writer differ";
    case Outcome::RawDataMisplaced:
        return "the raw data copied before the plan is not where the layout puts it";
    case Outcome::DefinedPastTheCut:
        return "a symbol that stays is defined past its cut section's new end";
    case Outcome::TextReportUnsafe:
        return "the -v report or a message holds a raw control byte or a byte past ASCII";
    case Outcome::JsonReportInvalid:
        return "the JSON report is not one line of valid JSON in UTF-8";
    case Outcome::Written:
    case Outcome::Rejected:
        break;
    }
    return nullptr;
}

// Whether a record that stays ("MMMMMMMM" ones keep their own rule) is
// defined in a cut section past its cut start, in code that is gone.
bool definedPastTheCut(const RunState& state) {
    for (uint32_t i = 0; i < state.image.symbolCount; ++i) {
        if (state.image.isAuxiliary[i] || !state.fates.kept(i))
            continue;
        const CoffSymbol sym = state.image.symbol(i);
        const int32_t number = sym.SectionNumber();
        if (number < 1 || number > state.image.numberOfSections || hasDroppedName(sym))
            continue;
        const SectionCut& cut = state.cuts[static_cast<uint32_t>(number - 1)];
        if (cut.cut && sym.Value() > cut.cutStart)
            return true;
    }
    return false;
}

// The run's report as the command line renders it: the -v text and the
// messages, every name from the input escaped, must be printable ASCII
// lines; the JSON line must parse, strictly, as JSON in UTF-8. The JSON is
// given a file name that is not UTF-8 either.
Outcome renderReport(FileOutcome outcome) {
    Options options;
    options.form = Options::Form::Many;
    options.dryRun = options.verbose = true;
    const FileLines text = describeOutcome("unit.obj", outcome, options);
    for (const std::string* lines : {&text.out, &text.err})
        for (const char c : *lines)
            if (c != '\n' && (c < 0x20 || c > 0x7E))
                return Outcome::TextReportUnsafe;
    options.report = ReportFormat::Json;
    const FileLines json = describeOutcome("unit\x1b\xff\"\\.obj", outcome, options);
    if (json.out.empty() || json.out.back() != '\n' || json.out.find('\n') != json.out.size() - 1 ||
        !test::parseJson(std::string_view(json.out).substr(0, json.out.size() - 1)).ok)
        return Outcome::JsonReportInvalid;
    return Outcome::Written;
}

// The whole job; the piece writer's output must be the one-buffer writer's.
// It is laid out as for an input whose raw data stays in the file, where the
// raw data before the tables is copied before the plan is made: that must go
// where the layout then puts it.
Outcome run(std::span<const uint8_t> bytes, ByteBuffer& output) {
    RunState state;
    state.threads = Threads;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    if (analyseImage(state))
        return Outcome::Rejected;
    if (definedPastTheCut(state))
        return Outcome::DefinedPastTheCut;
    // The report, from the plan, before the layout edits the records.
    FileOutcome told;
    if (!tellObjectResult(objectResult(state), told)) // analysed, so an i386 object
        return Outcome::Rejected;
    const OutputPlan plan = test::plannedOutput(state);
    told.report.emplace();
    if (collectReport(state, plan, *told.report))
        return Outcome::Rejected; // raw data is in memory: nothing to fail
    told.removed = told.report->counts;
    const std::vector<std::string> warnings = removedWithCodeWarnings(state, plan.namedRemoved);
    told.warnings.insert(told.warnings.end(), warnings.begin(), warnings.end());
    const std::vector<uint8_t> reference = test::oneBufferOutput(state);
    state.image.rawDataInFile = true;
    const std::vector<PlacedRawData> early = rawDataBeforeTables(state);
    std::vector<PlacedRawData> placed;
    OutputPieces pieces =
        gatherOutput(state, test::plannedOutput(state), [&](const Piece& piece, uint32_t at) {
            placed.push_back({piece, at});
        });
    state.image.rawDataInFile = false;
    if (early.size() > placed.size() || !std::equal(early.begin(), early.end(), placed.begin()))
        return Outcome::RawDataMisplaced;
    for (Piece& piece : pieces.pieces) // the image holds every byte of the input
        if (piece.source == Piece::Source::File)
            piece.source = Piece::Source::Image;
    if (const Outcome rendered = renderReport(std::move(told)); rendered != Outcome::Written)
        return rendered;
    output = flattenOutput(state, pieces);
    if (reference.size() != output.size() ||
        (!reference.empty() && std::memcmp(reference.data(), output.data(), output.size()) != 0))
        return Outcome::WritersDiffer;
    return Outcome::Written;
}

bool sameBytes(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A second run may remove a record whose name is empty but that is not a
// removed record, once an earlier record has the empty name: the first run's
// removed records carry that name.
bool secondRunMayZeroEmptyNames(const ByteBuffer& image) {
    RunState state;
    state.threads = Threads;
    state.image.inputImage = ByteBuffer::copyOf(image.span());
    if (validateImage(state.image))
        return false;
    deriveRunState(state);
    buildCatalogue(state.catalogue, state.image, state.threads);
    bool emptySeen = false;
    for (uint32_t i = 0; i < state.image.symbolCount; ++i) {
        if (state.image.isAuxiliary[i])
            continue;
        CoffSymbol sym = state.image.symbol(i);
        if (!symbolName(state.catalogue, sym).empty())
            continue;
        if (emptySeen && !sym.isRemoved())
            return true;
        emptySeen = true;
    }
    return false;
}

} // namespace

const char* wholeJobFinding(const uint8_t* data, size_t size) {
    // The driver rejects these before any analysis.
    if (size < 2 || load16(data) != MachineI386)
        return nullptr;
    ByteBuffer first;
    const Outcome once = run({data, size}, first);
    if (once == Outcome::Rejected)
        return nullptr;
    if (const char* fault = runFault(once))
        return fault;
    // Only a string table can grow: from none, or from no string, to one
    // empty string, for LLVM's readers of empty name fields.
    if (first.size() > size + StringTableSizeField + 1)
        return "the output is longer than the input";

    ByteBuffer second;
    const Outcome twice = run(first.span(), second);
    if (twice == Outcome::Rejected)
        return "the output is rejected by the tool itself";
    if (const char* fault = runFault(twice))
        return fault;
    if (sameBytes(first, second))
        return nullptr;
    if (!secondRunMayZeroEmptyNames(first))
        return "a second run changes the output";
    ByteBuffer third;
    const Outcome again = run(second.span(), third);
    if (const char* fault = runFault(again))
        return fault;
    if (again == Outcome::Rejected || !sameBytes(second, third) || second.size() > first.size())
        return "repeated runs do not settle";
    return nullptr;
}

void checkWholeJob(const uint8_t* data, size_t size) {
    if (const char* what = wholeJobFinding(data, size)) {
        std::fprintf(stderr, "finding: %s\n", what);
        std::abort();
    }
}

} // namespace obsnip::fuzz
