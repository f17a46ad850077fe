// Writing the output on Linux and other POSIX systems: blocks, space
// reserved, and ranges copied from the input.
#include "platform/platform.h"
#include "platform/posix_common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace obsnip::platform {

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

} // namespace obsnip::platform
