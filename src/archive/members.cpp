// What a member is and which names the symbol index lists for it.
#include "archive/archive.h"

#include "coff/records.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

namespace {

// The short import member's header: Sig1 0, Sig2 0xFFFF, Version 0, Machine,
// TimeDateStamp, SizeOfData, Ordinal or hint, then the type in the low two
// bits of the last 16-bit field; the symbol name and the DLL name follow.
constexpr size_t ImportHeaderSize = 20;
constexpr uint16_t ImportTypeData = 1;

// Machines whose objects llvm-ar and lib.exe read the symbols of; an object
// of any of them is carried over as it is.
bool isCoffMachine(uint16_t machine) {
    switch (machine) {
    case 0x8664: // x86-64
    case 0x01C0: // ARM
    case 0x01C2: // Thumb
    case 0x01C4: // ARMv7 Thumb-2
    case 0xAA64: // ARM64
    case 0xA641: // ARM64EC
    case 0xA64E: // ARM64X
    case 0x0200: // IA-64
        return true;
    default:
        return false;
    }
}

bool isShortImport(std::span<const uint8_t> b) {
    return b.size() >= ImportHeaderSize && load16(b.data()) == 0 &&
           load16(b.data() + 2) == 0xFFFF && load16(b.data() + 4) == 0;
}

std::optional<uint32_t> importSymbols(std::span<const uint8_t> b, std::string& names) {
    const uint32_t dataSize = load32(b.data() + 12);
    if (dataSize > b.size() - ImportHeaderSize)
        return std::nullopt;
    const char* name = reinterpret_cast<const char*>(b.data() + ImportHeaderSize);
    const void* nul = std::memchr(name, 0, dataSize);
    if (!nul)
        return std::nullopt;
    const std::string_view symbol(name, static_cast<size_t>(static_cast<const char*>(nul) - name));
    names.append("__imp_").append(symbol).push_back('\0');
    if ((load16(b.data() + 18) & 3) == ImportTypeData)
        return 1;
    names.append(symbol).push_back('\0');
    return 2;
}

// An object's external definitions, by the rule of LLVM's symbol flags that
// llvm-ar indexes by: a record of the external or weak external class that
// is neither undefined (an external of section 0 and value 0; a weak external
// that is not an alias) nor a file or section-definition record. So common
// symbols (section 0, a size as value), absolute ones and aliases are listed.
std::optional<uint32_t> objectSymbols(std::span<const uint8_t> b, std::string& names) {
    if (b.size() < CoffFileHeader::Size)
        return std::nullopt;
    const uint64_t table = load32(b.data() + 8), count = load32(b.data() + 12);
    if (table > b.size() || count > (b.size() - table) / CoffSymbol::Size)
        return std::nullopt;
    const uint64_t strings = table + count * CoffSymbol::Size;
    uint64_t stringsSize = 0;
    if (b.size() - strings >= StringTableSizeField)
        stringsSize = std::min<uint64_t>(load32(b.data() + strings), b.size() - strings);
    const char* const base = reinterpret_cast<const char*>(b.data());
    uint32_t listed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* s = b.data() + table + i * CoffSymbol::Size;
        const auto section = static_cast<int16_t>(load16(s + 12));
        const uint32_t value = load32(s + 8);
        const uint8_t storageClass = s[16], aux = s[17];
        const uint8_t* auxRecord = i + 1 < count ? s + CoffSymbol::Size : nullptr;
        i += aux;
        bool defined = false;
        if (storageClass == SymClassExternal)
            defined =
                !(section == SymUndefined && value == 0) && !(section == SymAbsolute && aux > 0);
        else if (storageClass == SymClassWeakExternal)
            defined = aux == 0 || (auxRecord && load32(auxRecord + 4) == 3); // search alias
        if (!defined)
            continue;
        std::string_view name;
        if (load32(s) != 0) {
            name = std::string_view(reinterpret_cast<const char*>(s),
                                    strnlen(reinterpret_cast<const char*>(s), 8));
        } else {
            const uint32_t offset = load32(s + 4);
            if (offset < StringTableSizeField || offset >= stringsSize)
                return std::nullopt;
            const char* from = base + strings + offset;
            const void* nul = std::memchr(from, 0, static_cast<size_t>(stringsSize - offset));
            if (!nul)
                return std::nullopt;
            name =
                std::string_view(from, static_cast<size_t>(static_cast<const char*>(nul) - from));
        }
        names.append(name).push_back('\0');
        ++listed;
    }
    return listed;
}

} // namespace

MemberKind classifyMember(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 2 && load16(bytes.data()) == MachineI386)
        return MemberKind::I386Object;
    if (isShortImport(bytes))
        return MemberKind::ShortImport;
    if (bytes.size() >= CoffFileHeader::Size && isCoffMachine(load16(bytes.data())))
        return MemberKind::OtherCoff;
    return MemberKind::Other;
}

std::optional<uint32_t> memberSymbols(std::span<const uint8_t> bytes, MemberKind kind,
                                      std::string& names) {
    const size_t before = names.size();
    std::optional<uint32_t> count;
    switch (kind) {
    case MemberKind::I386Object:
    case MemberKind::OtherCoff:
        count = objectSymbols(bytes, names);
        break;
    case MemberKind::ShortImport:
        count = importSymbols(bytes, names);
        break;
    case MemberKind::Other:
    case MemberKind::LongNames:
        break;
    }
    if (!count)
        names.resize(before);
    return count;
}

} // namespace obsnip
