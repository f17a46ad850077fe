#include "cli/driver.h"

#include "archive/archive.h"
#include "parallel/parallel.h"
#include "parallel/workspace.h"
#include "prune/prune.h"
#include "write/write.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace obsnip {

namespace {

// Console text: formatted here, written by the platform, which ends lines
// as its consoles expect.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    platform::writeOut(text);
}

enum class Load { Loaded, NotCoff, TooLarge, Failed };

// One byte read from the system's cache of the file: about 0.15 ns.
constexpr ItemCost ReadByteCost{0.15};

// Reads `bytes` at `at` of the file into `into`; a large range in parts on
// several cores, into memory that is already brought in.
platform::SystemError readRange(platform::NativeFile file, uint8_t* into, uint64_t bytes,
                                uint64_t at, unsigned threads) {
    const unsigned workers = workersFor(threads, static_cast<size_t>(bytes), ReadByteCost);
    if (workers <= 1)
        return platform::readAt(file, into, static_cast<size_t>(bytes), at);
    std::vector<platform::SystemError> failures(chunkCount(workers), 0);
    forChunks(workers, static_cast<size_t>(bytes), [&](unsigned k, size_t from, size_t to) {
        failures[k] = platform::readAt(file, into + from, to - from, at + from);
    });
    for (const platform::SystemError failure : failures)
        if (failure)
            return failure;
    return 0;
}

// The raw data of the sections, as the headers give it, for the ranges that
// need not be read: clamped to the file, after the headers, sorted.
std::vector<std::pair<uint64_t, uint64_t>> rawDataRanges(const CoffImage& image, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const uint64_t headersEnd =
        uint64_t{image.sectionTable} + uint64_t{image.numberOfSections} * CoffSectionHeader::Size;
    for (uint32_t s = 0; s < image.numberOfSections; ++s) {
        const CoffSectionHeader h = image.section(s);
        const uint64_t start = h.PointerToRawData(), end = start + h.SizeOfRawData();
        if (start >= headersEnd && end <= size && start < end)
            ranges.emplace_back(start, end);
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Below this the string table is read like the rest: mapping it costs more
// than copying it.
constexpr uint64_t MappedStringsAtLeast = uint64_t{1} << 20;

// The whole pages of the string table the headers give, [start, end),
// clamped to the file and after the headers; empty when there are too few.
std::pair<uint64_t, uint64_t> stringTablePages(platform::NativeFile file, uint8_t* image,
                                               uint64_t headersEnd, uint64_t size) {
    const CoffFileHeader h(image);
    const uint64_t start =
        uint64_t{h.PointerToSymbolTable()} + uint64_t{h.NumberOfSymbols()} * CoffSymbol::Size;
    uint8_t field[StringTableSizeField];
    if (h.PointerToSymbolTable() == 0 || start < headersEnd || size - start < sizeof field ||
        start > size || platform::readAt(file, field, sizeof field, start) != 0)
        return {};
    const uint64_t page = platform::pageSize();
    const uint64_t end = std::min<uint64_t>(size, start + load32(field));
    const uint64_t first = (start + page - 1) / page * page, last = end / page * page;
    if (last < first || last - first < MappedStringsAtLeast)
        return {};
    return {first, last};
}

// Reads the input into state.inputImage: the headers first, then all but
// the raw data of the sections, which stays in the file (rawDataInFile) for
// the writer to copy unread; `whole` reads everything. A wrong machine type
// is found from the first two bytes, before a large non-object file is read.
//
// Unless `whole`, the whole pages of a large string table are not read
// either but mapped from the system's cache of the file, where they are
// already (no fresh memory is zeroed and filled for them, and the writer
// sends them from there), when the file can be held off writers first, so
// its bytes cannot change while the run uses them: `held` tells. Everything
// else read lands in memory that is brought in in one step, in huge pages.
Load loadInput(platform::NativeFile file, uint64_t size, RunState& state, bool whole, bool& held,
               platform::SystemError& failure) {
    auto readFully = [&](uint8_t* into, uint64_t bytes, uint64_t at) {
        if (bytes >= MappedStringsAtLeast) // a few pages fault in as cheaply
            bringIn(into, static_cast<size_t>(bytes), state.threads, false);
        failure = readRange(file, into, bytes, at, state.threads);
        return failure == 0;
    };
    uint8_t machine[2] = {};
    if (!readFully(machine, size < 2 ? 1 : 2, 0))
        return Load::Failed;
    if (size < 2 || load16(machine) != MachineI386)
        return Load::NotCoff;
    if (size > UINT32_MAX)
        return Load::TooLarge;
    state.inputImage = ByteBuffer::uninitialised(size);
    state.inputFile = file;
    state.rawDataInFile = false;
    uint8_t* image = state.inputImage.data();
    const size_t fileHeader = std::min<uint64_t>(size, CoffFileHeader::Size);
    if (whole || fileHeader < CoffFileHeader::Size)
        return readFully(image, size, 0) ? Load::Loaded : Load::Failed;
    if (!readFully(image, fileHeader, 0))
        return Load::Failed;
    const CoffFileHeader h(image);
    const uint64_t sectionTable = CoffFileHeader::Size + uint64_t{h.SizeOfOptionalHeader()};
    const uint64_t headersEnd =
        sectionTable + uint64_t{h.NumberOfSections()} * CoffSectionHeader::Size;
    if (headersEnd > size)
        return readFully(image, size, 0) ? Load::Loaded : Load::Failed;
    if (!readFully(image + fileHeader, headersEnd - fileHeader, fileHeader))
        return Load::Failed;
    state.sectionTable = static_cast<uint32_t>(sectionTable);
    state.numberOfSections = h.NumberOfSections();
    auto unread = rawDataRanges(state, size);
    if (const auto [first, last] = stringTablePages(file, image, headersEnd, size); last > first) {
        held = held || platform::holdOffWriters(file);
        if (held && platform::mapFileInto(file, first, image + first, last - first)) {
            // Not brought in here: the string scan reads every byte of it
            // on all cores, and each of its page faults maps many pages.
            unread.emplace_back(first, last);
            std::sort(unread.begin(), unread.end());
        }
    }
    uint64_t at = headersEnd;
    for (auto [start, end] : unread) {
        if (start > at && !readFully(image + at, start - at, at))
            return Load::Failed;
        at = std::max(at, end);
    }
    if (size > at && !readFully(image + at, size - at, at))
        return Load::Failed;
    state.rawDataInFile = true;
    return Load::Loaded;
}

// A library: read whole, every member handled in memory, the new archive
// put over the output path as one file, as an object is.
int runArchive(platform::InputFile& file, uint64_t size, const char* input,
               const std::string& outputPath) {
    if (size > UINT32_MAX) {
        say("\nError: Malformed archive: the archive is larger than 4 GiB - 1 bytes, which its "
            "index cannot address!\n");
        return ExitMalformed;
    }
    // A large library held off writers is read where it lies: its whole
    // pages are mapped from the system's cache of the file, where they are
    // already, and only the last part page is read. Fresh memory would be
    // zeroed and then filled with a copy, which costs as much as trimming a
    // few hundred members. The file is held until the output is complete.
    ByteBuffer bytes = ByteBuffer::uninitialised(static_cast<size_t>(size));
    const uint64_t page = platform::pageSize();
    const uint64_t wholePages = size / page * page;
    bool held = false, mapped = false;
    if (wholePages >= MappedStringsAtLeast &&
        reinterpret_cast<uintptr_t>(bytes.data()) % page == 0) {
        held = platform::holdOffWriters(file.native());
        mapped = held && platform::mapFileInto(file.native(), 0, bytes.data(),
                                               static_cast<size_t>(wholePages));
        if (mapped)
            bringIn(bytes.data(), static_cast<size_t>(wholePages), 0, true);
    }
    const uint64_t readFrom = mapped ? wholePages : 0;
    if (!mapped) // in one step, not a fault a page
        bringIn(bytes.data(), bytes.size(), 0, false);
    if (const platform::SystemError failure =
            size > readFrom ? platform::readAt(file.native(), bytes.data() + readFrom,
                                               static_cast<size_t>(size - readFrom), readFrom)
                            : 0) {
        say("\nError: Cannot read %s: %s!\n", input, platform::errorText(failure).c_str());
        return ExitIoFailure;
    }
    if (!held)
        file.close();
    ArchiveOutput output;
    if (auto error = processArchive(bytes.span(), 0, output)) {
        say("\nError: %s!\n", error->c_str());
        return ExitMalformed;
    }
    platform::flushOut();
    if (const platform::SystemError error = platform::replaceFile(
            outputPath,
            [&](platform::NativeFile to) {
                // Its whole size first, as for an object: ext4 would
                // otherwise write a file whose blocks it has not allocated
                // yet back when it is renamed over another one.
                if (const platform::SystemError e = platform::reserveFileSpace(to, output.size))
                    return e;
                std::vector<platform::OutputBytes> blocks = output.blocks;
                const platform::SystemError e = platform::writeBlocks(to, blocks);
                // The hold standing now means no byte of the input
                // changed while the run used it.
                return e == 0 && held && !platform::writersStillHeldOff(file.native())
                           ? platform::InputChanged
                           : e;
            },
            [&] { file.close(); })) {
        if (error == platform::InputChanged)
            say("\nError: Cannot read %s: %s!\n", input, platform::errorText(error).c_str());
        else
            say("\nError: Cannot write %s: %s!\n", outputPath.c_str(),
                platform::errorText(error).c_str());
        return ExitIoFailure;
    }
    const ArchiveCounts& c = output.counts;
    // Counts as text: mingw-w64's printf checks know no %zu.
    say("\nArchive of %s members: %s trimmed, %s without module code, %s carried over "
        "unchanged.\n",
        std::to_string(c.members).c_str(), std::to_string(c.trimmed).c_str(),
        std::to_string(c.noModuleCode).c_str(), std::to_string(c.carried).c_str());
    say("\nProcess OK...!\n");
    return ExitOk;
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
        "malformed, 4 a file could not be read or written.\n");
}

} // namespace

constexpr const char* VersionLine = "OBSNIP 1.0 Remove Modules from COFF obj file for Corvane\n";

void printBanner() {
    say("%s", VersionLine);
    say("Removes module initialization and finalization code from 32-bit COFF objects.\n");
    say("Usage: obsnip <input obj> [output obj]\n");
}

std::optional<std::string> analyseImage(RunState& state) {
    if (auto error = validateImage(state, state.threads))
        return error;
    deriveRunState(state);
    buildCatalogue(state.catalogue, state, state.threads);
    pruneDuplicateSymbols(state);
    return cutModuleCode(state);
}

std::optional<std::string> processImage(RunState& state, ByteBuffer& output) {
    if (auto error = analyseImage(state))
        return error;
    output = flattenOutput(state, gatherOutput(state));
    return std::nullopt;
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
    const char* input = argv[1];
    if (!platform::isExistingFile(input)) {
        say("\nError: %s not exists!\n", input);
        return ExitNoInput;
    }
    const std::string outputPath = argc == 3 ? argv[2] : input;
    platform::installInterruptCleanup();

    try {
        platform::InputFile file;
        uint64_t size = 0;
        platform::SystemError failure = file.open(input);
        if (!failure)
            failure = file.size(size);
        if (failure) {
            say("\nError: Cannot read %s: %s!\n", input, platform::errorText(failure).c_str());
            return ExitIoFailure;
        }
        if (size == 0) {
            say("\nError: Invalid file size!\n");
            return ExitOk;
        }
        // An archive is told by its first eight bytes, before the machine
        // type of an object is looked at.
        uint8_t head[ArchiveMagicSize] = {};
        if (size >= ArchiveMagicSize) {
            if ((failure = platform::readAt(file.native(), head, ArchiveMagicSize, 0))) {
                say("\nError: Cannot read %s: %s!\n", input, platform::errorText(failure).c_str());
                return ExitIoFailure;
            }
            if (looksLikeArchive(head))
                return runArchive(file, size, input, outputPath);
        }
        // Held off writers, the file lends the run its string table (see
        // loadInput); it is held until the output is complete.
        bool held = false;
        RunState state;
        auto load = [&](bool whole) {
            switch (loadInput(file.native(), size, state, whole, held, failure)) {
            case Load::Loaded:
                return std::optional<int>();
            case Load::NotCoff:
                say("\nError: Invalid COFF format!\n");
                return std::optional<int>(ExitOk);
            case Load::TooLarge:
                say("\nError: Malformed COFF file: the file is larger than 4 GiB - 1 "
                    "bytes, which COFF cannot address!\n");
                return std::optional<int>(ExitMalformed);
            case Load::Failed:
                break;
            }
            say("\nError: Cannot read %s: %s!\n", input, platform::errorText(failure).c_str());
            return std::optional<int>(ExitIoFailure);
        };
        if (auto exit = load(false))
            return *exit;
        auto malformed = analyseImage(state);
        if (malformed && state.rawDataInFile) {
            // What a malformed object is told is worked out on all its bytes,
            // as every other reader of it sees them.
            if (auto exit = load(true))
                return *exit;
            malformed = analyseImage(state);
        }
        if (malformed) {
            say("\nError: Malformed COFF file: %s!\n", malformed->c_str());
            return ExitMalformed;
        }
        if (state.moduleSymbolsMissing)
            say("\nWarning: Module symbols not found!\n");
        platform::flushOut();
        const platform::SystemError error = platform::replaceFile(
            outputPath,
            [&](platform::NativeFile out) {
                const platform::SystemError e = layOutAndWrite(out, state);
                // The hold standing now means no byte of the input changed
                // while the run used it: writers waited the whole time.
                return e == 0 && held && !platform::writersStillHeldOff(file.native())
                           ? platform::InputChanged
                           : e;
            },
            [&] {
                file.close();
                state.inputFile = platform::NoFile;
            });
        if (error) {
            if (error == platform::EndOfFile || error == platform::InputChanged)
                say("\nError: Cannot read %s: %s!\n", input, platform::errorText(error).c_str());
            else
                say("\nError: Cannot write %s: %s!\n", outputPath.c_str(),
                    platform::errorText(error).c_str());
            return ExitIoFailure;
        }
    } catch (const InputReadError& e) {
        say("\nError: Cannot read %s: %s!\n", input, e.what());
        return ExitIoFailure;
    } catch (const std::bad_alloc&) {
        say("\nError: Out of memory!\n");
        return ExitIoFailure;
    } catch (const std::exception& e) {
        // No known input gets here; nothing was written if one does.
        say("\nError: %s!\n", e.what());
        return ExitIoFailure;
    }
    say("\nProcess OK...!\n");
    return ExitOk;
}

} // namespace obsnip
