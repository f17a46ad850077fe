// Putting the pieces of the output into a file, or into one buffer. Bytes
// in memory go to the system in batches of blocks; raw data that was never
// read into memory is copied from the input file by the system.
#include "write/write.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace obsnip {

namespace {

constexpr size_t ZeroBlock = 64 * 1024;
const uint8_t zeros[ZeroBlock] = {};

} // namespace

platform::SystemError writePieces(platform::NativeFile file, const RunState& state,
                                  const OutputPieces& output) {
    if (const platform::SystemError e = platform::reserveFileSpace(file, output.size))
        return e;
    std::vector<platform::OutputBytes> blocks;
    auto push = [&blocks](const uint8_t* p, size_t n) { blocks.push_back({p, n}); };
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
            if (const platform::SystemError e = platform::writeBlocks(file, blocks))
                return e;
            blocks.clear();
            if (const platform::SystemError e =
                    platform::copyFileRange(state.inputFile, piece.offset, piece.size, file))
                return e;
            break;
        }
    }
    return platform::writeBlocks(file, blocks);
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
            if (platform::readAt(state.inputFile, to, piece.size, piece.offset) != 0)
                throw std::runtime_error("the input file ended early");
            break;
        }
        to += piece.size;
    }
    return bytes;
}

bool outputEquals(const RunState& state, const OutputPieces& output,
                  std::span<const uint8_t> bytes) {
    if (output.size != bytes.size())
        return false;
    const uint8_t* at = bytes.data();
    for (const Piece& piece : output.pieces) {
        switch (piece.source) {
        case Piece::Source::Image:
            if (std::memcmp(at, state.inputImage.data() + piece.offset, piece.size) != 0)
                return false;
            break;
        case Piece::Source::Owned:
            if (std::memcmp(at, output.owned.data() + piece.offset, piece.size) != 0)
                return false;
            break;
        case Piece::Source::Zeros:
            for (uint32_t k = 0; k < piece.size; ++k)
                if (at[k] != 0)
                    return false;
            break;
        case Piece::Source::File:
            throw std::logic_error("raw data left in the file");
        }
        at += piece.size;
    }
    return true;
}

platform::SystemError writeOutput(RunState& state, const std::string& path,
                                  const std::function<void()>& release) {
    const OutputPieces output = gatherOutput(state);
    return platform::replaceFile(
        path, [&](platform::NativeFile file) { return writePieces(file, state, output); },
        [&] {
            if (release)
                release();
            state.inputFile = platform::NoFile;
        });
}

platform::SystemError replaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    return platform::replaceFile(path, [bytes](platform::NativeFile file) {
        std::vector<platform::OutputBytes> blocks = {{bytes.data(), bytes.size()}};
        return platform::writeBlocks(file, blocks);
    });
}

} // namespace obsnip
