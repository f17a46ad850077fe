#include "cli/driver.h"

#include "prune/prune.h"
#include "write/write.h"

#include <cerrno>
#include <cstdio>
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

bool readFully(int fd, uint8_t* into, size_t size, off_t at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, into + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Load { Loaded, Empty, NotCoff, TooLarge, Failed };

// Loads the whole input with one read; a wrong machine type is found from the
// first two bytes, before a large non-object file is read whole.
Load loadInput(const char* path, ByteBuffer& image) {
    FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return Load::Failed;
    if (st.st_size <= 0)
        return Load::Empty;
    const auto size = static_cast<uint64_t>(st.st_size);
    uint8_t machine[2] = {};
    if (!readFully(fd.get(), machine, size < 2 ? 1 : 2, 0))
        return Load::Failed;
    if (size < 2 || load16(machine) != MachineI386)
        return Load::NotCoff;
    if (size > UINT32_MAX)
        return Load::TooLarge;
    image = ByteBuffer::uninitialised(size);
    if (!readFully(fd.get(), image.data(), size, 0))
        return Load::Failed;
    return Load::Loaded;
}

} // namespace

void printBanner() {
    std::printf("OBSNIP 1.0 Remove Modules from COFF obj file for Corvane\n");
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
    printBanner();
    if (argc < 2)
        return ExitNoArgument;
    const char* input = argv[1];
    if (!inputExists(input)) {
        std::printf("\nError: %s not exists!\n", input);
        return ExitNoInput;
    }
    const std::string outputPath = argc == 3 ? argv[2] : input;
    installSignalCleanup();

    try {
        RunState state;
        switch (loadInput(input, state.inputImage)) {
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
            std::printf("\nError: Cannot read %s!\n", input);
            return ExitIoFailure;
        }
        if (auto error = analyseImage(state)) {
            std::printf("\nError: Malformed COFF file: %s!\n", error->c_str());
            return ExitMalformed;
        }
        if (state.moduleSymbolsMissing)
            std::printf("\nWarning: Module symbols not found!\n");
        std::fflush(stdout);
        if (!writeOutput(state, outputPath)) {
            std::printf("\nError: Cannot write %s!\n", outputPath.c_str());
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
