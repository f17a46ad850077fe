// The records of a 32-bit COFF object, as views over the bytes of an image.
// A view holds a pointer to the first byte of its record; the caller has
// checked that the whole record lies inside the image (see image.h).
#pragma once

#include "coff/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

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
// A weak external's Characteristics: the linker takes the fallback as a
// definition of the name (IMAGE_WEAK_EXTERN_SEARCH_ALIAS).
constexpr uint32_t WeakExternSearchAlias = 3;

// The record views' out-of-line parts.
// A fixed-size name field: up to its first NUL, or all of it.
std::string_view fixedName(const uint8_t* field, size_t size);
// The removed record of a symbol (see BasicCoffSymbol::setRemoved), and its
// named form.
void writeRemovedRecord(uint8_t* record);
void writeRemovedRecord(uint8_t* record, std::string_view name);
// Whether a symbol record is either removed form, all but its first two
// bytes compared.
bool isRemovedRecord(const uint8_t* record);

// Each record is a view template over the byte type: BasicX<uint8_t> reads
// and writes the record (the passes' edits), BasicX<const uint8_t> only reads
// (the archive reading members it does not edit). The aliases CoffX and
// ConstCoffX name the two; a writable view converts to the read-only one.
#define OBSNIP_FIELD(Type, Name, Offset)                                                           \
    Type Name() const {                                                                            \
        return this->template load<Type>(this->p_ + (Offset));                                     \
    }                                                                                              \
    void set##Name(Type v) const requires Writable<Byte> {                                         \
        this->template store<Type>(this->p_ + (Offset), v);                                        \
    }

template <class Byte>
concept Writable = !std::is_const_v<Byte>;

template <class Byte> class BasicRecordView {
  public:
    static_assert(std::is_same_v<std::remove_const_t<Byte>, uint8_t>);
    explicit BasicRecordView(Byte* p) : p_(p) {}
    // A writable view read through: the same record, its bytes left alone.
    template <class From>
    requires(!Writable<Byte> && std::is_same_v<From, uint8_t>)
        BasicRecordView(const BasicRecordView<From>& writable)
        : p_(writable.data()) {}
    Byte* data() const { return p_; }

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
    Byte* p_;
};

template <class Byte> class BasicCoffFileHeader : public BasicRecordView<Byte> {
  public:
    static constexpr size_t Size = 20;
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint16_t, Machine, 0)
    OBSNIP_FIELD(uint16_t, NumberOfSections, 2)
    OBSNIP_FIELD(uint32_t, TimeDateStamp, 4)
    OBSNIP_FIELD(uint32_t, PointerToSymbolTable, 8)
    OBSNIP_FIELD(uint32_t, NumberOfSymbols, 12)
    OBSNIP_FIELD(uint16_t, SizeOfOptionalHeader, 16)
    OBSNIP_FIELD(uint16_t, Characteristics, 18)
};
using CoffFileHeader = BasicCoffFileHeader<uint8_t>;
using ConstCoffFileHeader = BasicCoffFileHeader<const uint8_t>;

template <class Byte> class BasicCoffSectionHeader : public BasicRecordView<Byte> {
  public:
    static constexpr size_t Size = 40;
    static constexpr size_t NameSize = 8;
    using BasicRecordView<Byte>::BasicRecordView;
    // The 8-byte name field as stored: up to its first NUL.
    std::string_view Name() const { return fixedName(this->p_, NameSize); }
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
using CoffSectionHeader = BasicCoffSectionHeader<uint8_t>;
using ConstCoffSectionHeader = BasicCoffSectionHeader<const uint8_t>;

template <class Byte> class BasicCoffRelocation : public BasicRecordView<Byte> {
  public:
    static constexpr size_t Size = 10;
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint32_t, VirtualAddress, 0)
    OBSNIP_FIELD(uint32_t, SymbolTableIndex, 4)
    OBSNIP_FIELD(uint16_t, Type, 8)
};
using CoffRelocation = BasicCoffRelocation<uint8_t>;
using ConstCoffRelocation = BasicCoffRelocation<const uint8_t>;

// A line-number entry: when Linenumber is 0 the first field is the symbol
// index of the function the following entries belong to, else an address.
template <class Byte> class BasicCoffLinenumber : public BasicRecordView<Byte> {
  public:
    static constexpr size_t Size = 6;
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint32_t, SymbolTableIndex, 0)
    OBSNIP_FIELD(uint16_t, Linenumber, 4)
};
using CoffLinenumber = BasicCoffLinenumber<uint8_t>;
using ConstCoffLinenumber = BasicCoffLinenumber<const uint8_t>;

template <class Byte> class BasicCoffSymbol : public BasicRecordView<Byte> {
  public:
    static constexpr size_t Size = 18;
    static constexpr size_t NameSize = 8;
    using BasicRecordView<Byte>::BasicRecordView;
    // The inline name: the name field up to its first NUL, at most 8 bytes.
    std::string_view ShortName() const { return fixedName(this->p_, NameSize); }
    // The rule that tells a record's name: a long name has a zero first byte
    // and a non-zero Offset, which locates it in the string table; any other
    // record has its inline name (empty when the first byte is zero). Only
    // the first byte decides, never Zeroes as a whole.
    bool hasLongName() const { return this->p_[0] == 0 && Offset() != 0; }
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
    void setRemoved() const requires Writable<Byte> { writeRemovedRecord(this->p_); }
    // A removed record that the output still names (a kept relocation, a
    // kept weak external's fallback) must resolve, so it is a local absolute
    // symbol of Value 0 instead, with an inline `name` (at most 8 bytes) that
    // no other record has: lld takes an empty name only for a symbol in a
    // section and crashes writing a symbol table with an empty-named absolute
    // one, and two absolute locals of one name would be duplicates to a
    // second run.
    void setRemovedNamed(std::string_view name) const requires Writable<Byte> {
        writeRemovedRecord(this->p_, name);
    }
    // The removed form, or the absolute empty-named form of a removed record
    // that stayed named, which objects trimmed before names were given to
    // such records hold. A named removed record is an ordinary local symbol
    // to every reader, this tool included. Most records are told apart by
    // their first two bytes.
    bool isRemoved() const {
        return this->p_[0] == 0 && this->p_[1] == 1 && isRemovedRecord(this->p_);
    }

    // A function definition: external, of function type, in a section. Its
    // auxiliary record holds symbol indices and a line-number position.
    bool isFunctionDefinition() const {
        return StorageClass() == SymClassExternal && Type() == SymTypeFunction &&
               SectionNumber() > 0 && NumberOfAuxSymbols() > 0;
    }
};
using CoffSymbol = BasicCoffSymbol<uint8_t>;
using ConstCoffSymbol = BasicCoffSymbol<const uint8_t>;

// Auxiliary record of a section symbol ("section definition").
template <class Byte> class BasicCoffAuxSectionDefinition : public BasicRecordView<Byte> {
  public:
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint32_t, Length, 0)
    OBSNIP_FIELD(uint16_t, NumberOfRelocations, 4)
    OBSNIP_FIELD(uint16_t, NumberOfLinenumbers, 6)
    OBSNIP_FIELD(uint32_t, CheckSum, 8)
    OBSNIP_FIELD(uint16_t, Number, 12) // the associated section, for Selection 5
    OBSNIP_FIELD(uint8_t, Selection, 14)
};
using CoffAuxSectionDefinition = BasicCoffAuxSectionDefinition<uint8_t>;
using ConstCoffAuxSectionDefinition = BasicCoffAuxSectionDefinition<const uint8_t>;

// COMDAT selection of a section that is linked with another (Number).
constexpr uint8_t ComdatSelectAssociative = 5;

// Auxiliary record of a function definition.
template <class Byte> class BasicCoffAuxFunctionDefinition : public BasicRecordView<Byte> {
  public:
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint32_t, TagIndex, 0) // the function's .bf record
    OBSNIP_FIELD(uint32_t, TotalSize, 4)
    OBSNIP_FIELD(uint32_t, PointerToLinenumber, 8)    // file position, 0 for none
    OBSNIP_FIELD(uint32_t, PointerToNextFunction, 12) // symbol index, 0 for none
};
using CoffAuxFunctionDefinition = BasicCoffAuxFunctionDefinition<uint8_t>;
using ConstCoffAuxFunctionDefinition = BasicCoffAuxFunctionDefinition<const uint8_t>;

// Auxiliary record of a .bf record: PointerToNextFunction as above.
template <class Byte> class BasicCoffAuxBeginFunction : public BasicRecordView<Byte> {
  public:
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint16_t, Linenumber, 4)
    OBSNIP_FIELD(uint32_t, PointerToNextFunction, 12)
};
using CoffAuxBeginFunction = BasicCoffAuxBeginFunction<uint8_t>;
using ConstCoffAuxBeginFunction = BasicCoffAuxBeginFunction<const uint8_t>;

// Auxiliary record of a weak external: TagIndex is the symbol it falls back
// to, Characteristics how the linker looks for a definition first.
template <class Byte> class BasicCoffAuxWeakExternal : public BasicRecordView<Byte> {
  public:
    using BasicRecordView<Byte>::BasicRecordView;
    OBSNIP_FIELD(uint32_t, TagIndex, 0)
    OBSNIP_FIELD(uint32_t, Characteristics, 4)
};
using CoffAuxWeakExternal = BasicCoffAuxWeakExternal<uint8_t>;
using ConstCoffAuxWeakExternal = BasicCoffAuxWeakExternal<const uint8_t>;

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
