// The input on Linux and other POSIX systems: opened, read, held off
// writers and mapped.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obsnip::platform {

// ---- The input ---------------------------------------------------------------

InputFile::~InputFile() {
    close();
}

void InputFile::close() {
    if (file_ != NoFile)
        ::close(fd(file_));
    file_ = NoFile;
}

SystemError InputFile::open(const std::string& path) {
    // Without waiting: a FIFO opened for reading blocks until a writer
    // comes, so it is opened non-blocking and then turned away, as is
    // anything else that is no regular file.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0) {
        const SystemError e = errno;
        struct stat st;
        // A socket cannot be opened at all (ENXIO).
        return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)
                   ? NotRegularFile
                   : e;
    }
    struct stat st;
    if (fstat(opened, &st) != 0) {
        const SystemError e = errno;
        ::close(opened);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(opened);
        return NotRegularFile;
    }
    fcntl(opened, F_SETFL, 0); // O_NONBLOCK was the one status flag set
    file_ = opened;
    return 0;
}

SystemError InputFile::size(uint64_t& bytes) const {
    struct stat st;
    if (fstat(fd(file_), &st) != 0)
        return errno;
    bytes = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

SystemError readAt(NativeFile file, uint8_t* into, size_t size, uint64_t offset) {
    for (size_t done = 0; done < size;) {
        const ssize_t n =
            pread(fd(file), into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EndOfFile;
        done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// When a writer first asked for each held file, by descriptor (seconds of
// CLOCK_MONOTONIC; 0 before that), and how long the system lets it wait for
// us. A descriptor past the table is never held.
constexpr int WatchedFiles = 4096;
volatile sig_atomic_t writerWaitingSince[WatchedFiles];
std::atomic<bool> noHolds{false};

long monotonicSeconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

#if defined(__linux__) && defined(F_SETLEASE)
extern "C" void noteWaitingWriter(int, siginfo_t* info, void*) {
    const int file = info ? info->si_fd : -1;
    if (file >= 0 && file < WatchedFiles && writerWaitingSince[file] == 0)
        writerWaitingSince[file] = static_cast<sig_atomic_t>(std::max(1L, monotonicSeconds()));
}

// lease-break-time, read once.
long leaseBreakSeconds() {
    static const long seconds = [] {
        long s = 0;
        if (std::FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "r")) {
            if (std::fscanf(f, "%ld", &s) != 1)
                s = 0;
            std::fclose(f);
        }
        return s;
    }();
    return seconds;
}

// A writer that opens a held file breaks the lease, and we are told with
// SIGIO (which would otherwise end the process), carrying the descriptor.
// Set up once; false when someone else handles SIGIO: leave it to them.
bool leaseSignalReady() {
    static const bool ready = [] {
        struct sigaction current = {};
        if (sigaction(SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler != SIG_DFL)
            return false;
        struct sigaction note = {};
        note.sa_sigaction = noteWaitingWriter;
        note.sa_flags = SA_RESTART | SA_SIGINFO;
        sigemptyset(&note.sa_mask);
        return sigaction(SIGIO, &note, nullptr) == 0;
    }();
    return ready;
}
#endif

} // namespace

void grantHolds(bool grant) {
    noHolds.store(!grant);
}

Hold holdOffWriters(NativeFile file) {
#if defined(__linux__) && defined(F_SETLEASE)
    // Without our SIGIO handler a broken lease would end the process.
    const int f = fd(file);
    if (noHolds.load() || !leaseSignalReady())
        return Hold::NotHeld;
    if (f >= 0 && f < WatchedFiles)
        writerWaitingSince[f] = 0;
    if (fcntl(f, F_SETSIG, SIGIO) != 0)
        return Hold::NotHeld;
    if (fcntl(f, F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN ? Hold::WriterOpen : Hold::NotHeld; // EACCES, EINVAL: no leases
    // Asked all the same, to learn whether a writer has the file open; kept
    // only where the wait is long enough to rely on and the break is seen.
    if (leaseBreakSeconds() < 2 || f >= WatchedFiles) {
        fcntl(f, F_SETLEASE, F_UNLCK);
        return Hold::NotHeld;
    }
    return Hold::Held;
#else
    (void)file;
    return Hold::NotHeld;
#endif
}

bool writersStillHeldOff(NativeFile file) {
#if defined(__linux__) && defined(F_GETLEASE)
    const int f = fd(file);
    if (fcntl(f, F_GETLEASE) == F_RDLCK)
        return true;
    // A lease being broken reads as gone already, but the writer waits for
    // lease-break-time from its first attempt: well inside that (a second to
    // spare, counting whole seconds), the file is still as it was.
    const long since = f >= 0 && f < WatchedFiles ? writerWaitingSince[f] : 0;
    return since != 0 && monotonicSeconds() - since + 1 < leaseBreakSeconds() - 1;
#else
    (void)file;
    return false;
#endif
}

SystemError stateOf(NativeFile file, FileState& state) {
    struct stat st;
    if (fstat(fd(file), &st) != 0)
        return errno;
    auto nanoseconds = [](const timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    state.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    state.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    state.modified = nanoseconds(st.st_mtim);
    state.changed = nanoseconds(st.st_ctim);
    return 0;
}

bool mapFileInto(NativeFile file, uint64_t offset, uint8_t* at, size_t size) {
    if (size == 0 || reinterpret_cast<uintptr_t>(at) % pageSize() != 0 || offset % pageSize() != 0)
        return false;
    // MAP_FIXED replaces that part of the buffer's mapping in one step.
    void* p =
        mmap(at, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd(file), static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        // The range may be gone: give it back as the buffer had it.
        mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        return false;
    }
    return true;
}

void unmapFileFrom(uint8_t* at, size_t size) {
    mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace obsnip::platform
