// The ar format's fixed parts, for the reader and the writer alike.
//
// An archive is a magic string and then members, each a 60-byte text header
// and its bytes, starting at an even offset: a member of odd size is
// followed by a pad byte. Special members come first: the symbol index ("/";
// the Microsoft variant has two, the second sorted), then the long-name
// member ("//") that "/nnn" member names point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace obsnip {

constexpr std::string_view ArchiveMagic = "!<arch>\n";
// A thin archive's members are files of their own, named by its headers.
constexpr std::string_view ThinArchiveMagic = "!<thin>\n";
constexpr size_t ArchiveMagicSize = 8;
static_assert(ArchiveMagic.size() == ArchiveMagicSize &&
              ThinArchiveMagic.size() == ArchiveMagicSize);

// A field of the member header: text, left-aligned, padded with spaces.
struct HeaderField {
    size_t at; // its offset in the header
    size_t size;
    constexpr size_t end() const { return at + size; }
};

// The name: "name/" in the GNU variant, "/nnn" for a name at offset nnn of
// the long-name member, or a special member's name.
constexpr HeaderField NameField{0, 16};
constexpr HeaderField DateField{16, 12}; // decimal seconds since 1970
constexpr HeaderField UidField{28, 6};   // decimal
constexpr HeaderField GidField{34, 6};   // decimal
constexpr HeaderField ModeField{40, 8};  // octal
// Decimal: the member's bytes, neither the header nor the pad byte counted.
constexpr HeaderField SizeField{48, 10};
constexpr HeaderField EndField{58, 2}; // HeaderEnd
constexpr std::string_view HeaderEnd = "`\n";
constexpr size_t MemberHeaderSize = EndField.end();

static_assert(DateField.at == NameField.end() && UidField.at == DateField.end() &&
              GidField.at == UidField.end() && ModeField.at == GidField.end() &&
              SizeField.at == ModeField.end() && EndField.at == SizeField.end());
static_assert(MemberHeaderSize == 60 && HeaderEnd.size() == EndField.size);

// After a member of odd size.
constexpr uint8_t PadByte = '\n';

// Special members' names, as the name field holds them.
constexpr std::string_view SymbolIndexName = "/";         // the index; Microsoft: both
constexpr std::string_view SymbolIndex64Name = "/SYM64/"; // GNU, 64-bit offsets
constexpr std::string_view LongNamesName = "//";
// ARM64EC's maps, which the Microsoft variant puts after the linker members.
constexpr std::string_view EcSymbolsName = "/<ECSYMBOLS>/";
constexpr std::string_view HybridMapName = "/<HYBRIDMAP>/";
// The BSD variant's index, and its names stored after the header.
constexpr std::string_view BsdIndexPrefix = "__.SYMDEF";
constexpr std::string_view BsdLongNamePrefix = "#1/";

} // namespace obsnip
