// What a path names on Linux and other POSIX systems: whether a file is
// there, its identity and size, a response file read whole, the parts of a
// path.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obsnip::platform {

// stat follows symbolic links, so a link whose target is gone counts as absent, while a FIFO or
// device counts as existing.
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
    // Asked of the open descriptor, so the identity is that of the file being read even if the
    // path is renamed meanwhile. If fstat fails, the identity stays unknown and the read goes on.
    if (fstat(file, &st) == 0)
        identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    SystemError failure = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before close, which may set errno itself.
            failure = errno;
            break;
        }
        if (n == 0)
            break;
        // bytes never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
        // held, a read of 2 is taken and one of 3 fails.
        if (static_cast<size_t>(n) > limit - bytes.size()) {
            failure = TooLarge;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(file);
    // A failed read hands back no partial content, though identity stays set.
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
    // A negative size would turn into a huge one in the unsigned result.
    if (stat(path.c_str(), &st) != 0 || st.st_size < 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    // "a/b" gives "b", and "a/" an empty name. The result views the caller's characters, which
    // must outlive it.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string pathIn(const std::string& dir, std::string_view name) {
    std::string path = dir;
    // An empty dir adds no slash, since "/name" would point at the root.
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

} // namespace obsnip::platform
