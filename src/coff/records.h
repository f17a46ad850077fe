// The records of a 32-bit COFF object, as views over the bytes of an image.
// A view holds a pointer to the first byte of its record; the caller has
// checked that the whole record lies inside the image (see image.h).
#pragma once

#include "coff/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace obsnip {

constexpr uint16_t MachineI386 = 0x14C;

// Section flags the tool looks at.
constexpr uint32_t ScnCntCode = 0x20;
constexpr uint32_t ScnLnkComdat = 0x1000;
constexpr uint32_t ScnLnkNRelocOvfl = 0x01000000;

// Storage classes and section numbers the tool looks at.
constexpr uint8_t SymClassExternal = 2;
constexpr uint8_t SymClassStatic = 3;
constexpr uint8_t SymClassFunction = 101; // .bf, .lf and .ef records
constexpr uint8_t SymClassWeakExternal = 105;
constexpr int16_t SymUndefined = 0;
constexpr int16_t SymAbsolute = -1;
constexpr int16_t SymDebug = -2;
// Type of a function: complex type "function", base type none.
constexpr uint16_t SymTypeFunction = 0x20;

#define OBSNIP_FIELD(Type, Name, Offset)                                                           \
    Type Name() const {                                                                            \
        return load<Type>(p_ + (Offset));                                                          \
    }                                                                                              \
    void set##Name(Type v) const {                                                                 \
        store<Type>(p_ + (Offset), v);                                                             \
    }

class RecordView {
  public:
    explicit RecordView(uint8_t* p) : p_(p) {}
    uint8_t* data() const { return p_; }

  protected:
    template <class T> static T load(const uint8_t* p) {
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(*p);
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(load16(p));
        else
            return static_cast<T>(load32(p));
    }
    template <class T> static void store(uint8_t* p, T v) {
        if constexpr (sizeof(T) == 1)
            *p = static_cast<uint8_t>(v);
        else if constexpr (sizeof(T) == 2)
            store16(p, static_cast<uint16_t>(v));
        else
            store32(p, static_cast<uint32_t>(v));
    }
    uint8_t* p_;
};

class CoffFileHeader : public RecordView {
  public:
    static constexpr size_t Size = 20;
    using RecordView::RecordView;
    OBSNIP_FIELD(uint16_t, Machine, 0)
    OBSNIP_FIELD(uint16_t, NumberOfSections, 2)
    OBSNIP_FIELD(uint32_t, TimeDateStamp, 4)
    OBSNIP_FIELD(uint32_t, PointerToSymbolTable, 8)
    OBSNIP_FIELD(uint32_t, NumberOfSymbols, 12)
    OBSNIP_FIELD(uint16_t, SizeOfOptionalHeader, 16)
    OBSNIP_FIELD(uint16_t, Characteristics, 18)
};

class CoffSectionHeader : public RecordView {
  public:
    static constexpr size_t Size = 40;
    static constexpr size_t NameSize = 8;
    using RecordView::RecordView;
    // The 8-byte name field as stored: up to its first NUL.
    std::string_view Name() const;
    OBSNIP_FIELD(uint32_t, VirtualSize, 8)
    OBSNIP_FIELD(uint32_t, VirtualAddress, 12)
    OBSNIP_FIELD(uint32_t, SizeOfRawData, 16)
    OBSNIP_FIELD(uint32_t, PointerToRawData, 20)
    OBSNIP_FIELD(uint32_t, PointerToRelocations, 24)
    OBSNIP_FIELD(uint32_t, PointerToLinenumbers, 28)
    OBSNIP_FIELD(uint16_t, NumberOfRelocations, 32)
    OBSNIP_FIELD(uint16_t, NumberOfLinenumbers, 34)
    OBSNIP_FIELD(uint32_t, Characteristics, 36)
};

class CoffRelocation : public RecordView {
  public:
    static constexpr size_t Size = 10;
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, VirtualAddress, 0)
    OBSNIP_FIELD(uint32_t, SymbolTableIndex, 4)
    OBSNIP_FIELD(uint16_t, Type, 8)
};

// A line-number entry: when Linenumber is 0 the first field is the symbol
// index of the function the following entries belong to, else an address.
class CoffLinenumber : public RecordView {
  public:
    static constexpr size_t Size = 6;
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, SymbolTableIndex, 0)
    OBSNIP_FIELD(uint16_t, Linenumber, 4)
};

class CoffSymbol : public RecordView {
  public:
    static constexpr size_t Size = 18;
    static constexpr size_t NameSize = 8;
    using RecordView::RecordView;
    // The inline name: the name field up to its first NUL, at most 8 bytes.
    std::string_view ShortName() const;
    // A long name has a zero first byte; Offset then locates it in the string table.
    bool hasLongName() const { return p_[0] == 0 && Offset() != 0; }
    OBSNIP_FIELD(uint32_t, Zeroes, 0)
    OBSNIP_FIELD(uint32_t, Offset, 4)
    OBSNIP_FIELD(uint32_t, Value, 8)
    OBSNIP_FIELD(int16_t, SectionNumber, 12)
    OBSNIP_FIELD(uint16_t, Type, 14)
    OBSNIP_FIELD(uint8_t, StorageClass, 16)
    OBSNIP_FIELD(uint8_t, NumberOfAuxSymbols, 17)

    // A removed record is written as an empty-named local symbol of no
    // section: name field 00 01 00 00 00 00 00 00 (an inline name that starts
    // with NUL, so every reader shows it empty and no string is needed), Value
    // 0, SectionNumber IMAGE_SYM_DEBUG (-2), Type 0, StorageClass static, no
    // auxiliary records. Linkers pass over records of that section number, as
    // they do over .file records. A record of zero bytes would read as a
    // local symbol of the reserved section 0.
    void setRemoved() const;
    // A removed record that the output still names (a kept relocation, a
    // kept weak external's fallback) must resolve, so it is a local absolute
    // symbol of Value 0 instead, with an inline `name` (at most 8 bytes) that
    // no other record has: lld takes an empty name only for a symbol in a
    // section and crashes writing a symbol table with an empty-named absolute
    // one, and two absolute locals of one name would be duplicates to a
    // second run.
    void setRemovedNamed(std::string_view name) const;
    // The removed form, or the absolute empty-named form earlier versions
    // wrote for a record that stayed named. A named removed record is an
    // ordinary local symbol to every reader, this tool included. Most
    // records are told apart by their first two bytes.
    bool isRemoved() const { return p_[0] == 0 && p_[1] == 1 && isRemovedRecord(); }

    // A function definition: external, of function type, in a section. Its
    // auxiliary record holds symbol indices and a line-number position.
    bool isFunctionDefinition() const {
        return StorageClass() == SymClassExternal && Type() == SymTypeFunction &&
               SectionNumber() > 0 && NumberOfAuxSymbols() > 0;
    }

  private:
    bool isRemovedRecord() const; // all of isRemoved but the first two bytes
};

// Auxiliary record of a section symbol ("section definition").
class CoffAuxSectionDefinition : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, Length, 0)
    OBSNIP_FIELD(uint16_t, NumberOfRelocations, 4)
    OBSNIP_FIELD(uint16_t, NumberOfLinenumbers, 6)
    OBSNIP_FIELD(uint32_t, CheckSum, 8)
    OBSNIP_FIELD(uint16_t, Number, 12) // the associated section, for Selection 5
    OBSNIP_FIELD(uint8_t, Selection, 14)
};

// COMDAT selection of a section that is linked with another (Number).
constexpr uint8_t ComdatSelectAssociative = 5;

// Auxiliary record of a function definition.
class CoffAuxFunctionDefinition : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, TagIndex, 0) // the function's .bf record
    OBSNIP_FIELD(uint32_t, TotalSize, 4)
    OBSNIP_FIELD(uint32_t, PointerToLinenumber, 8)    // file position, 0 for none
    OBSNIP_FIELD(uint32_t, PointerToNextFunction, 12) // symbol index, 0 for none
};

// Auxiliary record of a .bf record: PointerToNextFunction as above.
class CoffAuxBeginFunction : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint16_t, Linenumber, 4)
    OBSNIP_FIELD(uint32_t, PointerToNextFunction, 12)
};

// Auxiliary record of a weak external: TagIndex is the symbol it falls back to.
class CoffAuxWeakExternal : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, TagIndex, 0)
};

#undef OBSNIP_FIELD

// The fields of a record's first auxiliary record that hold symbol indices,
// by their offset in it: a weak external's TagIndex (its fallback), a function
// definition's TagIndex (its .bf record) and PointerToNextFunction, and a .bf
// record's PointerToNextFunction. In the function records 0 means none.
struct AuxIndexFields {
    uint8_t count = 0;
    uint8_t offset[2] = {};
    bool zeroIsNone = false;
};
inline AuxIndexFields auxIndexFields(const CoffSymbol& sym) {
    if (sym.NumberOfAuxSymbols() == 0)
        return {};
    if (sym.StorageClass() == SymClassWeakExternal)
        return {1, {0, 0}, false};
    if (sym.isFunctionDefinition())
        return {2, {0, 12}, true};
    if (sym.StorageClass() == SymClassFunction && sym.ShortName() == ".bf")
        return {1, {12, 0}, true};
    return {};
}

// Records whose inline name is "MMMMMMMM" (all eight bytes) are placeholders
// that the output leaves out.
inline bool hasDroppedName(const CoffSymbol& sym) {
    return load32(sym.data()) == 0x4D4D4D4Du && load32(sym.data() + 4) == 0x4D4D4D4Du;
}

// Only the low byte decides: exactly the code flag, no other flag of that
// byte. Alignment and permission bits above it do not matter.
inline bool isCodeSection(const CoffSectionHeader& header) {
    return (header.Characteristics() & 0xFF) == ScnCntCode;
}

// The string table's size field; the table holds it and the strings after it.
constexpr uint32_t StringTableSizeField = 4;

} // namespace obsnip
