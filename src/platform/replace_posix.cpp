// Replacing the output on Linux and other POSIX systems, and removing its
// temporary when the run is interrupted.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obsnip::platform {

// ---- Replacing the output ----------------------------------------------------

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

// Marks the thread's slot (when it has one) as making a temporary, with the
// interruption signals held off by the caller; false, the slot left empty,
// when an interruption is ending the process and no temporary may be made.
bool beginTemporary(PendingTemporary* slot) {
    if (!slot)
        return true;
    slot->state.store(MakingTemporary);
    if (dying.load()) { // the process ends in a moment
        slot->state.store(NoTemporary);
        return false;
    }
    return true;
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
    if (!beginTemporary(slot))
        return EINTR;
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
        if (!beginTemporary(slot))
            return EINTR;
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
