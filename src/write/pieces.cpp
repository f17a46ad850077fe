// Putting the pieces of the output into a file, or into one buffer. Bytes
// in memory go to the system in batches of blocks; raw data that was never
// read into memory is copied from the input file by the system, on a thread
// of its own while the rest is laid out where that pays.
#include "write/write.h"

#include "platform/failure.h"
#include "write/areas.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace obsnip {

namespace {

constexpr size_t ZeroBlock = 64 * 1024;
const uint8_t zeros[ZeroBlock] = {};

// Below this much raw data a thread of its own costs more than the copy it
// would take off the caller (starting one takes tens of microseconds, the
// system copies about a megabyte in half a millisecond).
constexpr uint64_t AlongsideAtLeast = uint64_t{1} << 20;

// Copies raw data from the input file into the output on a thread of its
// own, in the order it is given, while the caller lays out the rest. The
// thread starts at once and first reserves the output's space (see
// writePieces): no byte is copied in before that. The first failure stops
// the work after it. Where no thread can be started the work is done on the
// spot.
class AlongsideCopier {
  public:
    AlongsideCopier(platform::NativeFile from, platform::NativeFile to) : from_(from), to_(to) {
        try {
            platform::startThreadsQuietly([this] { thread_ = std::thread([this] { work(); }); });
        } catch (const std::system_error&) {
        }
    }
    AlongsideCopier(const AlongsideCopier&) = delete;
    AlongsideCopier& operator=(const AlongsideCopier&) = delete;
    ~AlongsideCopier() { finish(); }

    void reserve(uint64_t size) { add({0, size, 0, true}); }
    void copy(uint64_t offset, uint64_t size, uint64_t at) { add({offset, size, at, false}); }

    // Waits for the work given; 0 or the first failure.
    platform::SystemError finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        return failure_;
    }

  private:
    struct Job {
        uint64_t offset, size, at;
        bool reserve;
    };

    void add(const Job& job) {
        if (!thread_.joinable())
            return run(job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_one();
    }

    void run(const Job& job) {
        if (failure_ != 0)
            return;
        failure_ = job.reserve
                       ? platform::reserveFileSpace(to_, job.size)
                       : platform::copyFileRangeAt(from_, job.offset, job.size, to_, job.at);
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            const Job job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            run(job);
            lock.lock();
        }
    }

    platform::NativeFile from_, to_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool done_ = false;
    platform::SystemError failure_ = 0; // the thread's while it runs
    std::thread thread_;
};

// The one place a piece's source is told: where its bytes lie in memory, in
// the image or among the new bytes; null for a run of zeros, and for raw
// data left in the input file (Piece::Source::File), which only the file
// holds.
const uint8_t* bytesInMemory(const RunState& state, const OutputPieces& output,
                             const Piece& piece) {
    switch (piece.source) {
    case Piece::Source::Image:
        return state.image.inputImage.data() + piece.offset;
    case Piece::Source::Owned:
        return output.owned.data() + piece.offset;
    case Piece::Source::Zeros:
    case Piece::Source::File:
        break;
    }
    return nullptr;
}

// The raw data the output takes from the input file.
uint64_t rawDataToCopy(const RunState& state) {
    if (!state.image.rawDataInFile)
        return 0;
    uint64_t bytes = 0;
    for (const Area& area : state.image.areas)
        if (area.kind == AreaKind::RawData)
            bytes += keptBytes(state, area);
    return bytes;
}

// Writes `output` from the start of `file`. `rawDataCopied`: the raw data in
// the input file is in place already, and each run of the other pieces is
// written at its place; else the raw data is copied in turn.
platform::SystemError putPieces(platform::NativeFile file, const RunState& state,
                                const OutputPieces& output, bool rawDataCopied) {
    std::vector<platform::OutputBytes> blocks;
    auto push = [&blocks](const uint8_t* p, size_t n) { blocks.push_back({p, n}); };
    uint64_t at = 0;
    bool placed = true; // the file's position is `at`
    for (const Piece& piece : output.pieces) {
        if (piece.source == Piece::Source::File) {
            if (const platform::SystemError e = platform::writeBlocks(file, blocks))
                return e;
            blocks.clear();
            if (!rawDataCopied)
                if (const platform::SystemError e = platform::copyFileRange(
                        state.image.inputFile, piece.offset, piece.size, file))
                    return e;
            placed = !rawDataCopied;
            at += piece.size;
            continue;
        }
        if (!placed) {
            if (const platform::SystemError e = platform::seekTo(file, at))
                return e;
            placed = true;
        }
        if (const uint8_t* bytes = bytesInMemory(state, output, piece))
            push(bytes, piece.size);
        else
            for (size_t left = piece.size; left > 0; left -= std::min(left, ZeroBlock))
                push(zeros, std::min(left, ZeroBlock));
        at += piece.size;
    }
    return platform::writeBlocks(file, blocks);
}

} // namespace

platform::SystemError writePieces(platform::NativeFile file, const RunState& state,
                                  const OutputPieces& output) {
    if (const platform::SystemError e = platform::reserveFileSpace(file, output.size))
        return e;
    return putPieces(file, state, output, false);
}

namespace {

// The output planned, and the caller told of the plan before it is laid out.
Error planAndTell(RunState& state, OutputPlan& plan, const OutputPlanned& planned) {
    if (Error e = planOutput(state, plan))
        return e;
    return planned ? planned(plan) : Error{};
}

} // namespace

Error layOutAndWrite(platform::NativeFile file, RunState& state, const OutputPlanned& planned) {
    // On one CPU the thread would only take turns with the caller.
    const unsigned cpus = state.threads == 0 ? platform::availableCpus() : state.threads;
    if (cpus <= 1 || rawDataToCopy(state) < AlongsideAtLeast || !platform::copiesAlongside(file)) {
        OutputPlan plan;
        if (Error e = planAndTell(state, plan, planned))
            return e;
        const OutputPieces output = gatherOutput(state, plan);
        return platform::writeFailure(writePieces(file, state, output));
    }
    AlongsideCopier copier(state.image.inputFile, file);
    // The raw data before the tables is copied while the plan is made; the
    // rest of the file is reserved once the plan gives its size, before any
    // byte of it is written.
    const std::vector<PlacedRawData> early = rawDataBeforeTables(state);
    if (!early.empty()) {
        copier.reserve(early.back().at + early.back().piece.size);
        for (const PlacedRawData& p : early)
            copier.copy(p.piece.offset, p.piece.size, p.at);
    }
    OutputPlan plan;
    if (Error e = planAndTell(state, plan, planned))
        return e; // the copier stops before the output is given up
    copier.reserve(plan.outputSize);
    size_t copied = 0;
    const OutputPieces output = gatherOutput(state, plan, [&](const Piece& piece, uint32_t at) {
        if (copied < early.size()) {
            if (!(early[copied++] == PlacedRawData{piece, at}))
                throw std::logic_error("raw data copied to the wrong place");
            return;
        }
        copier.copy(piece.offset, piece.size, at);
    });
    if (const platform::SystemError e = copier.finish())
        return platform::writeFailure(e);
    return platform::writeFailure(putPieces(file, state, output, true));
}

Error putOutput(RunState& state, OutputSink& sink, const OutputPlanned& planned) {
    if (sink.kind == OutputSink::Kind::NewFile)
        return layOutAndWrite(sink.file, state, planned);
    OutputPlan plan;
    if (Error e = planAndTell(state, plan, planned))
        return e;
    switch (sink.kind) {
    case OutputSink::Kind::Nothing:
    case OutputSink::Kind::NewFile:
        return {};
    case OutputSink::Kind::CompareWithFile:
        sink.pieces = gatherOutput(state, plan);
        if (Error e = outputMatchesFile(state, sink.pieces, sink.file, sink.size, sink.same);
            e && !sink.unreadableDiffers)
            return e;
        return {}; // `same` is false where the file was not read to its end
    case OutputSink::Kind::Buffer: {
        // Most members of a library lose nothing: they go out from the
        // input, and are never laid out in memory.
        const OutputPieces pieces = gatherOutput(state, plan);
        sink.same = outputEquals(state, pieces, sink.input);
        if (!sink.same)
            sink.buffer = flattenOutput(state, pieces);
        return {};
    }
    }
    return {};
}

ByteBuffer flattenOutput(const RunState& state, const OutputPieces& output) {
    ByteBuffer bytes = ByteBuffer::zeroed(output.size);
    uint8_t* to = bytes.data();
    for (const Piece& piece : output.pieces) {
        if (piece.source == Piece::Source::File) {
            if (platform::readAt(state.image.inputFile, to, piece.size, piece.offset) != 0)
                throw std::runtime_error("the input file ended early");
        } else if (const uint8_t* from = bytesInMemory(state, output, piece)) {
            std::memcpy(to, from, piece.size);
        } // zeros: the buffer is zeroed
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
        if (piece.source == Piece::Source::File)
            throw std::logic_error("raw data left in the file");
        if (const uint8_t* from = bytesInMemory(state, output, piece)) {
            if (std::memcmp(at, from, piece.size) != 0)
                return false;
        } else if (std::any_of(at, at + piece.size, [](uint8_t b) { return b != 0; })) {
            return false;
        }
        at += piece.size;
    }
    return true;
}

Error outputMatchesFile(const RunState& state, const OutputPieces& output,
                        platform::NativeFile file, uint64_t size, bool& matches) {
    matches = false;
    if (output.size != size)
        return {};
    platform::SystemError failure = 0;
    constexpr size_t Block = 64 * 1024;
    std::vector<uint8_t> block(Block), other;
    // The file's bytes at [at, at + n) against `bytes`, a block at a time.
    auto sameAs = [&](uint64_t at, const uint8_t* bytes, size_t n) {
        for (size_t done = 0; done < n;) {
            const size_t step = std::min(Block, n - done);
            if (const platform::SystemError e =
                    platform::readAt(file, block.data(), step, at + done)) {
                failure = e;
                return false;
            }
            if (bytes ? std::memcmp(block.data(), bytes + done, step) != 0
                      : std::any_of(block.begin(), block.begin() + static_cast<ptrdiff_t>(step),
                                    [](uint8_t b) { return b != 0; }))
                return false;
            done += step;
        }
        return true;
    };
    uint64_t at = 0;
    for (const Piece& piece : output.pieces) {
        bool same = true;
        if (piece.source != Piece::Source::File) {
            same = sameAs(at, bytesInMemory(state, output, piece), piece.size);
        } else if (piece.offset != at || file != state.image.inputFile) { // moved, or another file
            // The input's raw data, read from the input, against the file at `at`.
            other.resize(piece.size);
            if (const platform::SystemError e =
                    platform::readAt(state.image.inputFile, other.data(), piece.size, piece.offset))
                return platform::systemFailure(ErrorKind::ReadFailure, e);
            same = sameAs(at, other.data(), piece.size);
        }
        if (failure)
            return platform::systemFailure(ErrorKind::ReadFailure, failure);
        if (!same)
            return {};
        at += piece.size;
    }
    matches = true;
    return {};
}

} // namespace obsnip
