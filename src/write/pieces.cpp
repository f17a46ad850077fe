// Putting the pieces of the output into a file, or into one buffer. Bytes
// in memory go to the kernel in batches of iovecs; raw data that was never
// read into memory is copied from the input file by the kernel.
#include "write/write.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/uio.h>
#include <unistd.h>

namespace obsnip {

namespace {

constexpr size_t ZeroBlock = 64 * 1024;
const uint8_t zeros[ZeroBlock] = {};

constexpr size_t MaxIovecs = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Writes every byte of the iovecs, resuming after partial writes.
int writeIovecs(int fd, std::vector<iovec>& iov) {
    size_t first = 0;
    while (first < iov.size()) {
        const int batch = static_cast<int>(std::min(MaxIovecs, iov.size() - first));
        ssize_t n = writev(fd, iov.data() + first, batch);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        while (n > 0 && first < iov.size()) {
            iovec& v = iov[first];
            const size_t step = std::min(static_cast<size_t>(n), v.iov_len);
            v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
            v.iov_len -= step;
            n -= static_cast<ssize_t>(step);
            if (v.iov_len == 0)
                ++first;
        }
    }
    iov.clear();
    return 0;
}

// Copies `size` bytes at `offset` of the input file to the output's current
// position: in the kernel where it can, else through a buffer.
int copyFromInput(int in, uint32_t offset, uint32_t size, int out) {
    off_t from = offset;
    size_t left = size;
    while (left > 0) {
        const ssize_t n = copy_file_range(in, &from, out, nullptr, left, 0);
        if (n > 0) {
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return InputEnded;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            return errno;
        break; // not between these two files: copy through memory
    }
    std::vector<uint8_t> buffer(std::min<size_t>(left, size_t{1} << 20));
    while (left > 0) {
        const ssize_t n = pread(in, buffer.data(), std::min(left, buffer.size()), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return InputEnded;
        std::vector<iovec> iov = {{buffer.data(), static_cast<size_t>(n)}};
        if (const int e = writeIovecs(out, iov))
            return e;
        from += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int writePieces(int fd, const RunState& state, const OutputPieces& output) {
    std::vector<iovec> iov;
    auto push = [&iov](const void* p, size_t n) { iov.push_back({const_cast<void*>(p), n}); };
    for (const Piece& piece : output.pieces) {
        switch (piece.source) {
        case Piece::Source::Image:
            push(state.inputImage.data() + piece.offset, piece.size);
            break;
        case Piece::Source::Owned:
            push(output.owned.data() + piece.offset, piece.size);
            break;
        case Piece::Source::Zeros:
            for (size_t left = piece.size; left > 0; left -= std::min(left, ZeroBlock))
                push(zeros, std::min(left, ZeroBlock));
            break;
        case Piece::Source::File:
            if (const int e = writeIovecs(fd, iov))
                return e;
            if (const int e = copyFromInput(state.inputFile, piece.offset, piece.size, fd))
                return e;
            break;
        }
    }
    return writeIovecs(fd, iov);
}

ByteBuffer flattenOutput(const RunState& state, const OutputPieces& output) {
    ByteBuffer bytes = ByteBuffer::zeroed(output.size);
    uint8_t* to = bytes.data();
    for (const Piece& piece : output.pieces) {
        switch (piece.source) {
        case Piece::Source::Image:
            std::memcpy(to, state.inputImage.data() + piece.offset, piece.size);
            break;
        case Piece::Source::Owned:
            std::memcpy(to, output.owned.data() + piece.offset, piece.size);
            break;
        case Piece::Source::Zeros:
            break;
        case Piece::Source::File:
            for (size_t done = 0; done < piece.size;) {
                const ssize_t n = pread(state.inputFile, to + done, piece.size - done,
                                        static_cast<off_t>(piece.offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    throw std::runtime_error("the input file ended early");
                done += static_cast<size_t>(n);
            }
            break;
        }
        to += piece.size;
    }
    return bytes;
}

int writeOutput(RunState& state, const std::string& path) {
    const OutputPieces output = gatherOutput(state);
    return replaceFile(path, [&](int fd) { return writePieces(fd, state, output); });
}

} // namespace obsnip
