#include "coff/records.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

std::string_view fixedName(const uint8_t* field, size_t size) {
    const char* c = reinterpret_cast<const char*>(field);
    const void* nul = std::memchr(c, 0, size);
    return {c, nul ? static_cast<size_t>(static_cast<const char*>(nul) - c) : size};
}

namespace {
// Name 00 01 00 00 00 00 00 00: an inline name whose first byte is NUL, so
// the empty name. Zeroes is not 0, so no reader takes the field for a
// string-table reference (at offset 0 it would read the table's size bytes).
constexpr uint8_t RemovedRecord[CoffSymbol::Size] = {
    0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0, 0, SymClassStatic, 0};
constexpr size_t SectionNumberAt = 12;
} // namespace

void writeRemovedRecord(uint8_t* record) {
    std::memcpy(record, RemovedRecord, CoffSymbol::Size);
}

void writeRemovedRecord(uint8_t* record, std::string_view name) {
    writeRemovedRecord(record);
    std::memset(record, 0, CoffSymbol::NameSize);
    std::memcpy(record, name.data(), std::min(name.size(), CoffSymbol::NameSize));
    CoffSymbol(record).setSectionNumber(SymAbsolute);
}

bool isRemovedRecord(const uint8_t* p) {
    // Either form: the absolute one read as the other.
    uint8_t record[CoffSymbol::Size];
    std::memcpy(record, p, CoffSymbol::Size);
    if (ConstCoffSymbol(p).SectionNumber() == SymAbsolute)
        store16(record + SectionNumberAt, static_cast<uint16_t>(SymDebug));
    return std::memcmp(record, RemovedRecord, CoffSymbol::Size) == 0;
}

} // namespace obsnip
