#include "coff/records.h"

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

void CoffSymbol::clear() const {
    std::memset(p_, 0, Size);
}

} // namespace obsnip
