// An archive read into its members and its index, and what the index
// lists for a member: the steps the archive job takes before it trims, and
// what the checks of its output read the output with.
#pragma once

#include "archive/format.h"
#include "error/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip {

enum class ArchiveFormat : uint8_t {
    Gnu,       // one big-endian index, or none
    Microsoft, // two linker members, the second little-endian and sorted
};

enum class MemberKind : uint8_t {
    I386Object,  // trimmed, as obsnip trims the object alone
    ShortImport, // an import library's entry: its symbols come from its header
    OtherCoff,   // an object of another machine: its symbols are read
    Other,       // anything else: the input index's entries for it are kept
    LongNames,   // the "//" member, copied as it is
};

struct ArchiveMember {
    uint32_t header = 0; // where its header starts
    uint32_t data = 0;   // where its bytes start
    uint32_t size = 0;
    std::string_view name; // resolved from "/nnn", in the input; for messages
    MemberKind kind = MemberKind::Other;
};

struct ArchiveIndexEntry {
    uint32_t member; // position in ParsedArchive::members
    std::string_view name;
};

struct ParsedArchive {
    ArchiveFormat format = ArchiveFormat::Gnu;
    bool hasIndex = false;
    uint32_t indexHeader = 0;       // the (first) index member's header: its fields are kept
    bool index64 = false;           // the GNU index was "/SYM64/", 64-bit offsets
    uint32_t indexSize = 0;         // the (first) index member's size
    uint32_t secondIndexHeader = 0; // Microsoft: the second linker member's header
    uint32_t secondIndexSize = 0;
    std::vector<ArchiveMember> members; // every member after the index, in file order
    // The input index's entries in member order (the GNU index or the first
    // linker member), names pointing into the input.
    std::vector<ArchiveIndexEntry> index;
};

// Reads the structure of an archive: every header, size and name, and the
// index, checked against the file. A MalformedArchive says what is wrong,
// naming the member and its offset.
Error parseArchive(std::span<const uint8_t> bytes, ParsedArchive& archive);

// The same in two steps: every header, size and name (all but `index`),
// then the index against the members. The second only reads the members,
// so the members can be worked on meanwhile.
Error parseArchiveMembers(std::span<const uint8_t> bytes, ParsedArchive& archive);
Error parseArchiveIndex(std::span<const uint8_t> bytes, ParsedArchive& archive);

// What kind of member these bytes are.
MemberKind classifyMember(std::span<const uint8_t> bytes);

// The names the index lists for a member of kind `kind`, each followed by a
// NUL, appended to `names`; the count is returned. As llvm-ar and lib.exe
// list them: for an object, every external symbol it defines (in a section,
// absolute, or common) in symbol-table order; for a short import member,
// "__imp_" and its name, and the name itself unless it imports data. Returns
// nothing when the bytes cannot be read as that kind.
std::optional<uint32_t> memberSymbols(std::span<const uint8_t> bytes, MemberKind kind,
                                      std::string& names);

} // namespace obsnip
