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
constexpr uint32_t ScnLnkNRelocOvfl = 0x01000000;

// Storage classes with auxiliary records that hold symbol indices or sizes.
constexpr uint8_t SymClassStatic = 3;
constexpr uint8_t SymClassWeakExternal = 105;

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
    void clear() const;
};

// Auxiliary record of a section symbol ("section definition").
class CoffAuxSectionDefinition : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, Length, 0)
    OBSNIP_FIELD(uint16_t, NumberOfRelocations, 4)
    OBSNIP_FIELD(uint16_t, NumberOfLinenumbers, 6)
};

// Auxiliary record of a weak external: TagIndex is the symbol it falls back to.
class CoffAuxWeakExternal : public RecordView {
  public:
    using RecordView::RecordView;
    OBSNIP_FIELD(uint32_t, TagIndex, 0)
};

#undef OBSNIP_FIELD

// Only the low byte decides: exactly the code flag, no other flag of that
// byte. Alignment and permission bits above it do not matter.
inline bool isCodeSection(const CoffSectionHeader& header) {
    return (header.Characteristics() & 0xFF) == ScnCntCode;
}

// The string table's size field; the table holds it and the strings after it.
constexpr uint32_t StringTableSizeField = 4;

} // namespace obsnip
