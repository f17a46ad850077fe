#include "cli/driver.h"

#include "prune/prune.h"
#include "write/write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

enum class Load { Loaded, Empty, NotCoff, TooLarge, Failed };

// Loads the whole input with one read; a wrong machine type is found from the
// first two bytes, before a large non-object file is read whole.
Load loadInput(const char* path, ByteBuffer& image, ReadFailure& failure) {
    FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        failure.error = errno;
        return Load::Failed;
    }
    if (st.st_size <= 0)
        return Load::Empty;
    const auto size = static_cast<uint64_t>(st.st_size);
    uint8_t machine[2] = {};
    if (!readFully(fd.get(), machine, size < 2 ? 1 : 2, 0, failure))
        return Load::Failed;
    if (size < 2 || load16(machine) != MachineI386)
        return Load::NotCoff;
    if (size > UINT32_MAX)
        return Load::TooLarge;
    image = ByteBuffer::uninitialised(size);
    if (!readFully(fd.get(), image.data(), size, 0, failure))
        return Load::Failed;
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
    buildCatalogue(state);
    pruneDuplicateSymbols(state);
    return cutModuleCode(state);
}

std::optional<std::string> processImage(RunState& state) {
    if (auto error = analyseImage(state))
        return error;
    buildOutputImage(state);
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
        RunState state;
        ReadFailure readFailure;
        switch (loadInput(input, state.inputImage, readFailure)) {
        case Load::Loaded:
            break;
        case Load::Empty:
            std::printf("\nError: Invalid file size!\n");
            return ExitOk;
        case Load::NotCoff:
            std::printf("\nError: Invalid COFF format!\n");
            return ExitOk;
        case Load::TooLarge:
            std::printf("\nError: Malformed COFF file: the file is larger than 4 GiB - 1 bytes, "
                        "which COFF cannot address!\n");
            return ExitMalformed;
        case Load::Failed:
            std::printf("\nError: Cannot read %s: %s!\n", input, readFailure.text().c_str());
            return ExitIoFailure;
        }
        if (auto error = analyseImage(state)) {
            std::printf("\nError: Malformed COFF file: %s!\n", error->c_str());
            return ExitMalformed;
        }
        if (state.moduleSymbolsMissing)
            std::printf("\nWarning: Module symbols not found!\n");
        std::fflush(stdout);
        if (const int error = writeOutput(state, outputPath)) {
            std::printf("\nError: Cannot write %s: %s!\n", outputPath.c_str(),
                        std::strerror(error));
            return ExitIoFailure;
        }
    } catch (const std::bad_alloc&) {
        std::printf("\nError: Out of memory!\n");
        return ExitIoFailure;
    }
    std::printf("\nProcess OK...!\n");
    return ExitOk;
}

} // namespace obsnip
