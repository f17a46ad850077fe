// Builds COFF objects in memory from a short description, laid out in the
// usual order: file header, optional header, section headers, the raw data of
// every section, every relocation table, every line-number table, the symbol
// table and the string table.
#pragma once

#include "error/error.h"
#include "state/run_state.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace obsnip::test {

constexpr uint32_t TextFlags = 0x60500020; // code, 16-byte aligned, execute and read
constexpr uint32_t DataFlags = 0xC0300040; // initialised data, read and write
constexpr uint32_t BssFlags = 0xC0300080;  // uninitialised data
constexpr uint16_t RelocDir32 = 0x06;
constexpr uint16_t RelocRel32 = 0x14;
constexpr uint8_t ClassExternal = 2;
constexpr uint8_t ClassStatic = 3;

using AuxRecord = std::array<uint8_t, 18>;

struct Reloc {
    uint32_t virtualAddress;
    uint32_t symbol;
    uint16_t type = RelocRel32;
};

struct Section {
    std::string name; // longer than 8 characters: written as "/nnn"
    uint32_t characteristics = TextFlags;
    std::vector<uint8_t> data; // raw data in the file
    uint32_t bssSize = 0;      // with no data: SizeOfRawData, PointerToRawData 0
    std::vector<Reloc> relocations;
    std::vector<std::pair<uint32_t, uint16_t>> linenumbers;
};

struct Symbol {
    std::string name; // longer than 8 characters, or longName: a string of its own
    uint32_t value = 0;
    int16_t section = 1;
    uint8_t storageClass = ClassExternal;
    uint16_t type = 0;
    std::vector<AuxRecord> aux;
    bool longName = false;
    std::optional<uint32_t> offset; // a long name at this offset, no string added
};

struct Object {
    uint16_t optionalHeaderSize = 0;
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
    std::vector<std::string> extraStrings; // appended to the string table
    bool noStringTable = false;            // the file ends with the symbol table
    bool noSymbolTable = false;            // PointerToSymbolTable 0, no records
};

struct Built {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> rawData;     // per section
    std::vector<uint32_t> relocations; // per section
    uint32_t symbolTable = 0;
    uint32_t stringTable = 0;
    std::map<std::string, uint32_t> stringOffsets;
};

Built build(const Object& object);

// A code section of `size` bytes (filled with 0xCC) with these relocations.
Section code(uint32_t size, std::vector<Reloc> relocations = {});
Section data(uint32_t size, std::vector<Reloc> relocations = {});
// The section symbol assemblers write: static, with a section-definition aux.
Symbol sectionSymbol(const std::string& name, int16_t number, uint32_t length,
                     uint16_t relocations);
AuxRecord weakExternalAux(uint32_t tagIndex);
// A weak external (no section, Value 0) that falls back to record `tagIndex`.
Symbol weakExternal(const std::string& name, uint32_t tagIndex);
// The record index of the one symbol named `name` (its aux records counted
// before it); throws when no symbol or more than one has that name.
uint32_t slotOf(const Object& object, const std::string& name);

// The typical unit: code of 0x200 bytes with relocations at 0x0C, 0x58,
// 0x1A0, 0x1C8 and 0x1F4 (the last uses the "HandleFinally" symbol, 0x1C8
// another name) and data of 0x80 bytes with two. Records: 0-3 the section
// symbols with their aux records, 4 "_compute", 5 "_external_a",
// 6 "_external_b", 7 the "HandleFinally" symbol, 8 "initialization",
// 9 "Finalization" (list entries 0 to 7).
Object typicalUnit(uint32_t initialization = 0x1E0, uint32_t finalization = 0x1C0);
// Code of 0x40 bytes with one relocation, data of 0x10, and no module
// symbols: an object that goes out as it came in.
Object plainUnit();

// Views over a built or written image.
CoffFileHeader fileHeader(std::vector<uint8_t>& image);
CoffSectionHeader sectionHeader(std::vector<uint8_t>& image, uint32_t index);
CoffSymbol symbolRecord(std::vector<uint8_t>& image, uint32_t index);
CoffRelocation relocationRecord(std::vector<uint8_t>& image, uint32_t section, uint32_t index);
// The name of symbol `index` of an image, resolved from its string table.
std::string nameOf(std::vector<uint8_t>& image, uint32_t index);

// A run state over a copy of `bytes`, validated and derived.
RunState loadState(const std::vector<uint8_t>& bytes);

// What the writer makes of the state as it stands (it edits the image: once).
std::vector<uint8_t> writeImage(RunState& state);

// What a job's error says, or nothing when it did not fail.
inline std::optional<std::string> message(const Error& error) {
    return error ? std::optional<std::string>(error.text()) : std::nullopt;
}

struct Processed {
    std::optional<std::string> error;
    std::vector<uint8_t> output;
    bool warned = false;               // "Module symbols not found"
    std::vector<std::string> warnings; // removedWithCodeWarnings
};
// The whole in-memory job on `bytes`.
Processed process(const std::vector<uint8_t>& bytes);

} // namespace obsnip::test
