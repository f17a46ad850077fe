#include "cli/many.h"

#include "cli/driver.h"
#include "error/format.h"
#include "parallel/parallel.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace obsnip {

namespace {

// Serves describeNotI386, whose message shows the number beside the name, so an unlisted machine
// can still be told from "unknown".
const char* machineName(uint16_t machine) {
    switch (machine) {
    case 0x014C:
        return "i386";
    case 0x0166:
        return "MIPS R4000";
    case 0x01C0:
        return "ARM";
    case 0x01C2:
        return "Thumb";
    case 0x01C4:
        return "ARMv7 Thumb-2";
    case 0x01F0:
        return "PowerPC";
    case 0x0200:
        return "IA-64";
    case 0x0EBC:
        return "EFI byte code";
    case 0x5032:
        return "RISC-V 32";
    case 0x5064:
        return "RISC-V 64";
    case 0x6232:
        return "LoongArch 32";
    case 0x6264:
        return "LoongArch 64";
    case 0x8664:
        return "x86-64";
    case 0xA641:
        return "ARM64EC";
    case 0xA64E:
        return "ARM64X";
    case 0xAA64:
        return "ARM64";
    default:
        return "unknown";
    }
}

// Upper-case digits without padding: 0 gives 0x0 and 255 gives 0xFF. The longest result,
// 0xFFFFFFFF, needs 11 bytes with its NUL, so 16 are enough.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Picks the noun by the number: 1 gives "1 byte", while 0 and 2 give "0 bytes" and "2 bytes".
std::string count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Shared by the lines for objects, archives and members, for example "16 bytes, 2 relocations, 1
// symbol removed".
std::string removedText(const RemovalCounts& c) {
    return count(c.codeBytes, "byte", "bytes") + ", " +
           count(c.relocations, "relocation", "relocations") + ", " +
           count(c.symbols, "symbol", "symbols") + " removed";
}

// Types other than these three show as "?", in the text report and in JSON alike.
const char* relocationType(uint16_t type) {
    switch (type) {
    case RelI386Dir32:
        return "DIR32";
    case RelI386Dir32Nb:
        return "DIR32NB";
    case RelI386Rel32:
        return "REL32";
    default:
        return "?";
    }
}

// For the text report, where a missing name would leave a gap in the line. The JSON report writes
// an empty name as an empty string.
std::string shown(const std::string& name) {
    return name.empty() ? "(empty name)" : name;
}

// The status of the one line: "trimmed (...)", "no module symbols",
// "nothing to do"; with `words`, the status alone.
std::string status(const FileOutcome& o, bool words) {
    // An archive's word comes from its member counts: one trimmed member is enough for "trimmed",
    // else one without module code gives "no module symbols". With 2 of 5 members trimmed the line
    // reads "trimmed (2 of 5 members; ...)".
    if (o.result == FileResult::Archive) {
        const ArchiveCounts& c = o.archive;
        if (words)
            return c.trimmed ? "trimmed" : c.noModuleCode ? "no module symbols" : "nothing to do";
        if (c.trimmed)
            return "trimmed (" + std::to_string(c.trimmed) + " of " +
                   count(c.members, "member", "members") + "; " + removedText(c.removed) + ")";
        return std::string(c.noModuleCode ? "no module symbols" : "nothing to do") + " (" +
               count(c.members, "member", "members") + ")";
    }
    // Empty files and files that are no i386 object do not get this far, because both callers ask
    // failureOf first. What remains for "nothing to do" is NoCode.
    const char* word = o.result == FileResult::Trimmed           ? "trimmed"
                       : o.result == FileResult::NoModuleSymbols ? "no module symbols"
                                                                 : "nothing to do";
    if (words)
        return word;
    if (o.result == FileResult::Trimmed)
        return "trimmed (" + removedText(o.removed) + ")";
    std::string text = word;
    // Symbols can go without any code being cut, so a line may read "nothing to do (3 symbols
    // removed)".
    if (o.removed.symbols)
        text += " (" + count(o.removed.symbols, "symbol", "symbols") + " removed)";
    return text;
}

// What failed, in the many-file forms: a job's error, and also an empty
// file or one that is no i386 object, which the one-file form lets pass.
std::optional<FailureText> failureOf(const FileOutcome& o) {
    // An error is looked at before the result, so a failed job is reported by its error whatever
    // its result field holds.
    if (o.error)
        return describeFailure(o.error);
    if (o.result == FileResult::EmptyFile)
        return FailureText{"Invalid file size: the file is empty", ExitNotI386};
    if (o.result == FileResult::NotAnObject)
        return FailureText{describeNotI386(o.head, o.size), ExitNotI386};
    return std::nullopt;
}

void appendText(std::string& out, const ObjectReport& r, const std::string& indent) {
    for (const ObjectReport::Cut& c : r.cuts)
        out += indent + "section " + std::to_string(c.section) + " (" + shown(c.name) +
               "): cut at " + hex(c.cutStart) + ", " + count(c.bytes, "byte", "bytes") + ", " +
               std::to_string(c.relocationsDropped) + " of " +
               count(c.relocations, "relocation", "relocations") + " dropped\n";
    for (const ObjectReport::Removal& m : r.removals) {
        out += indent + "symbol " + std::to_string(m.record) + " " + shown(m.name) + ": " +
               reasonText(m.why);
        if (m.keeper)
            out += " of symbol " + std::to_string(*m.keeper);
        out += "\n";
    }
    for (const ObjectReport::StillNamed& n : r.stillNamed) {
        out += indent + "symbol " + std::to_string(n.record) + " stays as " + n.name + " (was " +
               shown(n.was) + "), value 0, named by";
        const char* sep = " ";
        for (const ObjectReport::Site& s : n.relocations) {
            out += sep;
            out += std::string("section ") + std::to_string(s.section) + " relocation at " +
                   hex(s.offset);
            sep = ", ";
        }
        for (const uint32_t w : n.weakExternals) {
            out += sep;
            out += std::string("weak external ") + std::to_string(w);
            sep = ", ";
        }
        out += "\n";
    }
    for (const ObjectReport::IntoCut& c : r.intoCut)
        out += indent + "section " + std::to_string(c.site.section) + " relocation at " +
               hex(c.site.offset) + " (" + relocationType(c.type) + " to symbol " +
               std::to_string(c.symbol) + " " + shown(c.symbolName) + "): target " + hex(c.target) +
               " lies in the code cut from section " + std::to_string(c.cutSection) + " at " +
               hex(c.cutStart) + "\n";
    if (r.trailingBytes)
        out += indent + count(r.trailingBytes, "byte", "bytes") + " after the last area dropped\n";
}

// JSON text: a string with its escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test for
        // control characters below. As unsigned char it is 195 and is copied as it is.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch; // bytes above 0x7F as they are: names are mostly ASCII or UTF-8
        }
    }
    return out + "\"";
}

// Gives the keys without braces or an outer comma, so that the caller can place them among the
// others of its own object.
std::string jsonCounts(const RemovalCounts& c) {
    return "\"bytes\":" + std::to_string(c.codeBytes) +
           ",\"relocations\":" + std::to_string(c.relocations) +
           ",\"symbols\":" + std::to_string(c.symbols);
}

std::string jsonReport(const ObjectReport& r) {
    std::string out = "\"sections\":[";
    const char* sep = "";
    for (const ObjectReport::Cut& c : r.cuts) {
        out += sep;
        out += std::string("{\"section\":") + std::to_string(c.section) +
               ",\"name\":" + quoted(c.name) + ",\"cutStart\":" + std::to_string(c.cutStart) +
               ",\"bytes\":" + std::to_string(c.bytes) +
               ",\"relocationsDropped\":" + std::to_string(c.relocationsDropped) +
               ",\"relocations\":" + std::to_string(c.relocations) + "}";
        sep = ",";
    }
    out += "],\"removed\":[";
    sep = "";
    for (const ObjectReport::Removal& m : r.removals) {
        out += sep;
        out += std::string("{\"record\":") + std::to_string(m.record) +
               ",\"name\":" + quoted(m.name) + ",\"reason\":" + quoted(reasonText(m.why));
        if (m.keeper)
            out += ",\"keeper\":" + std::to_string(*m.keeper);
        out += "}";
        sep = ",";
    }
    out += "],\"stillNamed\":[";
    sep = "";
    for (const ObjectReport::StillNamed& n : r.stillNamed) {
        out += sep;
        out += std::string("{\"record\":") + std::to_string(n.record) +
               ",\"name\":" + quoted(n.name) + ",\"was\":" + quoted(n.was) + ",\"relocations\":[";
        const char* inner = "";
        for (const ObjectReport::Site& s : n.relocations) {
            out += inner;
            out += std::string("{\"section\":") + std::to_string(s.section) +
                   ",\"offset\":" + std::to_string(s.offset) + "}";
            inner = ",";
        }
        out += "],\"weakExternals\":[";
        inner = "";
        for (const uint32_t w : n.weakExternals) {
            out += inner;
            out += std::to_string(w);
            inner = ",";
        }
        out += "]}";
        sep = ",";
    }
    out += "],\"intoCut\":[";
    sep = "";
    for (const ObjectReport::IntoCut& c : r.intoCut) {
        out += sep;
        out += std::string("{\"section\":") + std::to_string(c.site.section) +
               ",\"offset\":" + std::to_string(c.site.offset) +
               ",\"type\":" + quoted(relocationType(c.type)) +
               ",\"symbol\":" + std::to_string(c.symbol) +
               ",\"symbolName\":" + quoted(c.symbolName) +
               ",\"target\":" + std::to_string(c.target) +
               ",\"cutSection\":" + std::to_string(c.cutSection) +
               ",\"cutStart\":" + std::to_string(c.cutStart) + "}";
        sep = ",";
    }
    return out + "],\"trailingBytes\":" + std::to_string(r.trailingBytes);
}

// Also used for an argument that matched no file and so never had an outcome. Such a line has no
// counts and no "written" key, so a reader should look at the status first.
std::string jsonFailure(const std::string& path, const FailureText& f) {
    return "{\"file\":" + quoted(path) +
           ",\"status\":\"error\",\"exitCode\":" + std::to_string(f.exitCode) +
           ",\"message\":" + quoted(f.text) + "}\n";
}

std::string jsonLine(const std::string& path, const FileOutcome& o, bool writes) {
    if (const std::optional<FailureText> f = failureOf(o))
        return jsonFailure(path, *f);
    std::string out = "{\"file\":" + quoted(path);
    // "written" is true only when the run may write and the outcome is not marked unchanged; a dry
    // run passes writes as false and so reports false for each file.
    out += ",\"status\":" + quoted(status(o, true)) + "," + jsonCounts(o.removed) +
           ",\"written\":" + (writes && !o.unchanged ? "true" : "false");
    // An archive's details lie in its members' reports, each an object of its own; a single
    // object's report is put straight into the file's object.
    if (o.result == FileResult::Archive) {
        out += ",\"members\":" + std::to_string(o.archive.members) +
               ",\"trimmedMembers\":" + std::to_string(o.archive.trimmed) + ",\"memberReports\":[";
        const char* sep = "";
        for (const MemberReport& m : o.memberReports) {
            out += sep;
            out += "{\"member\":" + quoted(m.name) + "," + jsonCounts(m.report.counts) + "," +
                   jsonReport(m.report) + "}";
            sep = ",";
        }
        out += "]";
    } else if (o.report) {
        out += "," + jsonReport(*o.report);
    }
    return out + "}\n";
}

} // namespace

// The texts leave out the "obsnip: path:" prefix, which describeOutcome adds, or which JSON
// replaces with its "file" key.
FailureText describeFailure(const Error& e) {
    const std::string member = e.member().empty() ? "" : e.member() + ": ";
    switch (e.kind()) {
    case ErrorKind::MissingInput:
        // A directory given as input arrives as MissingInput too, so the path is looked up here to
        // choose the wording; the code is 2 either way.
        return {platform::isDirectory(e.file()) ? "Is a directory" : "No such file or directory",
                ExitNoInput};
    case ErrorKind::ReadFailure:
        return {"Cannot read " + e.file() + ": " + e.text(), ExitIoFailure};
    case ErrorKind::WriteFailure:
        return {"Cannot write " + e.file() + ": " + e.text(), ExitIoFailure};
    case ErrorKind::MalformedObject:
        return {"Malformed COFF file: " + member + e.text(), ExitMalformed};
    case ErrorKind::MalformedArchive:
        return {"Malformed archive: " + member + e.text(), ExitMalformed};
    case ErrorKind::OutputTooLarge:
        return {member + e.text(), ExitTooLarge};
    case ErrorKind::OutOfMemory:
        return {"Out of memory", ExitIoFailure};
    case ErrorKind::Internal:
        break;
    }
    return {e.text(), ExitIoFailure};
}

// The first bytes are tested from the most telling pattern to the least: an ELF signature, then
// MZ, and only then is any pair of bytes read as a machine number.
std::string describeNotI386(std::span<const uint8_t> head, uint64_t size) {
    // Bytes 0 and 1 of head are read below without another check, so a shorter head has to stop
    // here.
    if (size < 2 || head.size() < 2)
        return "Invalid COFF format: the file is " + std::to_string(size) +
               " byte long, too short for a machine type";
    // Must come before the machine number is read: the first two bytes of an ELF file would
    // otherwise be reported as machine 0x457F, and those of an MZ image as 0x5A4D.
    if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return "Invalid COFF format: an ELF file, not a COFF object";
    if (head[0] == 'M' && head[1] == 'Z')
        return "Invalid COFF format: an executable image (MZ), not an object";
    // COFF stores the machine low byte first: the bytes 64 86 give 0x8664, which is x86-64.
    const auto machine = static_cast<uint16_t>(head[0] | head[1] << 8);
    return formatText("Invalid COFF format: machine 0x%04X (%s), not 0x14C (i386)",
                      static_cast<unsigned>(machine), machineName(machine));
}

FileLines describeOutcome(const std::string& path, const FileOutcome& o, const Options& options) {
    FileLines lines;
    const std::optional<FailureText> failure = failureOf(o);
    if (failure)
        lines.err = "obsnip: " + path + ": " + failure->text + "\n";
    else
        for (const std::string& w : o.warnings)
            if (o.result != FileResult::NoModuleSymbols) // the line says so
                lines.err += "obsnip: " + path + ": warning: " + w + "\n";
    if (options.verbose && options.report == ReportFormat::Json) {
        lines.out = jsonLine(path, o, !options.dryRun);
        return lines;
    }
    if (failure)
        return lines;
    lines.out = path + ": " + status(o, false) + "\n";
    if (!options.verbose)
        return lines;
    if (o.report)
        appendText(lines.out, *o.report, "  ");
    for (const MemberReport& m : o.memberReports) {
        lines.out += "  member " + m.name + ": ";
        lines.out += m.report.counts.sectionsCut
                         ? "trimmed (" + removedText(m.report.counts) + ")"
                         : count(m.report.counts.symbols, "symbol", "symbols") + " removed";
        lines.out += "\n";
        appendText(lines.out, m.report, "    ");
    }
    return lines;
}
int runMany(const Options& options) {
    // Each argument's paths: on Windows a pattern is expanded here (one
    // that matches nothing fails in its place, as a missing file does).
    std::vector<std::string> paths;
    std::vector<std::optional<FailureText>> unmatched;
    for (const std::string& argument : options.paths) {
        platform::SystemError failure = 0;
        std::vector<std::string> found = platform::expandWildcards(argument, failure);
        if (failure) {
            paths.push_back(argument);
            unmatched.emplace_back(
                FailureText{platform::errorText(failure),
                            failure == platform::NoMatch ? ExitNoInput : ExitIoFailure});
            continue;
        }
        for (std::string& path : found) {
            paths.push_back(std::move(path));
            unmatched.emplace_back();
        }
    }
    auto refuse = [](int code, const std::string& message) {
        platform::flushOut();
        platform::writeErr("obsnip: " + message + "\n");
        return code;
    };
    std::vector<std::optional<std::string>> outputs(paths.size());
    if (options.outputDir && !options.dryRun) {
        const std::string& dir = *options.outputDir;
        if (!platform::isDirectory(dir))
            return refuse(ExitIoFailure, dir + ": " +
                                             (platform::isExistingFile(dir) ? "Not a directory"
                                                                            : "No such directory"));
        // Two inputs of one name would write one output: refused before
        // any file is touched.
        std::map<std::string_view, size_t> byName;
        for (size_t k = 0; k < paths.size(); ++k) {
            if (unmatched[k])
                continue;
            const std::string_view name = platform::fileNameOf(paths[k]);
            if (name.empty() || name == "." || name == "..")
                return refuse(ExitNoArgument, paths[k] + ": no file name to write in " + dir);
            if (const auto [it, added] = byName.emplace(name, k); !added)
                return refuse(ExitNoArgument, paths[it->second] + " and " + paths[k] +
                                                  " would both be written to " +
                                                  platform::pathIn(dir, name));
            outputs[k] = platform::pathIn(dir, name);
            // DIR holding the input itself (`-d .`) would write over it,
            // and the inputs of -d are left alone.
            const std::optional<platform::FileIdentity> in = platform::identityOf(paths[k]);
            if (in && in == platform::identityOf(*outputs[k]))
                return refuse(ExitNoArgument, paths[k] + " would be written over itself in " + dir +
                                                  " (-i trims in place)");
        }
    } else if (options.inPlace && !options.dryRun) {
        // One file named twice, also spelled two ways (a link, ./x), would
        // be trimmed by two threads at once.
        std::map<std::string_view, size_t> seen;
        std::map<std::pair<uint64_t, uint64_t>, size_t> seenFiles;
        for (size_t k = 0; k < paths.size(); ++k) {
            if (const auto [it, added] = seen.emplace(paths[k], k); !added)
                return refuse(ExitNoArgument, paths[k] + " is given twice");
            if (const std::optional<platform::FileIdentity> file = platform::identityOf(paths[k]))
                if (const auto [it, added] =
                        seenFiles.emplace(std::pair(file->device, file->index), k);
                    !added)
                    return refuse(ExitNoArgument,
                                  paths[it->second] + " and " + paths[k] + " are the same file");
            outputs[k] = paths[k];
        }
    }
    platform::installInterruptCleanup();

    const unsigned cpus = platform::availableCpus();
    const unsigned jobs = std::min<unsigned>(options.jobs == 0 ? cpus : options.jobs, MaxJobs);
    // Files run side by side one thread each; a file alone may use them all.
    const unsigned perFile = paths.size() == 1 ? jobs : 1;
    std::vector<FileOutcome> outcomes(paths.size());
    int exitCode = ExitOk;
    // A file this small costs the system more than the tool (see runInOrder).
    constexpr uint64_t LightBelow = 64 * 1024;
    auto light = [&](size_t k) {
        const std::optional<uint64_t> size = platform::fileSize(paths[k]);
        return size && *size < LightBelow;
    };
    runInOrder(
        paths.size(), jobs,
        [&](size_t k) {
            if (unmatched[k])
                return;
            outcomes[k] = runFile({.input = paths[k],
                                   .output = outputs[k],
                                   .threads = perFile,
                                   .inPlace = options.inPlace,
                                   .report = options.verbose});
        },
        [&](size_t k) {
            if (const std::optional<FailureText>& f = unmatched[k]) {
                if (options.verbose && options.report == ReportFormat::Json)
                    platform::writeOut(jsonFailure(paths[k], *f));
                platform::flushOut();
                platform::writeErr("obsnip: " + paths[k] + ": " + f->text + "\n");
                if (exitCode == ExitOk)
                    exitCode = f->exitCode;
                return;
            }
            const FileLines lines = describeOutcome(paths[k], outcomes[k], options);
            if (!lines.out.empty())
                platform::writeOut(lines.out);
            if (!lines.err.empty()) {
                platform::flushOut();
                platform::writeErr(lines.err);
            }
            if (const std::optional<FailureText> f = failureOf(outcomes[k]);
                f && exitCode == ExitOk)
                exitCode = f->exitCode;
            outcomes[k] = FileOutcome(); // its report is done with
        },
        // In place each output is flushed before it replaces its input:
        // flushes made at once share the file system's commits, so every
        // worker takes small files too.
        options.inPlace ? std::function<bool(size_t)>() : std::function<bool(size_t)>(light));
    platform::flushOut();
    return exitCode;
}

} // namespace obsnip
