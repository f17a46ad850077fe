// Putting the output on disk. The object is often rewritten in place and is
// then the only copy: it is written whole to a temporary file beside the
// target and renamed over it only once the write and the close succeeded, so
// the target holds either its old content or the new one, never a part.
#include "write/write.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obsnip {

namespace {

// The temporary being written, for the signal handler. Only async-signal-safe
// calls touch it there.
char pendingTemporary[PATH_MAX + 1];
volatile sig_atomic_t temporaryPending = 0;
constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporaryAndDie(int sig) {
    if (temporaryPending)
        unlink(pendingTemporary);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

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

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path finally names: symbolic links are followed (a dangling one
// names the file to create), so the link itself stays. Returns 0 or an errno.
int resolveTarget(std::string path, std::string& target) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            target = path;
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

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

// A device or a pipe (/dev/null, a FIFO) is written to, not replaced: renaming
// a new file over it would take the special file away.
int writeToSpecialFile(const std::string& target, const std::function<int(int)>& write) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int written = write(fd);
    const int closed = close(fd) == 0 ? 0 : errno;
    return written ? written : closed;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

void installSignalCleanup() {
    for (int sig : CleanupSignals) {
        struct sigaction action = {};
        action.sa_handler = removeTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

int replaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    return replaceFile(path, [bytes](int fd) { return writeAll(fd, bytes); });
}

int replaceFile(const std::string& path, const std::function<int(int)>& write) {
    std::string target;
    if (path.empty())
        return ENOENT;
    if (const int e = resolveTarget(path, target))
        return e;

    struct stat existing;
    const bool replaces = stat(target.c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode))
        return EISDIR;
    if (replaces && !S_ISREG(existing.st_mode))
        return writeToSpecialFile(target, write);
    const mode_t mode = replaces ? (existing.st_mode & 07777) : (0666 & ~currentUmask());

    // The temporary's name stays well inside NAME_MAX whatever the target's.
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directoryOf(target) + "/." + base.substr(0, 64) + ".obsnip-XXXXXX";
    if (temporary.size() > PATH_MAX)
        return ENAMETOOLONG;

    int fd;
    {
        SignalBlock block;
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            return errno;
        std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
        temporaryPending = 1;
    }
    auto fail = [&](int error, bool closeFd) {
        if (closeFd)
            close(fd);
        SignalBlock block;
        unlink(temporary.c_str());
        temporaryPending = 0;
        return error;
    };

    if (const int e = write(fd))
        return fail(e, true);
    if (fchmod(fd, mode) != 0)
        return fail(errno, true);
    if (replaces && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Keeping the owner is best effort: only a privileged user may give
        // a file away, and the write itself succeeded.
    }
    if (close(fd) != 0)
        return fail(errno, false);

    SignalBlock block;
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        const int e = errno;
        unlink(temporary.c_str());
        temporaryPending = 0;
        return e;
    }
    temporaryPending = 0;
    return 0;
}

} // namespace obsnip
