// Arbitrary bytes as a library ("!<arch>\n" put first when they lack it).
// Besides the sanitizers' checks: an accepted archive gives an output that
// is accepted again and settles by the next run; each i386 member of the
// output is what the lone-object job makes of it, every other member is
// carried byte for byte; and the output's index lists for each member
// exactly what it defines (or, for a member of no known kind, what the input
// index listed for it). Every i386 member also goes through the object
// checks. A failed check aborts.
#include "archive/archive.h"
#include "archive/reader.h"
#include "checks.h"
#include "job/job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace obsnip::fuzz {
namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::vector<uint8_t> flat(const ArchiveOutput& out) {
    const ByteBuffer b = out.flatten();
    return {b.data(), b.data() + b.size()};
}

void checkArchive(std::span<const uint8_t> input) {
    ArchiveOutput out;
    if (processArchive(input, 1, out))
        return;
    const std::vector<uint8_t> first = flat(out);
    if (first.size() != out.size)
        finding("the blocks do not add up to the output's size");

    ParsedArchive in, got;
    if (parseArchive(input, in) || parseArchive(first, got))
        finding("the output does not read as an archive");
    if (in.members.size() != got.members.size() || in.hasIndex != got.hasIndex ||
        (in.hasIndex && in.format != got.format))
        finding("the output has other members or another index");
    for (size_t k = 0; k < in.members.size(); ++k) {
        const ArchiveMember &a = in.members[k], &b = got.members[k];
        const std::span<const uint8_t> before = input.subspan(a.data, a.size),
                                       after =
                                           std::span<const uint8_t>(first).subspan(b.data, b.size);
        if (a.name != b.name || a.kind != b.kind)
            finding("a member's name or kind changed");
        if (a.kind != MemberKind::I386Object) {
            if (!same(before, after))
                finding("a carried member changed");
            continue;
        }
        checkWholeJob(before.data(), before.size());
        RunState state;
        state.threads = 1; // as processArchive was given: nothing here asks for the CPU count
        state.image.inputImage = ByteBuffer::copyOf(before);
        ByteBuffer alone;
        if (processImage(state, alone) || !same(alone.span(), after))
            finding("a member is not what the lone-object job makes of it");
    }
    // The index, member by member.
    if (got.hasIndex) {
        size_t at = 0;
        for (size_t k = 0; k < got.members.size(); ++k) {
            const ArchiveMember& m = got.members[k];
            std::string expected;
            if (!memberSymbols(std::span<const uint8_t>(first).subspan(m.data, m.size), m.kind,
                               expected)) {
                for (const ArchiveIndexEntry& e : in.index)
                    if (e.member == k)
                        expected.append(e.name).push_back('\0');
            }
            std::string listed;
            for (; at < got.index.size() && got.index[at].member == k; ++at)
                listed.append(got.index[at].name).push_back('\0');
            if (listed != expected)
                finding("the index does not list what a member defines");
        }
        if (at != got.index.size())
            finding("the index lists a member that is not there");
    }

    ArchiveOutput again;
    if (processArchive(first, 1, again))
        finding("the output is rejected by the tool itself");
    const std::vector<uint8_t> second = flat(again);
    ArchiveOutput third;
    if (processArchive(second, 1, third) || flat(third) != second)
        finding("repeated runs do not settle");
}

} // namespace
} // namespace obsnip::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t magic[] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    if (size >= 8 && std::memcmp(data, magic, 8) == 0) {
        obsnip::fuzz::checkArchive({data, size});
        return 0;
    }
    std::vector<uint8_t> bytes(magic, magic + 8);
    bytes.insert(bytes.end(), data, data + size);
    obsnip::fuzz::checkArchive(bytes);
    return 0;
}
