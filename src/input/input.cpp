#include "input/input.h"

#include "parallel/parallel.h"
#include "parallel/workspace.h"
#include "platform/failure.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace obsnip {

namespace {

Error readFailure(const OpenedInput& input, platform::SystemError failure) {
    return platform::systemFailure(ErrorKind::ReadFailure, failure).inFile(input.path);
}

// One byte read from the system's cache of the file: about 0.15 ns.
constexpr ItemCost ReadByteCost{0.15};

// Reads `bytes` at `at` of the file into `into`; a large range in parts on
// several cores, into memory that is already brought in.
platform::SystemError readRange(platform::NativeFile file, uint8_t* into, uint64_t bytes,
                                uint64_t at, unsigned threads) {
    const unsigned workers = workersFor(threads, static_cast<size_t>(bytes), ReadByteCost);
    if (workers <= 1)
        return platform::readAt(file, into, static_cast<size_t>(bytes), at);
    std::vector<platform::SystemError> failures(chunkCount(workers), 0);
    forChunks(workers, static_cast<size_t>(bytes), [&](unsigned k, size_t from, size_t to) {
        failures[k] = platform::readAt(file, into + from, to - from, at + from);
    });
    for (const platform::SystemError failure : failures)
        if (failure)
            return failure;
    return 0;
}

// The raw data of the sections, as the headers give it, for the ranges that
// need not be read: clamped to the file, after the headers, sorted.
std::vector<std::pair<uint64_t, uint64_t>> rawDataRanges(const CoffImage& image, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const uint64_t headersEnd =
        uint64_t{image.sectionTable} + uint64_t{image.numberOfSections} * CoffSectionHeader::Size;
    for (uint32_t s = 0; s < image.numberOfSections; ++s) {
        const CoffSectionHeader h = image.section(s);
        const uint64_t start = h.PointerToRawData(), end = start + h.SizeOfRawData();
        if (start >= headersEnd && end <= size && start < end)
            ranges.emplace_back(start, end);
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Below this an object is read whole (see loadObject).
constexpr uint64_t ReadWholeBelow = 256 * 1024;

// Below this a range is read like the rest: mapping it costs more than
// copying it.
constexpr uint64_t MappedAtLeast = uint64_t{1} << 20;

// The whole pages of the string table the headers give, [start, end),
// clamped to the file and after the headers; empty when there are too few.
std::pair<uint64_t, uint64_t> stringTablePages(platform::NativeFile file, uint8_t* image,
                                               uint64_t headersEnd, uint64_t size) {
    const CoffFileHeader h(image);
    const uint64_t start =
        uint64_t{h.PointerToSymbolTable()} + uint64_t{h.NumberOfSymbols()} * CoffSymbol::Size;
    uint8_t field[StringTableSizeField];
    if (h.PointerToSymbolTable() == 0 || start < headersEnd || size - start < sizeof field ||
        start > size || platform::readAt(file, field, sizeof field, start) != 0)
        return {};
    const uint64_t page = platform::pageSize();
    const uint64_t end = std::min<uint64_t>(size, start + load32(field));
    const uint64_t first = (start + page - 1) / page * page, last = end / page * page;
    if (last < first || last - first < MappedAtLeast)
        return {};
    return {first, last};
}

// Whether the input may have changed since it was opened, looked at once the
// output is complete: the hold standing now means writers waited the whole
// time; without one, the file's state must be as before it was read. Either
// way its path must still name that file, or in place the output would go
// over another program's new file.
bool inputChanged(const OpenedInput& input) {
    const platform::NativeFile file = input.file.native();
    if (input.held) {
        if (!platform::writersStillHeldOff(file))
            return true;
    } else {
        platform::FileState now;
        if (platform::stateOf(file, now) != 0 || now != input.seen)
            return true;
    }
    if (!input.seen.identity.known())
        return false;
    const std::optional<platform::FileIdentity> named = platform::identityOf(input.path);
    return !named || *named != input.seen.identity;
}

} // namespace

Error openInput(const std::string& path, OpenedInput& input) {
    input.path = path;
    input.held = false;
    platform::SystemError failure = input.file.open(path);
    if (failure)
        return readFailure(input, failure);
    // Before a byte is read: a file another program is writing is not read
    // at all, and one that cannot be held has its state kept, to be looked
    // at again before the output is committed.
    switch (platform::holdOffWriters(input.file.native())) {
    case platform::Hold::Held:
        input.held = true;
        break;
    case platform::Hold::WriterOpen:
        input.file.close();
        return readFailure(input, platform::OpenForWriting);
    case platform::Hold::NotHeld:
        break;
    }
    failure = platform::stateOf(input.file.native(), input.seen);
    if (failure)
        return readFailure(input, failure);
    input.size = input.seen.size;
    return {};
}

Error readInputAt(const OpenedInput& input, uint8_t* into, size_t bytes, uint64_t at) {
    if (const platform::SystemError failure =
            platform::readAt(input.file.native(), into, bytes, at))
        return readFailure(input, failure);
    return {};
}

Error loadObject(OpenedInput& input, CoffImage& image, unsigned threads, bool whole) {
    const platform::NativeFile file = input.file.native();
    const uint64_t size = input.size;
    platform::SystemError failure = 0;
    auto readFully = [&](uint8_t* into, uint64_t bytes, uint64_t at) {
        if (bytes >= MappedAtLeast) // a few pages fault in as cheaply
            bringIn(into, static_cast<size_t>(bytes), threads, false);
        failure = readRange(file, into, bytes, at, threads);
        return failure == 0;
    };
    // A small object is read whole in one call, and its machine type looked
    // at there: leaving its raw data in the file would save less than the
    // calls that read around it and copy it cost. The files of a many-file
    // run are mostly of a few kilobytes.
    if (size >= 2 && size < ReadWholeBelow) {
        image.inputImage = ByteBuffer::uninitialised(size);
        image.inputFile = file;
        image.rawDataInFile = false;
        image.rawDataMappable = false;
        if (!readFully(image.inputImage.data(), size, 0))
            return readFailure(input, failure);
        if (load16(image.inputImage.data()) != MachineI386)
            image.inputImage.reset();
        return {};
    }
    uint8_t machine[2] = {};
    if (!readFully(machine, size < 2 ? 1 : 2, 0))
        return readFailure(input, failure);
    if (size < 2 || load16(machine) != MachineI386) {
        image.inputImage.reset();
        return {};
    }
    if (size > UINT32_MAX)
        return Error::malformedObject(
            "the file is larger than 4 GiB - 1 bytes, which COFF cannot address");
    image.inputImage = ByteBuffer::uninitialised(size);
    image.inputFile = file;
    image.rawDataInFile = false;
    image.rawDataMappable = false;
    uint8_t* bytes = image.inputImage.data();
    const size_t fileHeader = std::min<uint64_t>(size, CoffFileHeader::Size);
    auto readAll = [&]() -> Error {
        if (!readFully(bytes, size, 0))
            return readFailure(input, failure);
        return {};
    };
    if (whole || fileHeader < CoffFileHeader::Size)
        return readAll();
    if (!readFully(bytes, fileHeader, 0))
        return readFailure(input, failure);
    const CoffFileHeader h(bytes);
    const uint64_t sectionTable = CoffFileHeader::Size + uint64_t{h.SizeOfOptionalHeader()};
    const uint64_t headersEnd =
        sectionTable + uint64_t{h.NumberOfSections()} * CoffSectionHeader::Size;
    if (headersEnd > size)
        return readAll();
    if (!readFully(bytes + fileHeader, headersEnd - fileHeader, fileHeader))
        return readFailure(input, failure);
    image.sectionTable = static_cast<uint32_t>(sectionTable);
    image.numberOfSections = h.NumberOfSections();
    auto unread = rawDataRanges(image, size);
    if (const auto [first, last] = stringTablePages(file, bytes, headersEnd, size); last > first) {
        if (input.held && platform::mapFileInto(file, first, bytes + first, last - first)) {
            // Not brought in here: the string scan reads every byte of it
            // on all cores, and each of its page faults maps many pages.
            unread.emplace_back(first, last);
            std::sort(unread.begin(), unread.end());
        }
    }
    uint64_t at = headersEnd;
    for (auto [start, end] : unread) {
        if (start > at && !readFully(bytes + at, start - at, at))
            return readFailure(input, failure);
        at = std::max(at, end);
    }
    if (size > at && !readFully(bytes + at, size - at, at))
        return readFailure(input, failure);
    image.rawDataInFile = true;
    image.rawDataMappable = input.held;
    return {};
}

Error loadLibrary(OpenedInput& input, ByteBuffer& bytes) {
    const uint64_t size = input.size;
    if (size > UINT32_MAX)
        return Error::malformedArchive(
            "the archive is larger than 4 GiB - 1 bytes, which its index cannot address");
    bytes = ByteBuffer::uninitialised(static_cast<size_t>(size));
    const uint64_t page = platform::pageSize();
    const uint64_t wholePages = size / page * page;
    bool mapped = false;
    if (wholePages >= MappedAtLeast && reinterpret_cast<uintptr_t>(bytes.data()) % page == 0) {
        mapped = input.held && platform::mapFileInto(input.file.native(), 0, bytes.data(),
                                                     static_cast<size_t>(wholePages));
        if (mapped)
            bringIn(bytes.data(), static_cast<size_t>(wholePages), 0, true);
    }
    const uint64_t readFrom = mapped ? wholePages : 0;
    if (!mapped) // in one step, not a fault a page
        bringIn(bytes.data(), bytes.size(), 0, false);
    if (size > readFrom)
        if (Error e = readInputAt(input, bytes.data() + readFrom,
                                  static_cast<size_t>(size - readFrom), readFrom))
            return e;
    return {};
}

Error commitOutput(OpenedInput& input, const std::string& outputPath,
                   const std::function<Error(platform::NativeFile)>& write,
                   const std::function<void()>& release) {
    Error abandoned;
    // In place, the output is the only copy of the unit: it reaches the disk
    // before it goes over the input. A new output can be made again.
    const platform::Durability durability = outputPath == input.path
                                                ? platform::Durability::OnlyCopy
                                                : platform::Durability::Rebuildable;
    const platform::SystemError failure = platform::replaceFile(
        outputPath,
        [&](platform::NativeFile to) {
            if ((abandoned = write(to)))
                return platform::WriteAbandoned;
            return inputChanged(input) ? platform::InputChanged : 0;
        },
        [&] {
            input.file.close();
            if (release)
                release();
        },
        durability);
    if (failure == platform::WriteAbandoned && abandoned)
        return std::move(abandoned.inFile(
            abandoned.kind() == ErrorKind::WriteFailure ? outputPath : input.path));
    if (failure == platform::EndOfFile || failure == platform::InputChanged)
        return readFailure(input, failure);
    if (failure)
        return platform::systemFailure(ErrorKind::WriteFailure, failure).inFile(outputPath);
    return {};
}

} // namespace obsnip
