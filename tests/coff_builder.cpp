#include "coff_builder.h"

#include "job/job.h"
#include "prune/prune.h"

#include <cstring>
#include <stdexcept>

namespace obsnip::test {

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    store16(b.data() + at, v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    store32(b.data() + at, v);
}

// Offsets count from the start of the table, its size field included, so no string gets offset 0
// and build can use 0 for "not in the table".
class StringTableBuilder {
  public:
    // A string added twice is stored twice, and offsets then keeps the later position. In a new
    // table "_external_a" gets offset 4 and takes 12 bytes with its terminator, so the next string
    // gets 16.
    uint32_t add(const std::string& s) {
        const auto offset = static_cast<uint32_t>(StringTableSizeField + bytes_.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
        offsets[s] = offset;
        return offset;
    }
    // The size counts its own field, so a table without strings is four bytes holding 4.
    std::vector<uint8_t> table() const {
        std::vector<uint8_t> t(StringTableSizeField);
        store32(t.data(), static_cast<uint32_t>(StringTableSizeField + bytes_.size()));
        t.insert(t.end(), bytes_.begin(), bytes_.end());
        return t;
    }
    std::map<std::string, uint32_t> offsets;

  private:
    std::vector<uint8_t> bytes_;
};

} // namespace

Built build(const Object& object) {
    Built out;
    StringTableBuilder strings;
    const size_t nsec = object.sections.size();
    const size_t sectionTable = 20 + size_t{object.optionalHeaderSize};
    // For typicalUnit the two section headers end at 100, the raw data starts at 100 and 612, the
    // relocations at 740 and 790, the symbol table at 810 and the string table at 990. A section
    // without data, relocations or line numbers keeps position 0 for that part, which is how its
    // header says there is none.
    size_t pos = sectionTable + 40 * nsec;
    out.rawData.assign(nsec, 0);
    out.relocations.assign(nsec, 0);
    std::vector<uint32_t> lines(nsec, 0);
    for (size_t i = 0; i < nsec; ++i)
        if (!object.sections[i].data.empty()) {
            out.rawData[i] = static_cast<uint32_t>(pos);
            pos += object.sections[i].data.size();
        }
    for (size_t i = 0; i < nsec; ++i)
        if (!object.sections[i].relocations.empty()) {
            out.relocations[i] = static_cast<uint32_t>(pos);
            pos += 10 * object.sections[i].relocations.size();
        }
    for (size_t i = 0; i < nsec; ++i)
        if (!object.sections[i].linenumbers.empty()) {
            lines[i] = static_cast<uint32_t>(pos);
            pos += 6 * object.sections[i].linenumbers.size();
        }
    // Auxiliary records take up record numbers too, so symbol indexes in relocations must count
    // them: "_compute" is the third symbol of typicalUnit but record 4.
    size_t records = 0;
    for (const Symbol& s : object.symbols)
        records += 1 + s.aux.size();
    if (!object.noSymbolTable) {
        out.symbolTable = static_cast<uint32_t>(pos);
        pos += 18 * records;
    }
    out.stringTable = static_cast<uint32_t>(pos);

    // The string table holds the symbols' long names, then the sections'.
    std::vector<uint32_t> symbolNames;
    // A name of exactly 8 characters still fits the field, without a terminator. Names must enter
    // the table before the headers and records are filled, because those store the offsets.
    for (const Symbol& s : object.symbols)
        symbolNames.push_back(!s.offset && (s.name.size() > 8 || s.longName) ? strings.add(s.name)
                                                                             : 0);
    std::vector<uint32_t> sectionNames;
    for (const Section& s : object.sections)
        sectionNames.push_back(s.name.size() > 8 ? strings.add(s.name) : 0);

    std::vector<uint8_t>& b = out.bytes;
    // The zero fill matters: it pads short names, marks long ones and leaves unset fields such as
    // the timestamp at 0. The string table is not part of pos.
    b.assign(pos, 0);
    put16(b, 0, MachineI386);
    put16(b, 2, static_cast<uint16_t>(nsec));
    put32(b, 8, out.symbolTable);
    put32(b, 12, static_cast<uint32_t>(object.noSymbolTable ? 0 : records));
    put16(b, 16, object.optionalHeaderSize);
    for (size_t i = 0; i < object.optionalHeaderSize; ++i)
        b[20 + i] = static_cast<uint8_t>(0xA0 + i % 16);

    for (size_t i = 0; i < nsec; ++i) {
        const Section& s = object.sections[i];
        const size_t h = sectionTable + 40 * i;
        // The field has room for the slash and seven digits; the reference is copied without a
        // terminator.
        if (s.name.size() > 8) {
            std::string ref = "/";
            ref += std::to_string(sectionNames[i]);
            std::memcpy(b.data() + h, ref.data(), ref.size());
        } else {
            std::memcpy(b.data() + h, s.name.data(), s.name.size());
        }
        // An uninitialised section states its size here while its raw data pointer stays 0.
        put32(b, h + 16, s.data.empty() ? s.bssSize : static_cast<uint32_t>(s.data.size()));
        put32(b, h + 20, out.rawData[i]);
        put32(b, h + 24, out.relocations[i]);
        put32(b, h + 28, lines[i]);
        put16(b, h + 32, static_cast<uint16_t>(s.relocations.size()));
        put16(b, h + 34, static_cast<uint16_t>(s.linenumbers.size()));
        put32(b, h + 36, s.characteristics);
        std::copy(s.data.begin(), s.data.end(), b.begin() + out.rawData[i]);
        for (size_t j = 0; j < s.relocations.size(); ++j) {
            const size_t r = out.relocations[i] + 10 * j;
            put32(b, r, s.relocations[j].virtualAddress);
            put32(b, r + 4, s.relocations[j].symbol);
            put16(b, r + 8, s.relocations[j].type);
        }
        for (size_t j = 0; j < s.linenumbers.size(); ++j) {
            put32(b, lines[i] + 6 * j, s.linenumbers[j].first);
            put16(b, lines[i] + 6 * j + 4, s.linenumbers[j].second);
        }
    }

    size_t at = out.symbolTable;
    for (size_t k = 0; k < object.symbols.size() && !object.noSymbolTable; ++k) {
        const Symbol& s = object.symbols[k];
        // For a long name the first four bytes stay zero and the offset goes into the next four. A
        // given offset is written unchecked, so a test can share a string or point into the middle
        // of one.
        if (s.offset) {
            put32(b, at + 4, *s.offset);
        } else if (symbolNames[k] != 0) {
            put32(b, at + 4, symbolNames[k]);
        } else {
            std::memcpy(b.data() + at, s.name.data(), s.name.size());
        }
        put32(b, at + 8, s.value);
        put16(b, at + 12, static_cast<uint16_t>(s.section));
        put16(b, at + 14, s.type);
        b[at + 16] = s.storageClass;
        b[at + 17] = static_cast<uint8_t>(s.aux.size());
        at += 18;
        for (const AuxRecord& a : s.aux) {
            std::memcpy(b.data() + at, a.data(), a.size());
            at += 18;
        }
    }
    // Extra strings come after all names, so offsets already written stay valid. No record refers
    // to them unless a symbol was given their offset.
    for (const std::string& s : object.extraStrings)
        strings.add(s);
    if (!object.noStringTable && !object.noSymbolTable) {
        const std::vector<uint8_t> table = strings.table();
        b.insert(b.end(), table.begin(), table.end());
    }
    out.stringOffsets = strings.offsets;
    return out;
}

// Byte i ends up as i * 7 + 1 modulo 256 (1, 8, 15, and 4 at i = 37). Any 256 bytes in a row
// differ, so data copied from a wrong position shows up in a comparison.
Section code(uint32_t size, std::vector<Reloc> relocations) {
    Section s{".text", TextFlags, std::vector<uint8_t>(size, 0xCC), 0, std::move(relocations), {}};
    for (uint32_t i = 0; i < size; ++i)
        s.data[i] = static_cast<uint8_t>(i * 7 + 1);
    return s;
}

// Bytes count up from 0x80, so the 0x80 bytes of typicalUnit run to 0xFF without a repeat.
Section data(uint32_t size, std::vector<Reloc> relocations) {
    Section s{".data", DataFlags, std::vector<uint8_t>(size), 0, std::move(relocations), {}};
    for (uint32_t i = 0; i < size; ++i)
        s.data[i] = static_cast<uint8_t>(0x80 + i);
    return s;
}

// The length and relocation count are taken from the caller, not from a section, so they must be
// changed together with it. The symbol takes two records.
Symbol sectionSymbol(const std::string& name, int16_t number, uint32_t length,
                     uint16_t relocations) {
    AuxRecord aux{};
    store32(aux.data(), length);
    store16(aux.data() + 4, relocations);
    return Symbol{name, 0, number, ClassStatic, 0, {aux}, false, std::nullopt};
}

AuxRecord weakExternalAux(uint32_t tagIndex) {
    AuxRecord aux{};
    store32(aux.data(), tagIndex);
    store32(aux.data() + 4, 3); // search alias
    return aux;
}

// The section is passed as 0 because Symbol's default of 1 would make this a defined symbol.
Symbol weakExternal(const std::string& name, uint32_t tagIndex) {
    return Symbol{name, 0, 0, SymClassWeakExternal, 0, {weakExternalAux(tagIndex)}};
}

uint32_t slotOf(const Object& object, const std::string& name) {
    std::optional<uint32_t> found;
    uint32_t slot = 0;
    for (const Symbol& sym : object.symbols) {
        if (sym.name == name) {
            if (found)
                throw std::logic_error("more than one symbol is named " + name);
            found = slot;
        }
        slot += 1 + static_cast<uint32_t>(sym.aux.size());
    }
    if (!found)
        throw std::logic_error("no symbol is named " + name);
    return *found;
}

Object plainUnit() {
    Object o;
    o.sections = {code(0x40, {{0x04, 2}}), data(0x10)};
    o.symbols = {sectionSymbol(".text", 1, 0x40, 1), Symbol{"_compute", 0, 1},
                 Symbol{"_other", 0, 0}};
    return o;
}

Object typicalUnit(uint32_t initialization, uint32_t finalization) {
    Object o;
    o.sections = {code(0x200, {{0x0C, 4}, {0x58, 5}, {0x1A0, 5}, {0x1C8, 6}, {0x1F4, 7}}),
                  data(0x80, {{0x00, 4, RelocDir32}, {0x10, 9, RelocDir32}})};
    o.symbols = {sectionSymbol(".text", 1, 0x200, 5),
                 sectionSymbol(".data", 2, 0x80, 2),
                 Symbol{"_compute", 0x0C, 1},
                 Symbol{"_external_a", 0, 0},
                 Symbol{"_external_b", 0, 0},
                 Symbol{"_System_HandleFinallyThunk", 0, 0},
                 Symbol{"initialization", initialization, 1},
                 Symbol{"Finalization", finalization, 1}};
    return o;
}

// The view points into the vector, so it must not be used after the vector has grown or been
// replaced.
CoffFileHeader fileHeader(std::vector<uint8_t>& image) {
    return CoffFileHeader(image.data());
}

// The index starts at 0, while a symbol's section number starts at 1: section number 2 is index 1
// here.
CoffSectionHeader sectionHeader(std::vector<uint8_t>& image, uint32_t index) {
    const size_t at = 20 + size_t{fileHeader(image).SizeOfOptionalHeader()} + 40 * size_t{index};
    if (at + 40 > image.size())
        throw std::out_of_range("section header");
    return CoffSectionHeader(image.data() + at);
}

// The index counts auxiliary records as well.
CoffSymbol symbolRecord(std::vector<uint8_t>& image, uint32_t index) {
    const size_t at = fileHeader(image).PointerToSymbolTable() + 18 * size_t{index};
    if (at + 18 > image.size())
        throw std::out_of_range("symbol record");
    return CoffSymbol(image.data() + at);
}

CoffRelocation relocationRecord(std::vector<uint8_t>& image, uint32_t section, uint32_t index) {
    const size_t at = sectionHeader(image, section).PointerToRelocations() + 10 * size_t{index};
    if (at + 10 > image.size())
        throw std::out_of_range("relocation record");
    return CoffRelocation(image.data() + at);
}

// A first byte of 0 means the name is in the string table, or empty when the offset is 0 too. The
// table follows the last record directly: in typicalUnit it starts at 810 + 18 * 10 = 990, so
// offset 4 is byte 994. The length is bounded by the image's end in case no terminator follows.
std::string nameOf(std::vector<uint8_t>& image, uint32_t index) {
    CoffSymbol sym = symbolRecord(image, index);
    if (sym.data()[0] != 0)
        return std::string(sym.ShortName());
    if (sym.Offset() == 0)
        return {};
    const size_t at = fileHeader(image).PointerToSymbolTable() +
                      18 * size_t{fileHeader(image).NumberOfSymbols()} + sym.Offset();
    if (at >= image.size())
        throw std::out_of_range("long name");
    const auto* p = reinterpret_cast<const char*>(image.data() + at);
    return std::string(p, strnlen(p, image.size() - at));
}

RunState loadState(const std::vector<uint8_t>& bytes) {
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    if (Error e = validateImage(state.image))
        throw std::runtime_error("fixture is malformed: " + e.text());
    deriveRunState(state);
    buildCatalogue(state.catalogue, state.image);
    return state;
}

std::vector<uint8_t> writeImage(RunState& state) {
    OutputPieces pieces;
    if (Error e = gatherOutput(state, pieces))
        throw std::runtime_error("fixture cannot be written: " + e.text());
    const ByteBuffer out = flattenOutput(state, pieces);
    return {out.data(), out.data() + out.size()};
}

Processed process(const std::vector<uint8_t>& bytes) {
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    Processed result;
    ByteBuffer output;
    std::vector<std::string> warnings;
    result.error = message(processImage(state, output, &warnings));
    result.warned = state.moduleSymbolsMissing;
    if (!result.error) {
        result.output.assign(output.data(), output.data() + output.size());
        result.warnings = std::move(warnings);
    }
    return result;
}

} // namespace obsnip::test
