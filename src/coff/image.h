// The validated input image: the object's bytes, where each of its areas
// lies, and which symbol slots are auxiliary records. Validation finds and
// checks every area once, before any pass changes a byte, so the passes and
// the writer can take views without further checks.
#pragma once

#include "coff/buffer.h"
#include "coff/records.h"
#include "error/error.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace obsnip {

enum class AreaKind : uint8_t {
    Headers,
    RawData,
    Relocations,
    Linenumbers,
    SymbolTable,
    StringTable
};

// A range of the input file that the writer carries: the headers (file
// header, optional header and section headers), or one table or block of raw
// data. Only areas of at least one byte are listed.
struct Area {
    AreaKind kind;
    uint32_t section; // 0-based section index for section areas
    uint32_t start;
    uint32_t size;
    uint32_t end() const { return start + size; }
};

// One flag per symbol record, 64 to a word. Asked of every record by most
// passes, so the test is a shift and a mask (a std::vector<bool> works the
// word out from a signed difference first). Two threads may set flags at
// once only in different words.
class RecordFlags {
  public:
    void assign(size_t count) {
        words_.assign((count + 63) / 64, 0);
        size_ = count;
    }
    void clear() {
        words_.clear();
        size_ = 0;
    }
    size_t size() const { return size_; }
    bool operator[](size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
    bool operator==(const RecordFlags&) const = default;

  private:
    std::vector<uint64_t> words_;
    size_t size_ = 0;
};

struct CoffImage {
    // The input's bytes. When rawDataInFile is set, the raw data of the
    // sections was not read (those bytes are unspecified here): the writer
    // copies it from inputFile, and a checksum reads it from there.
    ByteBuffer inputImage;
    bool rawDataInFile = false;
    platform::NativeFile inputFile = platform::NoFile;
    // Raw data left in the file may also be mapped over its place in the
    // image to be read (platform::mapFileInto): the file is held off
    // writers.
    bool rawDataMappable = false;

    uint32_t inputSize = 0;
    uint32_t sectionTable = 0; // position of the first section header
    uint16_t numberOfSections = 0;
    uint32_t symbolTable = 0; // position of the first symbol record
    uint32_t symbolCount = 0;
    uint32_t stringTableOffset = 0;  // where the string table is or would be
    bool stringTablePresent = false; // the input has one
    uint32_t stringTableSize = 0;    // its bytes, size field included (4 when empty)
    std::vector<Area> areas;         // in file order, none overlapping
    RecordFlags isAuxiliary;         // per symbol record: an auxiliary record, not a symbol

    CoffFileHeader fileHeader() const { return CoffFileHeader(inputImage.data()); }
    CoffSectionHeader section(uint32_t i) const {
        return CoffSectionHeader(inputImage.data() + sectionTable + i * CoffSectionHeader::Size);
    }
    CoffSymbol symbol(uint32_t i) const {
        return CoffSymbol(inputImage.data() + symbolTable + size_t{i} * CoffSymbol::Size);
    }
    // The record whose slot `index` is: itself, or the record an auxiliary
    // slot belongs to.
    uint32_t owningRecord(uint32_t index) const {
        while (index > 0 && isAuxiliary[index])
            --index;
        return index;
    }
    CoffRelocation relocation(const CoffSectionHeader& s, uint32_t j) const {
        return CoffRelocation(inputImage.data() + s.PointerToRelocations() +
                              j * CoffRelocation::Size);
    }
    CoffLinenumber linenumber(const CoffSectionHeader& s, uint32_t j) const {
        return CoffLinenumber(inputImage.data() + s.PointerToLinenumbers() +
                              j * CoffLinenumber::Size);
    }
    const char* stringTable() const {
        return reinterpret_cast<const char*>(inputImage.data()) + stringTableOffset;
    }
    // Reads `size` bytes at `offset` of the input into `into`: from the
    // input file where rawDataInFile leaves raw data, else from the image.
    // 0, or what failed (platform::EndOfFile for a file that shrank).
    platform::SystemError readInput(uint8_t* into, size_t size, uint64_t offset) const {
        if (rawDataInFile)
            return platform::readAt(inputFile, into, size, offset);
        std::memcpy(into, inputImage.data() + offset, size);
        return 0;
    }
};

// Checks every area of the image once and records where they lie, on up to
// `threads` threads (0: as many as the process may run on). A
// MalformedObject says what is wrong.
Error validateImage(CoffImage& image, unsigned threads = 1);

// A section name of the form "/nnn" (1 to 7 decimal digits, NUL-padded) names
// the string at offset nnn of the string table. Inline: asked of every
// section by several passes, and most names do not start with '/'.
inline std::optional<uint32_t> sectionNameOffset(const CoffSectionHeader& header) {
    const uint8_t* name = header.data();
    if (name[0] != '/')
        return std::nullopt;
    uint32_t value = 0;
    size_t i = 1;
    for (; i < CoffSectionHeader::NameSize && name[i] >= '0' && name[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(name[i] - '0');
    if (i == 1)
        return std::nullopt;
    for (size_t k = i; k < CoffSectionHeader::NameSize; ++k)
        if (name[k] != 0)
            return std::nullopt;
    return value;
}

} // namespace obsnip
