#include "cli/driver.h"

#include "cli/errors.h"
#include "cli/many.h"
#include "cli/options.h"
#include "cli/response_file.h"
#include "cli/version.h"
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
    // What is handed over is finished text: a percent sign that came in with a path or a message
    // is not read as a directive a second time.
    platform::writeOut(formatTextList(fmt, args));
    va_end(args);
}

void printHelp() {
    say("\n"
        "Removes a unit's module initialization and finalization code (from the lowest\n"
        "\"initialization\" or \"Finalization\" symbol of a code section to its end) from a\n"
        "32-bit COFF object, so that it links with other toolchains.\n"
        "\n"
        "Many files (objects and libraries), one line each:\n"
        "  obsnip -i [options] FILE...       trim each FILE in place; a file that would\n"
        "                                    not change is left untouched\n"
        "  obsnip -d DIR [options] FILE...   write each result to DIR under the input's\n"
        "                                    file name; the inputs stay as they are\n"
        "  obsnip -o OUT [options] FILE      write the one FILE's result to OUT; an OUT\n"
        "                                    that already holds it is left untouched\n"
        "  obsnip -n [options] FILE...       analyse and report only, write nothing\n"
        "Options, anywhere before --:\n"
        "  -i, --in-place                    trim in place\n"
        "  -d DIR, --output-dir=DIR          write the results to DIR\n"
        "  -o FILE, --output=FILE            write the one input's result to FILE\n"
        "  -n, --dry-run                     write nothing\n"
        "  -v, --verbose                     report each section cut, relocation dropped\n"
        "                                    and symbol removed, and why\n"
        "  --report=json                     the report as one JSON object per file\n"
        "  -j N, --jobs=N                    work N files at once (default: every CPU)\n"
        "  --                                the options end; the paths follow\n"
        "  @FILE                             the arguments written in FILE\n"
        "  -h, --help                        this text\n"
        "  --version                         the version line\n"
        "\n"
        "One file, the classic form (no option):\n"
        "  obsnip <input obj>               rewrite the object in place\n"
        "  obsnip <input obj> <output obj>  write the result to the second path, which\n"
        "                                   is always overwritten; the input stays as it is\n"
        "  obsnip <library> [output]        the same for a .lib or .a archive: every i386\n"
        "                                   object member trimmed, the others copied, the\n"
        "                                   symbol index rebuilt\n"
        "\n"
        "Exit codes, one file: 0 processed (also an empty file or one that is not an\n"
        "i386 object: nothing written), 1 no argument, 2 the input does not exist,\n"
        "3 the input is malformed, 4 a file could not be read or written (also an input\n"
        "that is no regular file), 6 the output would be larger than\n"
        "4 GiB - 1 bytes.\n"
        "Many files: 0 when every file succeeded, else the code of the first that failed:\n"
        "1 a refused command line, 2, 3, 4 and 6 as above, 5 empty, not COFF or not i386.\n");
}

// The message for a job that failed, and its exit code.
int reportError(const Error& e) {
    platform::writeOut("\nError: " + errorWords(e, MessageForm::Classic) + "!\n");
    return exitCodeFor(e.kind());
}

} // namespace

constexpr const char* VersionLine =
    "OBSNIP " OBSNIP_VERSION " Remove Modules from COFF obj file for Corvane\n";

// The one-file form prints this before it looks at its paths, and help prints it above its own
// text. The version and many-file forms leave it out.
void printBanner() {
    say("%s", VersionLine);
    say("Removes module initialization and finalization code from 32-bit COFF objects.\n");
    say("Usage: obsnip <input obj> [output obj]\n");
}

// The first argument is taken as the program's name. The return value is the process's exit code,
// one of ExitCode.
int runObsnip(int argc, const char* const* argv) {
    // Response files first (in the many-file forms only), then the options.
    const ExpandedArguments expanded =
        expandResponseFiles(std::vector<std::string>(argv, argv + argc));
    // A response file that cannot be expanded ends the run before any option is looked at, with
    // the code of a refused command line, 1.
    if (expanded.failure) {
        platform::writeErr("obsnip: " + expanded.failure->file + ": " + expanded.failure->message +
                           "\n");
        return ExitNoArgument;
    }
    const std::vector<std::string>& args = expanded.args;
    // Skips the program's name. An empty list is passed on whole, because subspan(1) of an empty
    // span is undefined.
    const ParsedOptions parsed =
        parseOptions(std::span<const std::string>(args).subspan(args.empty() ? 0 : 1));
    if (parsed.error) {
        platform::writeErr("obsnip: " + *parsed.error + "\n" + UsageText);
        return ExitNoArgument;
    }
    const Options& options = parsed.options;
    // Single alone leaves the switch and goes on below; the other forms return from their case.
    switch (options.form) {
    case Options::Form::Version:
        say("%s", VersionLine);
        return ExitOk;
    case Options::Form::Help:
        printBanner();
        printHelp();
        return ExitOk;
    case Options::Form::Many:
        return runMany(options);
    case Options::Form::Single:
        break;
    }

    // The one-file form: the classic form, with its banner and messages.
    const std::vector<std::string>& paths = options.paths;
    // Comes before the test for paths, so a call without any still shows the usage line and then
    // returns 1.
    printBanner();
    if (paths.empty())
        return ExitNoArgument;
    if (paths.size() > 2)
        say("\nWarning: arguments after the second are ignored!\n");
    // Has to come before runFile, so that the cleanup is in place by the time the job writes. The
    // forms that returned above without writing do not need it.
    platform::installInterruptCleanup();
    // In place (one path, or three and more), a file the run would not
    // change is left as it is.
    const bool inPlace = paths.size() != 2;
    // With a.obj alone the output is a.obj and inPlace is true; with a.obj b.obj the output is
    // b.obj and inPlace is false.
    const FileOutcome outcome =
        runFile({.input = paths[0], .output = inPlace ? paths[0] : paths[1], .inPlace = inPlace});
    // Warnings are printed ahead of the result, also when the job failed, and do not change the
    // exit code.
    for (const std::string& warning : outcome.warnings)
        say("\nWarning: %s!\n", warning.c_str());
    if (outcome.error)
        return reportError(outcome.error);
    // An empty file and one that is no i386 object are worded as errors but return 0, and they
    // return here so that the success line is not printed after them. The many-file forms count
    // both as failures, with code 5.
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
    // These three end alike: the user sees the same closing line whether or not code was cut.
    case FileResult::Trimmed:
    case FileResult::NoCode:
    case FileResult::NoModuleSymbols:
        break;
    }
    say("\nProcess OK...!\n");
    return ExitOk;
}

} // namespace obsnip
