#include "run/run.h"

#include "input/input.h"
#include "job/job.h"
#include "platform/failure.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

namespace obsnip {

namespace {

// Whether the regular file at `path` holds exactly `output`. A file that
// cannot be read is no match: it is written over as any other.
bool existingFileHolds(const std::string& path, const ArchiveOutput& output) {
    platform::InputFile file;
    uint64_t size = 0;
    if (file.open(path) != 0 || file.size(size) != 0 || size != output.size)
        return false;
    std::vector<uint8_t> block;
    uint64_t at = 0;
    for (const platform::OutputBytes& b : output.blocks) {
        block.resize(b.size);
        if (platform::readAt(file.native(), block.data(), b.size, at) != 0 ||
            std::memcmp(block.data(), b.data, b.size) != 0)
            return false;
        at += b.size;
    }
    return true;
}

// A library: read whole, every member handled in memory, the new archive
// put over the output path as one file, as an object is.
Error runLibrary(const FileJob& job, OpenedInput& input, FileOutcome& outcome) {
    ByteBuffer bytes;
    if (Error e = loadLibrary(input, bytes))
        return e;
    std::mutex reportsLock;
    std::vector<std::pair<size_t, MemberReport>> reports;
    MemberInspector inspect;
    if (job.report)
        inspect = [&](size_t member, std::string_view name, const RunState& state,
                      const OutputPlan& plan, std::span<const uint8_t>) {
            ObjectReport report;
            if (collectReport(state, plan, report) ||
                (report.counts.symbols == 0 && report.counts.sectionsCut == 0 &&
                 report.trailingBytes == 0))
                return; // raw data of a member is in memory: nothing to fail
            std::lock_guard lock(reportsLock);
            reports.emplace_back(member, MemberReport{std::string(name), std::move(report)});
        };
    ArchiveOutput output;
    if (Error e = processArchive(bytes.span(), job.threads, output, inspect))
        return e;
    outcome.result = FileResult::Archive;
    outcome.archive = output.counts;
    outcome.warnings = output.warnings;
    outcome.removed = output.counts.removed;
    std::sort(reports.begin(), reports.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [member, report] : reports)
        outcome.memberReports.push_back(std::move(report));
    if (!job.output)
        return {};
    if (job.inPlace && output.equals(bytes.span())) {
        outcome.unchanged = true;
        return {};
    }
    if (job.leaveMatchingOutput && existingFileHolds(*job.output, output)) {
        outcome.unchanged = true;
        return {};
    }
    return commitOutput(input, *job.output, [&](platform::NativeFile to) -> Error {
        // Its whole size first, as for an object: ext4 would otherwise
        // write a file whose blocks it has not allocated yet back when it
        // is renamed over another one.
        platform::SystemError e = platform::reserveFileSpace(to, output.size);
        if (!e) {
            std::vector<platform::OutputBytes> blocks = output.blocks;
            e = platform::writeBlocks(to, blocks);
        }
        return platform::systemFailure(ErrorKind::WriteFailure, e);
    });
}

Error runObject(const FileJob& job, OpenedInput& input, FileOutcome& outcome) {
    ObjectResult result = ObjectResult::NoCode;
    ObjectTrim trim;
    trim.leaveUnchanged = job.inPlace;
    trim.leaveMatchingOutput = job.leaveMatchingOutput;
    trim.report = job.report;
    Error e = trimObjectFile(input, job.output, job.threads, result, trim);
    if (result == ObjectResult::NotCoff) {
        outcome.result = FileResult::NotAnObject;
        outcome.size = input.size;
        outcome.head.resize(static_cast<size_t>(std::min<uint64_t>(input.size, 8)));
        if (Error h = readInputAt(input, outcome.head.data(), outcome.head.size(), 0))
            return h;
        return e;
    }
    outcome.removed = trim.removed;
    outcome.unchanged = trim.unchanged;
    outcome.report = std::move(trim.fullReport);
    tellObjectResult(result, outcome); // NotCoff was told above
    outcome.warnings.insert(outcome.warnings.end(), trim.warnings.begin(), trim.warnings.end());
    return e;
}

Error runInput(const FileJob& job, FileOutcome& outcome) {
    if (!platform::isExistingFile(job.input))
        return Error(ErrorKind::MissingInput, "").inFile(job.input);
    OpenedInput input;
    if (Error e = openInput(job.input, input))
        return e;
    if (input.size == 0) {
        outcome.result = FileResult::EmptyFile;
        return {};
    }
    // An archive is told by its first eight bytes, before the machine type
    // of an object is looked at.
    if (input.size >= ArchiveMagicSize) {
        uint8_t head[ArchiveMagicSize] = {};
        if (Error e = readInputAt(input, head, ArchiveMagicSize, 0))
            return e;
        if (looksLikeArchive(head))
            return runLibrary(job, input, outcome);
    }
    return runObject(job, input, outcome);
}

} // namespace

bool tellObjectResult(ObjectResult result, FileOutcome& outcome) {
    switch (result) {
    case ObjectResult::Trimmed:
        outcome.result = FileResult::Trimmed;
        return true;
    case ObjectResult::NoCode:
        outcome.result = FileResult::NoCode;
        return true;
    case ObjectResult::NoModuleSymbols:
        outcome.result = FileResult::NoModuleSymbols;
        outcome.warnings.emplace_back("Module symbols not found");
        return true;
    case ObjectResult::NotCoff:
        break;
    }
    return false;
}

FileOutcome runFile(const FileJob& job) {
    FileOutcome outcome;
    try {
        // A fault no step named a file for is the input's (a write's names
        // the output where it fails).
        outcome.error = std::move(runInput(job, outcome).inFile(job.input));
    } catch (const std::bad_alloc&) {
        outcome.error = Error(ErrorKind::OutOfMemory, "Out of memory");
    } catch (const std::exception& e) {
        // A fault of the program: nothing was written.
        outcome.error = Error(ErrorKind::Internal, e.what());
    }
    return outcome;
}

} // namespace obsnip
