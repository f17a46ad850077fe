// The operating system on Linux and other POSIX systems.
#include "platform/platform.h"
#include "platform/system_error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace obsnip::platform {

namespace {

int fd(NativeFile file) {
    return static_cast<int>(file);
}

} // namespace

// ---- Errors, command line, console -----------------------------------------

std::string systemErrorText(SystemError error) {
    return std::strerror(error);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    return {argv, argv + argc};
}

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void flushOut() {
    std::fflush(stdout);
}

void writeErr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool isExistingFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> expandWildcards(const std::string& argument, SystemError& failure) {
    failure = 0;
    return {argument};
}

SystemError readWholeFile(const std::string& path, size_t limit, std::string& bytes,
                          FileIdentity& identity) {
    bytes.clear();
    identity = {};
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    struct stat st;
    if (fstat(file, &st) == 0)
        identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    SystemError failure = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0)
            break;
        if (static_cast<size_t>(n) > limit - bytes.size()) {
            failure = TooLarge;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(file);
    if (failure)
        bytes.clear();
    return failure;
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size < 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string pathIn(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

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

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// ---- Memory and CPUs ---------------------------------------------------------

namespace {
constexpr size_t SmallPage = 4096;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_READ = 22; // Linux 5.14; older kernels refuse them
constexpr int MADV_POPULATE_WRITE = 23;
#endif
} // namespace

uint8_t* mapPages(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // One fault and one TLB entry per 2 MiB instead of per 4 KiB: objects of
    // tens of megabytes are read and scanned whole. Advice only.
    if (size >= (size_t{2} << 20))
        madvise(p, size, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(p);
}

namespace {

// Brings the pages of [pages, pages + size) in with the madvise `advice`
// (whole pages: the range grows to the pages it touches, which all belong to
// the same mapping); elsewhere, or on an older kernel, calls touch(byte) on
// one byte per page.
template <class Touch>
void populateRange(const uint8_t* pages, size_t size, [[maybe_unused]] int advice, Touch&& touch) {
    if (size == 0)
        return;
    const auto end =
        (reinterpret_cast<uintptr_t>(pages) + size + SmallPage - 1) & ~(uintptr_t{SmallPage} - 1);
#ifdef __linux__
    const auto first = reinterpret_cast<uintptr_t>(pages) & ~(uintptr_t{SmallPage} - 1);
    if (madvise(reinterpret_cast<void*>(first), end - first, advice) == 0)
        return;
#endif
    for (uintptr_t at = reinterpret_cast<uintptr_t>(pages); at < end;
         at = (at | (SmallPage - 1)) + 1)
        touch(at);
}

} // namespace

void populatePages(uint8_t* pages, size_t size) {
    // Allocates every page as written to, without a zero page mapped first
    // and copied on the first write; elsewhere one write per page of the
    // byte already there (the range may hold bytes read before).
    populateRange(pages, size, MADV_POPULATE_WRITE, [](uintptr_t at) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
        *byte = *byte;
    });
}

void populateMappedPages(const uint8_t* pages, size_t size) {
    // The cache's own pages, read-only: not copies.
    populateRange(pages, size, MADV_POPULATE_READ, [](uintptr_t at) {
        static_cast<void>(*reinterpret_cast<const volatile uint8_t*>(at));
    });
}

void releasePages(uint8_t* pages, size_t size) {
    munmap(pages, size);
}

unsigned availableCpus() {
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the cleanup signals while the temporary is created or renamed, so
// the handler always knows whether one exists.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : CleanupSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t old_;
};

} // namespace

void startThreadsQuietly(const std::function<void()>& start) {
    // A thread starts with its creator's signal mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- Writing -----------------------------------------------------------------

namespace {

constexpr size_t MaxIovecs = IOV_MAX < 1024 ? IOV_MAX : 1024;

// The most one write call is given. A file system with large folios (ext4
// on Linux 6) gives a write folios as large as its length allows, up to 2
// MiB, and blocks that large are what a virtual machine hands back to its
// host while they are free (free page reporting, from 2 MiB up): filling
// one costs a fault on the host for each of its pages. Writes of 256 KiB
// get their folios from the smaller free blocks, which stay with the guest,
// as cp's do (its copy goes through the kernel in 64 KiB steps), and cost
// the host nothing.
constexpr size_t MaxWriteBytes = size_t{256} << 10;

} // namespace

SystemError writeBlocks(NativeFile file, std::vector<OutputBytes>& blocks) {
    std::vector<iovec> iov;
    iov.reserve(std::min(blocks.size(), MaxIovecs));
    size_t first = 0;
    while (first < blocks.size()) {
        iov.clear();
        size_t batch = 0;
        for (size_t k = first; k < blocks.size() && iov.size() < MaxIovecs && batch < MaxWriteBytes;
             ++k) {
            const size_t n = std::min(blocks[k].size, MaxWriteBytes - batch);
            iov.push_back({const_cast<uint8_t*>(blocks[k].data), n});
            batch += n;
        }
        ssize_t n = writev(fd(file), iov.data(), static_cast<int>(iov.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Resume after a partial write.
        while (n > 0 && first < blocks.size()) {
            OutputBytes& b = blocks[first];
            const size_t step = std::min(static_cast<size_t>(n), b.size);
            b.data += step;
            b.size -= step;
            n -= static_cast<ssize_t>(step);
            if (b.size == 0)
                ++first;
        }
        while (first < blocks.size() && blocks[first].size == 0)
            ++first;
    }
    return 0;
}

SystemError reserveFileSpace(NativeFile file, uint64_t size) {
#ifdef __linux__
    // A small file takes one extent in any case, and is quickly flushed
    // when renamed: the call would cost more than it saves.
    constexpr uint64_t WorthReservingFrom = 64 * 1024;
    if (size < WorthReservingFrom || fallocate(fd(file), 0, 0, static_cast<off_t>(size)) == 0)
        return 0;
    if (errno == ENOSPC || errno == EDQUOT)
        return errno;
#else
    (void)file;
    (void)size;
#endif
    return 0; // not for this file (a device, a pipe) or this file system
}

namespace {

// copy_file_range, or through a buffer where the two files do not allow it;
// at `*toOffset` of `to` when given (its position stays), else at its
// position.
SystemError copyRange(NativeFile from, uint64_t offset, uint64_t size, NativeFile to,
                      const uint64_t* toOffset) {
    off_t at = static_cast<off_t>(offset), out = toOffset ? static_cast<off_t>(*toOffset) : 0;
    uint64_t left = size;
    while (left > 0) {
        const ssize_t n =
            copy_file_range(fd(from), &at, fd(to), toOffset ? &out : nullptr, left, 0);
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
            return EndOfFile;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            return errno;
        break; // not between these two files: copy through memory
    }
    std::vector<uint8_t> buffer(std::min<uint64_t>(left, uint64_t{1} << 20));
    while (left > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (const SystemError e = readAt(from, buffer.data(), step, static_cast<uint64_t>(at)))
            return e;
        for (size_t done = 0; done < step;) {
            const ssize_t n = toOffset ? pwrite(fd(to), buffer.data() + done, step - done, out)
                                       : write(fd(to), buffer.data() + done, step - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            done += static_cast<size_t>(n);
            out += n;
        }
        at += static_cast<off_t>(step);
        left -= step;
    }
    return 0;
}

} // namespace

SystemError copyFileRange(NativeFile from, uint64_t offset, uint64_t size, NativeFile to) {
    return copyRange(from, offset, size, to, nullptr);
}

SystemError copyFileRangeAt(NativeFile from, uint64_t offset, uint64_t size, NativeFile to,
                            uint64_t toOffset) {
    return copyRange(from, offset, size, to, &toOffset);
}

bool copiesAlongside(NativeFile file) {
    struct stat st;
    return fstat(fd(file), &st) == 0 && S_ISREG(st.st_mode);
}

SystemError seekTo(NativeFile file, uint64_t offset) {
    return lseek(fd(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

// ---- Replacing the output ----------------------------------------------------

namespace {

// The temporaries being written, for the signal handler: one slot per
// thread that replaces files, claimed once and kept. Only async-signal-safe
// calls touch them there. The handler runs on one thread while the others
// go on: it first sets `dying`, so that no thread makes a temporary from
// then on, and waits for one being made to be named in its slot.
enum TemporaryState : int { NoTemporary, MakingTemporary, PendingTemporaryFile };
struct PendingTemporary {
    char path[PATH_MAX + 1];
    std::atomic<int> state{NoTemporary}; // set after the path is written, in another thread too
};
std::atomic<int> dying{0};
constexpr size_t TemporarySlots = 512;
std::atomic<PendingTemporary*> temporarySlots[TemporarySlots];
std::atomic<size_t> temporarySlotsUsed{0};

// This thread's slot; null past the last one, and then the thread's
// temporaries are not removed on an interruption (more threads than any
// run starts).
PendingTemporary* threadTemporary() {
    thread_local PendingTemporary* slot = [] {
        const size_t k = temporarySlotsUsed.fetch_add(1);
        if (k >= TemporarySlots)
            return static_cast<PendingTemporary*>(nullptr);
        auto* made = new PendingTemporary;
        temporarySlots[k].store(made);
        return made;
    }();
    return slot;
}

extern "C" void removeTemporaryAndDie(int sig) {
    dying.store(1);
    const size_t used = std::min(temporarySlotsUsed.load(), TemporarySlots);
    for (size_t k = 0; k < used; ++k)
        if (PendingTemporary* slot = temporarySlots[k].load()) {
            // Another thread's system call, about to end: this thread's own
            // slot is never in this state here (see SignalBlock below).
            int state;
            while ((state = slot->state.load()) == MakingTemporary) {
            }
            if (state == PendingTemporaryFile)
                unlink(slot->path);
        }
    std::signal(sig, SIG_DFL);
    raise(sig);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path finally names: symbolic links are followed (a dangling one
// names the file to create), so the link itself stays. Returns 0 or an
// errno; `absent` tells that nothing is there yet.
SystemError resolveTarget(std::string path, std::string& target, bool& absent) {
    absent = false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            target = path;
            absent = errno == ENOENT;
            return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = path;
            return 0;
        }
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0)
            return errno;
        link.resize(static_cast<size_t>(n));
        path = (link.front() == '/' || path.find('/') == std::string::npos)
                   ? link
                   : directoryOf(path) + "/" + link;
    }
    return ELOOP;
}

// A device or a pipe (/dev/null, a FIFO) is written to, not replaced: renaming
// a new file over it would take the special file away.
SystemError writeToSpecialFile(const std::string& target,
                               const std::function<SystemError(NativeFile)>& write) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
        return errno;
    const SystemError written = write(out);
    const SystemError closed = close(out) == 0 ? 0 : errno;
    return written ? written : closed;
}

// Read once: umask() can only be read by setting it, and two threads doing
// that at once could leave it 0.
mode_t currentUmask() {
    static const mode_t mask = [] {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

// A unique name for a temporary in the target's folder: "." and the
// target's name (at most 64 bytes of it), ".obsnip-" and six random
// characters, as mkostemp makes them.
std::string temporaryName(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return directoryOf(target) + "/." + base.substr(0, 64) + ".obsnip-XXXXXX";
}

// Six characters for a temporary's name, as mkostemp picks them, without
// making the file.
std::string uniqueSuffix() {
    static constexpr char Letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local uint64_t state = [] {
        timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        static std::atomic<uint64_t> threads{0};
        return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(getpid()) << 40) ^
               (threads.fetch_add(1) * 0x9E3779B97F4A7C15u);
    }();
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        c = Letters[(state >> 33) % (sizeof Letters - 1)];
    }
    return suffix;
}

// Flushes what was written to `out` to the disk, where the output is the only
// copy of what it holds (it replaces its own input); 0 or errno.
SystemError flushIfOnlyCopy(int out, Durability durability) {
    if (durability != Durability::OnlyCopy)
        return 0;
    while (fsync(out) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

#ifdef O_TMPFILE
// Whether a file made with O_TMPFILE can be given a name: through
// /proc/self/fd, which a process without privileges may link from.
bool canLinkUnnamed() {
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Gives the unnamed file `fd` the name `path`; 0 or errno (EEXIST when
// the name is taken).
SystemError linkUnnamed(int fd, const std::string& path) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The name an unnamed replacement of `target` takes for the rename over it:
// ".NAME.obsnip-rename" beside it, the same on every run, so that one left
// by a run killed between naming and renaming is found by the next run
// that replaces the target. A name longer than 64 bytes is shortened to 48
// and a hash of the whole, so two long names never share it.
std::string renameName(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 64) {
        uint64_t hash = 0xCBF29CE484222325u; // FNV-1a
        for (const char c : base)
            hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3u;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        base = base.substr(0, 48) + tail;
    }
    return directoryOf(target) + "/." + base + ".obsnip-rename";
}

// Removes `name` when it is a temporary that no running program owns: the
// owner of one holds a lock on it from before it is named until it is
// renamed, and a killed owner's lock went with it. True when removed.
bool removeAbandoned(const std::string& name) {
    const int found = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (found < 0)
        return errno == ENOENT; // renamed meanwhile: the name is free again
    bool removed = false;
    struct stat opened, named;
    if (flock(found, LOCK_EX | LOCK_NB) == 0 && fstat(found, &opened) == 0 &&
        S_ISREG(opened.st_mode) && lstat(name.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        removed = unlink(name.c_str()) == 0 || errno == ENOENT;
    close(found);
    return removed;
}

// Gives the complete unnamed file `fd` a temporary
// name beside `target` and renames it over the target: the one moment a
// temporary name exists, with the interruption signals held off and the
// name where the handler of another thread's signal finds it. Its usual
// name (renameName) held by an abandoned temporary is taken over; held by a
// running program (or by anything else), the name gets six random
// characters instead. 0 or errno.
SystemError linkOver(int fd, const std::string& target) {
    PendingTemporary* const slot = threadTemporary();
    SignalBlock block;
    if (slot) {
        slot->state.store(MakingTemporary);
        if (dying.load()) { // the process ends in a moment
            slot->state.store(NoTemporary);
            return EINTR;
        }
    }
    // Held until the caller closes the file, after the rename: the lock
    // tells another run that the name is in use (removeAbandoned).
    flock(fd, LOCK_EX | LOCK_NB);
    std::string temporary = renameName(target);
    SystemError linked = temporary.size() > PATH_MAX ? ENAMETOOLONG : linkUnnamed(fd, temporary);
    if (linked == EEXIST && removeAbandoned(temporary))
        linked = linkUnnamed(fd, temporary);
    for (int attempt = 0; attempt < 100 && linked == EEXIST; ++attempt) {
        temporary = temporaryName(target);
        temporary.replace(temporary.size() - 6, 6, uniqueSuffix());
        linked = temporary.size() > PATH_MAX ? ENAMETOOLONG : linkUnnamed(fd, temporary);
    }
    if (linked) {
        if (slot)
            slot->state.store(NoTemporary);
        return linked;
    }
    if (slot) {
        std::memcpy(slot->path, temporary.c_str(), temporary.size() + 1);
        slot->state.store(PendingTemporaryFile);
    }
    SystemError renamed = 0;
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        renamed = errno;
        unlink(temporary.c_str());
    }
    if (slot)
        slot->state.store(NoTemporary);
    return renamed;
}

// The output is written unnamed in the target's folder (O_TMPFILE) and
// named only when complete: a new file (nothing at `target`, `existing`
// null) is linked at the target itself, so no temporary name is ever seen
// and the folder is changed once, as a copy changes it; a replacement
// (`existing` the target's status) gets its permission bits and owner, is
// flushed when it is the only copy, and takes a temporary name only for the
// rename over the target. An interruption, or kill -9, while it is written
// leaves nothing behind. Returns false when the file system makes no
// unnamed files; `result` is the outcome otherwise.
bool writeUnnamed(const std::string& target, const struct stat* existing, Durability durability,
                  const std::function<SystemError(NativeFile)>& write,
                  const std::function<void()>& release, SystemError& result) {
    if (!canLinkUnnamed())
        return false;
    const int out = ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (out < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return false;
        result = errno;
        return true;
    }
    SystemError written;
    try {
        written = write(out);
    } catch (...) {
        close(out);
        throw;
    }
    if (!written && existing) {
        if (fchmod(out, existing->st_mode & 07777) != 0)
            written = errno;
        else if (fchown(out, existing->st_uid, existing->st_gid) != 0) {
            // Best effort, as for a named temporary (see replaceFile).
        }
    }
    if (!written)
        written = flushIfOnlyCopy(out, durability);
    if (written) {
        close(out);
        result = written;
        return true;
    }
    if (release)
        release();
    SystemError linked = existing ? EEXIST : linkUnnamed(out, target);
    if (linked == EEXIST) // a replacement, or another program made the target meanwhile
        linked = linkOver(out, target);
    const SystemError closed = close(out) == 0 ? 0 : errno;
    result = linked ? linked : closed;
    return true;
}
#endif

} // namespace

void installInterruptCleanup() {
    for (int sig : CleanupSignals) {
        struct sigaction action = {};
        action.sa_handler = removeTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

SystemError replaceFile(const std::string& path,
                        const std::function<SystemError(NativeFile)>& write,
                        const std::function<void()>& release, Durability durability) {
    std::string target;
    if (path.empty())
        return ENOENT;
    bool absent = false;
    if (const SystemError e = resolveTarget(path, target, absent))
        return e;

    struct stat existing;
    const bool replaces = !absent && stat(target.c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode))
        return EISDIR;
    if (replaces && !S_ISREG(existing.st_mode))
        return writeToSpecialFile(target, write);
#ifdef O_TMPFILE
    if (SystemError result = 0;
        writeUnnamed(target, replaces ? &existing : nullptr, durability, write, release, result))
        return result;
#endif
    const mode_t mode = replaces ? (existing.st_mode & 07777) : (0666 & ~currentUmask());

    // The temporary's name stays well inside NAME_MAX whatever the target's.
    std::string temporary = temporaryName(target);
    if (temporary.size() > PATH_MAX)
        return ENAMETOOLONG;

    PendingTemporary* const slot = threadTemporary();
    auto setPending = [slot](int pending) {
        if (slot)
            slot->state.store(pending ? PendingTemporaryFile : NoTemporary);
    };
    int out;
    {
        SignalBlock block;
        if (slot) {
            slot->state.store(MakingTemporary);
            if (dying.load()) { // the process ends in a moment
                slot->state.store(NoTemporary);
                return EINTR;
            }
        }
        out = mkostemp(temporary.data(), O_CLOEXEC);
        if (out < 0) {
            setPending(0);
            return errno;
        }
        if (slot)
            std::memcpy(slot->path, temporary.c_str(), temporary.size() + 1);
        setPending(1);
    }
    auto fail = [&](SystemError error, bool closeFile) {
        if (closeFile)
            close(out);
        SignalBlock block;
        unlink(temporary.c_str());
        setPending(0);
        return error;
    };

    SystemError written;
    try {
        written = write(out);
    } catch (...) {
        fail(0, true); // out of memory, say: no temporary stays behind
        throw;
    }
    if (written)
        return fail(written, true);
    if (fchmod(out, mode) != 0)
        return fail(errno, true);
    if (replaces && fchown(out, existing.st_uid, existing.st_gid) != 0) {
        // Keeping the owner is best effort: only a privileged user may give
        // a file away, and the write itself succeeded.
    }
    if (const SystemError e = flushIfOnlyCopy(out, durability))
        return fail(e, true);
    if (close(out) != 0)
        return fail(errno, false);

    if (release)
        release();
    SignalBlock block;
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        const SystemError e = errno;
        unlink(temporary.c_str());
        setPending(0);
        return e;
    }
    setPending(0);
    return 0;
}

} // namespace obsnip::platform
