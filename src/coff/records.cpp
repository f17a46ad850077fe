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

void CoffSymbol::setRemoved() const {
    std::memset(p_, 0, Size);
    setSectionNumber(SymAbsolute);
    setStorageClass(SymClassStatic);
}

bool CoffSymbol::isRemoved() const {
    static const uint8_t removed[Size] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, SymClassStatic, 0};
    return std::memcmp(p_, removed, Size) == 0;
}

AuxIndexFields auxIndexFields(const CoffSymbol& sym) {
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

} // namespace obsnip
