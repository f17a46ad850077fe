// The state of one run: the two images, what validation found in the input,
// the string catalogue and what the pruning passes decided for the writer.
// main owns one and hands it to every pass by reference.
#pragma once

#include "coff/buffer.h"
#include "coff/records.h"
#include "strings/catalogue.h"

#include <cstdint>
#include <optional>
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

// What the cut of one code section decided (all zero for a section not cut).
struct SectionCut {
    bool cut = false;
    uint32_t cutStart = 0;
    uint32_t cutSize = 0;
    uint32_t removedRelocations = 0;
    std::vector<bool> removed; // per relocation record: dropped by the cut

    bool drops(uint32_t relocation) const { return cut && removed[relocation]; }
};

struct RunState {
    ByteBuffer inputImage;
    ByteBuffer outputImage;
    uint32_t symbolTable = 0; // position of the first symbol record
    StringCatalogue catalogue;
    uint32_t stringTableOffset = 0;
    uint32_t symbolCount = 0;
    uint32_t inputSize = 0;
    uint32_t writtenSymbols = 0;

    // Found by validation.
    uint32_t sectionTable = 0; // position of the first section header
    uint16_t numberOfSections = 0;
    std::vector<Area> areas;       // in file order, none overlapping
    std::vector<bool> isAuxiliary; // per symbol record: an auxiliary record, not a symbol

    // Decided by the pruning passes.
    std::vector<uint32_t> moduleSymbols; // records that keep "initialization" or "Finalization"
    std::vector<uint32_t> weakExternals; // auxiliary slots of the weak externals that stay
    std::vector<SectionCut> cuts;        // per section header
    bool moduleSymbolsMissing = false;

    CoffFileHeader fileHeader() const { return CoffFileHeader(inputImage.data()); }
    CoffSectionHeader section(uint32_t i) const {
        return CoffSectionHeader(inputImage.data() + sectionTable + i * CoffSectionHeader::Size);
    }
    CoffSymbol symbol(uint32_t i) const {
        return CoffSymbol(inputImage.data() + symbolTable + i * CoffSymbol::Size);
    }
    CoffRelocation relocation(const CoffSectionHeader& s, uint32_t j) const {
        return CoffRelocation(inputImage.data() + s.PointerToRelocations() +
                              j * CoffRelocation::Size);
    }
    CoffLinenumber linenumber(const CoffSectionHeader& s, uint32_t j) const {
        return CoffLinenumber(inputImage.data() + s.PointerToLinenumbers() +
                              j * CoffLinenumber::Size);
    }
};

// Checks every area of the input once, before any pass changes a byte, and
// records what it found in the state. Returns what is wrong, if anything.
std::optional<std::string> validateImage(RunState& state);

// Sets the positions and counts that every pass reads from the file header.
void deriveRunState(RunState& state);

// A section name of the form "/nnn" (1 to 7 decimal digits, NUL-padded) names
// the string at offset nnn of the string table.
std::optional<uint32_t> sectionNameOffset(const CoffSectionHeader& header);

} // namespace obsnip
