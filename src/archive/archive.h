// Libraries of objects: the ar format in its GNU variant (what ar and
// mingw-w64 write) and its Microsoft variant (what lib.exe writes), read into
// a list of members, every i386 object among them trimmed as it would be
// alone, and written back with a symbol index rebuilt for the new members.
// The format's fixed parts are in archive/format.h; the reading of an
// archive into members, which the job and the checks of its output share, in
// archive/reader.h.
#pragma once

#include "archive/format.h"
#include "coff/buffer.h"
#include "error/error.h"
#include "platform/platform.h"
#include "state/run_state.h"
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
