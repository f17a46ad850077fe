#include "coff/records.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

static std::string_view fixedName(const uint8_t* p, size_t size) {
    const char* c = reinterpret_cast<const char*>(p);
    const void* nul = std::memchr(c, 0, size);
    return {c, nul ? static_cast<size_t>(static_cast<const char*>(nul) - c) : size};
}

std::string_view CoffSectionHeader::Name() const {
    return fixedName(p_, NameSize);
}

std::string_view CoffSymbol::ShortName() const {
    return fixedName(p_, NameSize);
}

namespace {
// Name 00 01 00 00 00 00 00 00: an inline name whose first byte is NUL, so
// the empty name. Zeroes is not 0, so no reader takes the field for a
// string-table reference (at offset 0 it would read the table's size bytes).
constexpr uint8_t RemovedRecord[CoffSymbol::Size] = {
    0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0, 0, SymClassStatic, 0};
constexpr size_t SectionNumberAt = 12;
} // namespace

void CoffSymbol::setRemoved() const {
    std::memcpy(p_, RemovedRecord, Size);
}

void CoffSymbol::setRemovedNamed(std::string_view name) const {
    setRemoved();
    std::memset(p_, 0, NameSize);
    std::memcpy(p_, name.data(), std::min(name.size(), NameSize));
    setSectionNumber(SymAbsolute);
}

bool CoffSymbol::isRemovedRecord() const {
    // Either form: the absolute one read as the other.
    uint8_t record[Size];
    std::memcpy(record, p_, Size);
    if (SectionNumber() == SymAbsolute)
        store16(record + SectionNumberAt, static_cast<uint16_t>(SymDebug));
    return std::memcmp(record, RemovedRecord, Size) == 0;
}

} // namespace obsnip
