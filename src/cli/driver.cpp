#include "cli/driver.h"

#include "prune/prune.h"
#include "write/write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace obsnip {

namespace {

// The input must be an existing entry that is not a directory.
bool inputExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Why a read failed: the system's reason, or a file shorter than its size.
struct ReadFailure {
    int error = 0; // errno, or 0 when the file ended early
    std::string text() const {
        return error ? std::strerror(error) : "the file ended before its size was read";
    }
};

bool readFully(int fd, uint8_t* into, size_t size, off_t at, ReadFailure& failure) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, into + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure.error = n < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Load { Loaded, NotCoff, TooLarge, Failed };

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

// Reads the input into state.inputImage: the headers first, then all but
// the raw data of the sections, which stays in the file (rawDataInFile) for
// the writer to copy unread; `whole` reads everything. A wrong machine type
// is found from the first two bytes, before a large non-object file is read.
Load loadInput(int fd, uint64_t size, RunState& state, bool whole, ReadFailure& failure) {
    uint8_t machine[2] = {};
    if (!readFully(fd, machine, size < 2 ? 1 : 2, 0, failure))
        return Load::Failed;
    if (size < 2 || load16(machine) != MachineI386)
        return Load::NotCoff;
    if (size > UINT32_MAX)
        return Load::TooLarge;
    state.inputImage = ByteBuffer::uninitialised(size);
    state.inputFile = fd;
    state.rawDataInFile = false;
    state.rawDataLoaded.clear();
    uint8_t* image = state.inputImage.data();
    const size_t fileHeader = std::min<uint64_t>(size, CoffFileHeader::Size);
    if (whole || fileHeader < CoffFileHeader::Size)
        return readFully(fd, image, size, 0, failure) ? Load::Loaded : Load::Failed;
    if (!readFully(fd, image, fileHeader, 0, failure))
        return Load::Failed;
    const CoffFileHeader h(image);
    const uint64_t sectionTable = CoffFileHeader::Size + uint64_t{h.SizeOfOptionalHeader()};
    const uint64_t headersEnd =
        sectionTable + uint64_t{h.NumberOfSections()} * CoffSectionHeader::Size;
    if (headersEnd > size)
        return readFully(fd, image, size, 0, failure) ? Load::Loaded : Load::Failed;
    if (!readFully(fd, image + fileHeader, headersEnd - fileHeader, fileHeader, failure))
        return Load::Failed;
    state.sectionTable = static_cast<uint32_t>(sectionTable);
    state.numberOfSections = h.NumberOfSections();
    uint64_t at = headersEnd;
    for (auto [start, end] : rawDataRanges(state, size)) {
        if (start > at && !readFully(fd, image + at, start - at, static_cast<off_t>(at), failure))
            return Load::Failed;
        at = std::max(at, end);
    }
    if (size > at && !readFully(fd, image + at, size - at, static_cast<off_t>(at), failure))
        return Load::Failed;
    state.rawDataInFile = true;
    return Load::Loaded;
}

void printHelp() {
    std::printf(
        "\n"
        "Removes a unit's module initialization and finalization code (from the lowest\n"
        "\"initialization\" or \"Finalization\" symbol of a code section to its end) from a\n"
        "32-bit COFF object, so that it links with other toolchains.\n"
        "\n"
        "  obsnip <input obj>               rewrite the object in place\n"
        "  obsnip <input obj> <output obj>  write the result to the second path, which\n"
        "                                   is always overwritten; the input stays as it is\n"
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
    std::printf("%s", VersionLine);
    std::printf("Removes module initialization and finalization code from 32-bit COFF objects.\n");
    std::printf("Usage: obsnip <input obj> [output obj]\n");
}

std::optional<std::string> analyseImage(RunState& state) {
    if (auto error = validateImage(state))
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
        std::printf("%s", VersionLine);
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
        std::printf("\nWarning: arguments after the second are ignored!\n");
    const char* input = argv[1];
    if (!inputExists(input)) {
        std::printf("\nError: %s not exists!\n", input);
        return ExitNoInput;
    }
    const std::string outputPath = argc == 3 ? argv[2] : input;
    installSignalCleanup();

    try {
        FileDescriptor fd(open(input, O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            std::printf("\nError: Cannot read %s: %s!\n", input, std::strerror(errno));
            return ExitIoFailure;
        }
        if (st.st_size <= 0) {
            std::printf("\nError: Invalid file size!\n");
            return ExitOk;
        }
        const auto size = static_cast<uint64_t>(st.st_size);
        RunState state;
        ReadFailure readFailure;
        auto load = [&](bool whole) {
            switch (loadInput(fd.get(), size, state, whole, readFailure)) {
            case Load::Loaded:
                return std::optional<int>();
            case Load::NotCoff:
                std::printf("\nError: Invalid COFF format!\n");
                return std::optional<int>(ExitOk);
            case Load::TooLarge:
                std::printf("\nError: Malformed COFF file: the file is larger than 4 GiB - 1 "
                            "bytes, which COFF cannot address!\n");
                return std::optional<int>(ExitMalformed);
            case Load::Failed:
                break;
            }
            std::printf("\nError: Cannot read %s: %s!\n", input, readFailure.text().c_str());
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
            std::printf("\nError: Malformed COFF file: %s!\n", malformed->c_str());
            return ExitMalformed;
        }
        if (state.moduleSymbolsMissing)
            std::printf("\nWarning: Module symbols not found!\n");
        std::fflush(stdout);
        if (const int error = writeOutput(state, outputPath)) {
            if (error == InputEnded)
                std::printf("\nError: Cannot read %s: %s!\n", input, ReadFailure{}.text().c_str());
            else
                std::printf("\nError: Cannot write %s: %s!\n", outputPath.c_str(),
                            std::strerror(error));
            return ExitIoFailure;
        }
    } catch (const InputReadError& e) {
        std::printf("\nError: Cannot read %s: %s!\n", input, e.what());
        return ExitIoFailure;
    } catch (const std::bad_alloc&) {
        std::printf("\nError: Out of memory!\n");
        return ExitIoFailure;
    } catch (const std::exception& e) {
        // No known input gets here; nothing was written if one does.
        std::printf("\nError: %s!\n", e.what());
        return ExitIoFailure;
    }
    std::printf("\nProcess OK...!\n");
    return ExitOk;
}

} // namespace obsnip
