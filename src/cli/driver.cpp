#include "cli/driver.h"

#include "error/format.h"
#include "platform/platform.h"
#include "run/run.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace obsnip {

namespace {

// Console text: formatted here, written by the platform, which ends lines
// as its consoles expect.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    platform::writeOut(formatTextList(fmt, args));
    va_end(args);
}

void printHelp() {
    say("\n"
        "Removes a unit's module initialization and finalization code (from the lowest\n"
        "\"initialization\" or \"Finalization\" symbol of a code section to its end) from a\n"
        "32-bit COFF object, so that it links with other toolchains.\n"
        "\n"
        "  obsnip <input obj>               rewrite the object in place\n"
        "  obsnip <input obj> <output obj>  write the result to the second path, which\n"
        "                                   is always overwritten; the input stays as it is\n"
        "  obsnip <library> [output]        the same for a .lib or .a archive: every i386\n"
        "                                   object member trimmed, the others copied, the\n"
        "                                   symbol index rebuilt\n"
        "  obsnip -h | --help               this text\n"
        "  obsnip --version                 the version line\n"
        "\n"
        "Exit codes: 0 processed (also an empty file or one that is not an i386 object:\n"
        "nothing written), 1 no argument, 2 the input does not exist, 3 the input is\n"
        "malformed, 4 a file could not be read or written, 6 the output would be larger\n"
        "than 4 GiB - 1 bytes.\n");
}

// The message for a job that failed, and its exit code.
int reportError(const Error& e) {
    const char* file = e.file().c_str();
    const char* text = e.text().c_str();
    const std::string member = e.member().empty() ? "" : e.member() + ": ";
    switch (e.kind()) {
    case ErrorKind::MissingInput:
        say("\nError: %s not exists!\n", file);
        return ExitNoInput;
    case ErrorKind::ReadFailure:
        say("\nError: Cannot read %s: %s!\n", file, text);
        return ExitIoFailure;
    case ErrorKind::WriteFailure:
        say("\nError: Cannot write %s: %s!\n", file, text);
        return ExitIoFailure;
    case ErrorKind::MalformedObject:
        say("\nError: Malformed COFF file: %s%s!\n", member.c_str(), text);
        return ExitMalformed;
    case ErrorKind::MalformedArchive:
        say("\nError: Malformed archive: %s%s!\n", member.c_str(), text);
        return ExitMalformed;
    case ErrorKind::OutputTooLarge:
        say("\nError: Output of %s too large: %s%s!\n", file, member.c_str(), text);
        return ExitTooLarge;
    case ErrorKind::OutOfMemory:
        say("\nError: Out of memory!\n");
        return ExitIoFailure;
    case ErrorKind::Internal:
        break;
    }
    say("\nError: %s!\n", text);
    return ExitIoFailure;
}

} // namespace

constexpr const char* VersionLine = "OBSNIP 1.0 Remove Modules from COFF obj file for Corvane\n";

void printBanner() {
    say("%s", VersionLine);
    say("Removes module initialization and finalization code from 32-bit COFF objects.\n");
    say("Usage: obsnip <input obj> [output obj]\n");
}

int runObsnip(int argc, const char* const* argv) {
    // The options, each only as the one argument; anything else is a path
    // (a file named "--help" is "./--help").
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        say("%s", VersionLine);
        return ExitOk;
    }
    printBanner();
    if (argc < 2)
        return ExitNoArgument;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        printHelp();
        return ExitOk;
    }
    if (argc > 3)
        say("\nWarning: arguments after the second are ignored!\n");
    platform::installInterruptCleanup();
    const FileOutcome outcome =
        runFile({.input = argv[1], .output = argc == 3 ? argv[2] : argv[1]});
    for (const std::string& warning : outcome.warnings)
        say("\nWarning: %s!\n", warning.c_str());
    if (outcome.error)
        return reportError(outcome.error);
    switch (outcome.result) {
    case FileResult::EmptyFile:
        say("\nError: Invalid file size!\n");
        return ExitOk;
    case FileResult::NotAnObject:
        say("\nError: Invalid COFF format!\n");
        return ExitOk;
    case FileResult::Archive: {
        const ArchiveCounts& c = outcome.archive;
        // Counts as text: mingw-w64's printf checks know no %zu.
        say("\nArchive of %s members: %s trimmed, %s without module code, %s carried over "
            "unchanged.\n",
            std::to_string(c.members).c_str(), std::to_string(c.trimmed).c_str(),
            std::to_string(c.noModuleCode).c_str(), std::to_string(c.carried).c_str());
        break;
    }
    case FileResult::Trimmed:
    case FileResult::NoCode:
    case FileResult::NoModuleSymbols:
        break;
    }
    say("\nProcess OK...!\n");
    return ExitOk;
}

} // namespace obsnip
