// What a member is and which names the symbol index lists for it.
#include "archive/reader.h"

#include "coff/records.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

namespace {

// The short import member's header: Sig1 0, Sig2 0xFFFF, Version 0, Machine,
// TimeDateStamp, SizeOfData, Ordinal or hint, then the type in the low two
// bits of the last 16-bit field. SizeOfData bytes follow: the symbol name and
// the DLL name, each ending in NUL.
constexpr size_t ImportHeaderSize = 20;
constexpr size_t ImportSig1At = 0, ImportSig2At = 2, ImportVersionAt = 4, ImportSizeOfDataAt = 12,
                 ImportTypeAt = 18;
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
    return b.size() >= ImportHeaderSize && load16(b.data() + ImportSig1At) == 0 &&
           load16(b.data() + ImportSig2At) == 0xFFFF && load16(b.data() + ImportVersionAt) == 0;
}

std::optional<uint32_t> importSymbols(std::span<const uint8_t> b, std::string& names) {
    const uint32_t dataSize = load32(b.data() + ImportSizeOfDataAt);
    if (dataSize > b.size() - ImportHeaderSize)
        return std::nullopt;
    const char* name = reinterpret_cast<const char*>(b.data() + ImportHeaderSize);
    const void* nul = std::memchr(name, 0, dataSize);
    if (!nul)
        return std::nullopt;
    const std::string_view symbol(name, static_cast<size_t>(static_cast<const char*>(nul) - name));
    names.append("__imp_").append(symbol).push_back('\0');
    if ((load16(b.data() + ImportTypeAt) & 3) == ImportTypeData)
        return 1;
    names.append(symbol).push_back('\0');
    return 2;
}

// Whether the index lists a symbol record, by the rule of LLVM's symbol
// flags that llvm-ar indexes by: a record of the external or weak external
// class that is neither undefined (an external of section 0 and value 0; a
// weak external that is not an alias) nor a file or section-definition
// record. So common symbols (section 0, a size as value), absolute ones and
// aliases are listed. `aux` is its first auxiliary record, null when the
// table ends first.
bool isIndexedDefinition(const ConstCoffSymbol& sym, const uint8_t* aux) {
    const int16_t section = sym.SectionNumber();
    const uint8_t auxCount = sym.NumberOfAuxSymbols();
    switch (sym.StorageClass()) {
    case SymClassExternal:
        return !(section == SymUndefined && sym.Value() == 0) &&
               !(section == SymAbsolute && auxCount > 0);
    case SymClassWeakExternal:
        return auxCount == 0 ||
               (aux && ConstCoffAuxWeakExternal(aux).Characteristics() == WeakExternSearchAlias);
    default:
        return false;
    }
}

// The string table as far as the member holds it: its size field may claim
// more bytes than follow it.
std::span<const uint8_t> stringTableIn(std::span<const uint8_t> b, uint64_t at) {
    if (b.size() - at < StringTableSizeField)
        return {};
    return b.subspan(static_cast<size_t>(at),
                     static_cast<size_t>(std::min<uint64_t>(load32(b.data() + at), b.size() - at)));
}

// A record's name as the linker that searches the index reads it: a long
// name when Zeroes, the first four bytes, is 0, else the inline name. The
// trim tells the two forms by the first byte alone (hasLongName), as the
// kit's objects are read; a record whose first byte is 0 but whose Zeroes is
// not, which no compiler writes, is listed by its inline name, the empty
// one, because that is the name lld and link.exe find in the member.
// Nothing when a long name does not lie, with its NUL, inside the string
// table.
std::optional<std::string_view> linkerName(const ConstCoffSymbol& sym,
                                           std::span<const uint8_t> strings) {
    if (sym.Zeroes() != 0)
        return sym.ShortName();
    const uint32_t offset = sym.Offset();
    if (offset < StringTableSizeField || offset >= strings.size())
        return std::nullopt;
    const char* from = reinterpret_cast<const char*>(strings.data()) + offset;
    const void* nul = std::memchr(from, 0, strings.size() - offset);
    if (!nul)
        return std::nullopt;
    return std::string_view(from, static_cast<size_t>(static_cast<const char*>(nul) - from));
}

// An object's external definitions (isIndexedDefinition), in symbol-table
// order.
std::optional<uint32_t> objectSymbols(std::span<const uint8_t> b, std::string& names) {
    if (b.size() < CoffFileHeader::Size)
        return std::nullopt;
    const ConstCoffFileHeader file(b.data());
    const uint64_t table = file.PointerToSymbolTable(), count = file.NumberOfSymbols();
    if (table > b.size() || count > (b.size() - table) / CoffSymbol::Size)
        return std::nullopt;
    const std::span<const uint8_t> strings = stringTableIn(b, table + count * CoffSymbol::Size);
    uint32_t listed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const ConstCoffSymbol sym(b.data() + table + i * CoffSymbol::Size);
        const uint8_t* aux = i + 1 < count ? sym.data() + CoffSymbol::Size : nullptr;
        i += sym.NumberOfAuxSymbols();
        if (!isIndexedDefinition(sym, aux))
            continue;
        const std::optional<std::string_view> name = linkerName(sym, strings);
        if (!name)
            return std::nullopt;
        names.append(*name).push_back('\0');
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
