// Libraries of objects: the ar format in its GNU variant (what ar and
// mingw-w64 write) and its Microsoft variant (what lib.exe writes), read into
// a list of members, every i386 object among them trimmed as it would be
// alone, and written back with a symbol index rebuilt for the new members.
// The format's fixed parts are in archive/format.h.
#pragma once

#include "archive/format.h"
#include "coff/buffer.h"
#include "error/error.h"
#include "platform/platform.h"
#include "prune/run_state.h"
#include "report/report.h"
#include "write/write.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip {

// Whether a file that begins with these bytes is an archive, thin or not:
// the driver hands it to processArchive instead of reading it as an object.
bool looksLikeArchive(std::span<const uint8_t> head);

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

struct ArchiveCounts {
    size_t members = 0;      // but the index and the long-name member
    size_t trimmed = 0;      // i386 objects that lost module code
    size_t noModuleCode = 0; // i386 objects without any
    size_t carried = 0;      // other members, copied unchanged
    RemovalCounts removed;   // from all members
};

// The output archive as blocks of bytes in file order, pointing into the
// input (which must outlive it) and into what it owns.
struct ArchiveOutput {
    std::vector<platform::OutputBytes> blocks;
    std::vector<ByteBuffer> trimmed; // per member, the bytes of an object that changed
    ByteBuffer owned;                // the index and the headers written anew
    uint64_t size = 0;
    ArchiveCounts counts;
    // The members' warnings, in member order, each naming its member: the
    // text after "Warning: " without the "!".
    std::vector<std::string> warnings;

    ByteBuffer flatten() const;
    // Whether the output is exactly `input`.
    bool equals(std::span<const uint8_t> input) const;
};

// Told of each i386 object member once it is analysed and its output
// planned, before it is laid out, on the thread that works on it: the
// member's position in ParsedArchive::members, its name and its bytes in
// the input.
using MemberInspector =
    std::function<void(size_t member, std::string_view name, const RunState& state,
                       const OutputPlan& plan, std::span<const uint8_t> bytes)>;

// The whole in-memory job on an archive: parsed, every i386 object member
// trimmed as alone (on up to `threads` threads, 0 for as many as the process
// may run on; the output never depends on it), the index rebuilt, the output
// laid out. A MalformedArchive says what is wrong with the archive; a
// malformed object member's MalformedObject names the member ("member NAME
// at offset N"). Nothing of the output is valid then. `inspect`, when
// given, is told of every i386 object member.
Error processArchive(std::span<const uint8_t> input, unsigned threads, ArchiveOutput& output,
                     const MemberInspector& inspect = {});

} // namespace obsnip
