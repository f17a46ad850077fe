#include "archive/reader.h"
#include "archive/archive.h"

#include "coff/bytes.h"
#include "error/error.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace obsnip {

namespace {

// A fault of the archive's structure.
Error fault(std::string text) {
    return Error::malformedArchive(std::move(text));
}

std::string at(uint64_t offset) {
    return "offset " + std::to_string(offset);
}

// A field as it is written, for messages: printable characters, trailing
// spaces dropped.
std::string shown(const uint8_t* p, size_t size) {
    std::string s;
    for (size_t k = 0; k < size; ++k)
        s += p[k] >= 0x20 && p[k] < 0x7F ? static_cast<char>(p[k]) : '?';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The name field's text: the field up to its trailing spaces.
std::string_view nameField(const uint8_t* header) {
    std::string_view name(reinterpret_cast<const char*>(header + NameField.at), NameField.size);
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    return name;
}

// A decimal field: digits, then spaces to its end, at least one digit.
std::optional<uint64_t> decimalField(const uint8_t* p, size_t size) {
    uint64_t value = 0;
    size_t k = 0;
    for (; k < size && p[k] >= '0' && p[k] <= '9'; ++k)
        value = value * 10 + (p[k] - '0');
    if (k == 0)
        return std::nullopt;
    for (; k < size; ++k)
        if (p[k] != ' ')
            return std::nullopt;
    return value;
}

bool isAllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The NUL-terminated names that follow an index's offsets: `count` of them
// in [from, end).
Error indexNames(std::span<const uint8_t> bytes, uint64_t from, uint64_t end, uint64_t count,
                 std::vector<std::string_view>& names, const std::string& what) {
    names.clear();
    names.reserve(static_cast<size_t>(std::min<uint64_t>(count, end - from)));
    const char* base = reinterpret_cast<const char*>(bytes.data());
    uint64_t p = from;
    for (uint64_t k = 0; k < count; ++k) {
        const void* nul =
            p < end ? std::memchr(base + p, 0, static_cast<size_t>(end - p)) : nullptr;
        if (!nul)
            return fault(what + " counts " + std::to_string(count) + " symbols but holds only " +
                         std::to_string(k) + " names");
        const uint64_t stop = static_cast<uint64_t>(static_cast<const char*>(nul) - base);
        names.emplace_back(base + p, static_cast<size_t>(stop - p));
        p = stop + 1;
    }
    return {};
}

bool startsWith(std::span<const uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// A special member (an index, the long names): where its header and its
// data start, and its size.
struct Special {
    uint32_t header, data, size;
};

} // namespace

bool looksLikeArchive(std::span<const uint8_t> head) {
    return startsWith(head, ArchiveMagic) || startsWith(head, ThinArchiveMagic);
}

Error parseArchive(std::span<const uint8_t> bytes, ParsedArchive& archive) {
    if (Error e = parseArchiveMembers(bytes, archive))
        return e;
    return parseArchiveIndex(bytes, archive);
}

namespace {

// What the walk over the members has found: the special members, and the
// "/nnn" names, resolved once the walk is done.
struct MemberWalk {
    std::optional<Special> first, second, longNames;
    std::vector<std::pair<size_t, uint64_t>> longNameRefs; // member, offset into "//"
};

// For messages: "member N at offset P", N counting every member from 1.
std::string memberAt(size_t ordinal, uint64_t pos) {
    return "member " + std::to_string(ordinal) + " at " + at(pos);
}

// The magic string of an archive obsnip can rewrite, and a size its index
// can address.
Error checkMagic(std::span<const uint8_t> bytes) {
    if (startsWith(bytes, ThinArchiveMagic))
        return fault("a thin archive (\"!<thin>\"), whose members are files of their own, "
                     "cannot be rewritten as one file");
    if (!startsWith(bytes, ArchiveMagic))
        return fault("the file does not begin with \"!<arch>\"");
    if (bytes.size() > UINT32_MAX)
        return fault("the archive is larger than 4 GiB - 1 bytes, which its index cannot "
                     "address");
    return {};
}

// The header at `pos`: whole, ending in "`\n", with a decimal size that
// keeps the member inside the file.
Error readHeader(std::span<const uint8_t> bytes, uint64_t pos, size_t ordinal, Special& member) {
    const uint64_t fileSize = bytes.size();
    if (fileSize - pos < MemberHeaderSize)
        return fault("the file ends inside the header of " + memberAt(ordinal, pos) + " (" +
                     std::to_string(fileSize - pos) + " of its 60 bytes)");
    const uint8_t* h = bytes.data() + pos;
    if (std::memcmp(h + EndField.at, HeaderEnd.data(), EndField.size) != 0)
        return fault("the header of " + memberAt(ordinal, pos) + " does not end in \"`\\n\"");
    const std::optional<uint64_t> size = decimalField(h + SizeField.at, SizeField.size);
    if (!size)
        return fault("the size field of " + memberAt(ordinal, pos) + ", \"" +
                     shown(h + SizeField.at, SizeField.size) + "\", is not a decimal number");
    const uint64_t data = pos + MemberHeaderSize;
    if (*size > fileSize - data)
        return fault(memberAt(ordinal, pos) + " (" + shown(h + NameField.at, NameField.size) +
                     ") is " + std::to_string(*size) +
                     " bytes long and runs past the end of the file by " +
                     std::to_string(*size - (fileSize - data)) + " bytes");
    member = {static_cast<uint32_t>(pos), static_cast<uint32_t>(data),
              static_cast<uint32_t>(*size)};
    return {};
}

// Where the member after `member` starts: members start at even offsets,
// and the last one may lack its pad byte.
uint64_t nextMember(const Special& member, uint64_t fileSize) {
    const uint64_t end = uint64_t{member.data} + member.size;
    return std::min(end + (member.size & 1), fileSize);
}

// A symbol index may be the first member, or the second after a first
// "/": the Microsoft variant's two linker members.
Error takeSymbolIndex(MemberWalk& walk, ParsedArchive& archive, const Special& self,
                      std::string_view name, size_t ordinal) {
    if (ordinal == 1) {
        walk.first = self;
        archive.index64 = name == SymbolIndex64Name;
    } else if (ordinal == 2 && walk.first && !archive.index64 && name == SymbolIndexName) {
        walk.second = self;
    } else {
        return fault(memberAt(ordinal, self.header) + " is a symbol index (\"" + std::string(name) +
                     "\"), where only the first member or the two first may be one");
    }
    return {};
}

// One long-name member, before every member whose name it may hold.
Error takeLongNames(MemberWalk& walk, ParsedArchive& archive, const Special& self, size_t ordinal) {
    if (walk.longNames)
        return fault(memberAt(ordinal, self.header) + " is a second long-name member (\"//\")");
    const bool noRegularYet =
        archive.members.empty() ||
        (archive.members.size() == 1 && archive.members[0].kind == MemberKind::LongNames);
    if (!noRegularYet)
        return fault(memberAt(ordinal, self.header) +
                     " is the long-name member (\"//\"), which must come before the members whose "
                     "names it holds");
    walk.longNames = self;
    archive.members.push_back(
        {self.header, self.data, self.size, LongNamesName, MemberKind::LongNames});
    return {};
}

// Any other member: a special member of a variant obsnip does not read is
// refused; "/nnn" is resolved after the walk; else the name is the field up
// to its '/'.
Error takeMember(MemberWalk& walk, ParsedArchive& archive, const uint8_t* header,
                 const Special& self, std::string_view name, size_t ordinal) {
    if (name == EcSymbolsName || name == HybridMapName)
        return fault(memberAt(ordinal, self.header) + " is an ARM64EC symbol map (\"" +
                     std::string(name) + "\"), which obsnip does not rebuild");
    if (name.starts_with(BsdIndexPrefix) || name.starts_with(BsdLongNamePrefix))
        return fault(memberAt(ordinal, self.header) + " is named \"" + std::string(name) +
                     "\" as in a BSD archive, a variant obsnip does not read");
    if (name.starts_with('/')) {
        if (!isAllDigits(name.substr(1)))
            return fault(memberAt(ordinal, self.header) + " has the name \"" +
                         shown(header + NameField.at, NameField.size) +
                         "\", neither a member name nor a special member");
        uint64_t offset = 0; // at most 15 digits: no overflow
        std::from_chars(name.data() + 1, name.data() + name.size(), offset);
        walk.longNameRefs.emplace_back(archive.members.size(), offset);
        archive.members.push_back({self.header, self.data, self.size, {}, MemberKind::Other});
        return {};
    }
    archive.members.push_back(
        {self.header, self.data, self.size, name.substr(0, name.find('/')), MemberKind::Other});
    return {};
}

// The member whose header is at `header`, by its name.
Error placeMember(MemberWalk& walk, ParsedArchive& archive, const uint8_t* header,
                  const Special& self, size_t ordinal) {
    const std::string_view name = nameField(header);
    if (name == SymbolIndexName || name == SymbolIndex64Name)
        return takeSymbolIndex(walk, archive, self, name, ordinal);
    if (name == LongNamesName)
        return takeLongNames(walk, archive, self, ordinal);
    return takeMember(walk, archive, header, self, name, ordinal);
}

// "/nnn" names: the entry at nnn of "//", ending in "/\n" (GNU) or NUL
// (Microsoft).
Error resolveLongNames(std::span<const uint8_t> bytes, const MemberWalk& walk,
                       ParsedArchive& archive) {
    const std::optional<Special>& longNames = walk.longNames;
    for (auto [member, offset] : walk.longNameRefs) {
        ArchiveMember& m = archive.members[member];
        auto where = [&] { return "member at " + at(m.header); };
        if (!longNames)
            return fault(where() + " names long name " + std::to_string(offset) +
                         " but the archive has no long-name member (\"//\")");
        if (offset >= longNames->size)
            return fault(where() + " names long name " + std::to_string(offset) +
                         ", past the end of the long-name member (" +
                         std::to_string(longNames->size) + " bytes)");
        const char* from = reinterpret_cast<const char*>(bytes.data()) + longNames->data + offset;
        const size_t room = longNames->size - static_cast<size_t>(offset);
        size_t length = 0;
        while (length < room && from[length] != '\n' && from[length] != '\0')
            ++length;
        if (length == room)
            return fault(where() + " names long name " + std::to_string(offset) +
                         ", which runs to the end of the long-name member without an end");
        std::string_view text(from, length);
        if (text.ends_with('/'))
            text.remove_suffix(1);
        m.name = text;
    }
    return {};
}

void classifyMembers(std::span<const uint8_t> bytes, ParsedArchive& archive) {
    for (ArchiveMember& m : archive.members)
        if (m.kind != MemberKind::LongNames)
            m.kind = classifyMember(bytes.subspan(m.data, m.size));
}

// Where the index members are, for parseArchiveIndex and the writer.
void recordIndex(const MemberWalk& walk, ParsedArchive& archive) {
    if (!walk.first)
        return;
    archive.hasIndex = true;
    archive.indexHeader = walk.first->header;
    archive.indexSize = walk.first->size;
    archive.format = walk.second ? ArchiveFormat::Microsoft : ArchiveFormat::Gnu;
    if (walk.second) {
        archive.secondIndexHeader = walk.second->header;
        archive.secondIndexSize = walk.second->size;
    }
}

} // namespace

Error parseArchiveMembers(std::span<const uint8_t> bytes, ParsedArchive& archive) {
    archive = ParsedArchive();
    if (Error e = checkMagic(bytes))
        return e;
    // Room for as many members as the file could hold, up to a bound: the
    // list is not copied as it grows, and room it does not use is never
    // brought in.
    archive.members.reserve(static_cast<size_t>(
        std::min<uint64_t>((bytes.size() - ArchiveMagicSize) / MemberHeaderSize, 1u << 16)));
    MemberWalk walk;
    size_t ordinal = 0;
    for (uint64_t pos = ArchiveMagicSize; pos < bytes.size();) {
        ++ordinal;
        Special self{};
        if (Error e = readHeader(bytes, pos, ordinal, self))
            return e;
        if (Error e = placeMember(walk, archive, bytes.data() + pos, self, ordinal))
            return e;
        pos = nextMember(self, bytes.size());
    }
    if (Error e = resolveLongNames(bytes, walk, archive))
        return e;
    classifyMembers(bytes, archive);
    recordIndex(walk, archive);
    return {};
}

namespace {

// Every offset an index gives must be where a member's header starts, and
// not the long-name member's.
class MemberStarts {
  public:
    explicit MemberStarts(const ParsedArchive& archive) : archive_(archive) {
        headers_.reserve(archive.members.size());
        for (const ArchiveMember& m : archive.members)
            headers_.push_back(m.header);
    }
    // The member whose header starts at `offset`, by its position.
    std::optional<uint32_t> find(uint64_t offset) const {
        const auto it = std::lower_bound(headers_.begin(), headers_.end(), offset);
        if (it == headers_.end() || *it != offset ||
            archive_.members[static_cast<size_t>(it - headers_.begin())].kind ==
                MemberKind::LongNames)
            return std::nullopt;
        return static_cast<uint32_t>(it - headers_.begin());
    }

  private:
    const ParsedArchive& archive_;
    std::vector<uint32_t> headers_; // in file order, so sorted
};

Special indexMember(uint32_t header, uint32_t size) {
    return {header, header + static_cast<uint32_t>(MemberHeaderSize), size};
}

// The GNU index or the first linker member: a big-endian count, that many
// big-endian offsets (64-bit ones in "/SYM64/"), then the names in the
// same order. Its entries go to archive.index in member order.
Error readFirstIndex(std::span<const uint8_t> bytes, ParsedArchive& archive,
                     const MemberStarts& starts) {
    const Special first = indexMember(archive.indexHeader, archive.indexSize);
    const char* what = archive.index64 ? "the symbol index (\"/SYM64/\")"
                       : archive.format == ArchiveFormat::Microsoft ? "the first linker member"
                                                                    : "the symbol index (\"/\")";
    const uint64_t width = archive.index64 ? 8 : 4;
    auto load = [&](const uint8_t* p) { return archive.index64 ? loadBig64(p) : loadBig32(p); };
    const uint8_t* p = bytes.data() + first.data;
    if (first.size < width)
        return fault(std::string(what) + " is too short for its symbol count");
    const uint64_t count = load(p);
    if (count > (first.size - width) / width)
        return fault(std::string(what) + " counts " + std::to_string(count) +
                     " symbols, more offsets than its " + std::to_string(first.size) +
                     " bytes hold");
    std::vector<std::string_view> names;
    if (Error e = indexNames(bytes, first.data + width * (count + 1),
                             uint64_t{first.data} + first.size, count, names, what))
        return e;
    archive.index.reserve(names.size());
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t offset = load(p + width * (k + 1));
        const std::optional<uint32_t> member = starts.find(offset);
        if (!member)
            return fault(std::string(what) + " gives symbol " + std::to_string(k + 1) + " (" +
                         std::string(names[k]) + ") the member at " + at(offset) +
                         ", where no member starts");
        archive.index.push_back({*member, names[k]});
    }
    auto byMember = [](const ArchiveIndexEntry& a, const ArchiveIndexEntry& b) {
        return a.member < b.member;
    };
    if (!std::is_sorted(archive.index.begin(), archive.index.end(), byMember))
        std::stable_sort(archive.index.begin(), archive.index.end(), byMember);
    return {};
}

// The second linker member: a little-endian member count and their
// offsets, a symbol count, 16-bit 1-based member numbers, sorted names. It
// is checked, not kept: the writer sorts the first index's names anew.
Error checkSecondLinkerMember(std::span<const uint8_t> bytes, const ParsedArchive& archive,
                              const MemberStarts& starts) {
    const Special second = indexMember(archive.secondIndexHeader, archive.secondIndexSize);
    const char* what = "the second linker member";
    const uint8_t* p = bytes.data() + second.data;
    const uint64_t size = second.size;
    if (size < 4)
        return fault(std::string(what) + " is too short for its member count");
    const uint64_t members = load32(p);
    if (members > (size - 4) / 4 || size - 4 - 4 * members < 4)
        return fault(std::string(what) + " counts " + std::to_string(members) +
                     " members, more offsets than its " + std::to_string(size) + " bytes hold");
    for (uint64_t k = 0; k < members; ++k) {
        const uint32_t offset = load32(p + 4 + 4 * k);
        if (!starts.find(offset))
            return fault(std::string(what) + " gives member " + std::to_string(k + 1) + " the " +
                         at(offset) + ", where no member starts");
    }
    const uint64_t symbolsAt = 4 + 4 * members;
    const uint64_t symbols = load32(p + symbolsAt);
    if (symbols > (size - symbolsAt - 4) / 2)
        return fault(std::string(what) + " counts " + std::to_string(symbols) +
                     " symbols, more member numbers than its " + std::to_string(size) +
                     " bytes hold");
    for (uint64_t k = 0; k < symbols; ++k) {
        const uint16_t number = load16(p + symbolsAt + 4 + 2 * k);
        if (number == 0 || number > members)
            return fault(std::string(what) + " gives symbol " + std::to_string(k + 1) +
                         " member number " + std::to_string(number) + ", not one of its " +
                         std::to_string(members) + " members");
    }
    std::vector<std::string_view> names;
    return indexNames(bytes, second.data + symbolsAt + 4 + 2 * symbols,
                      uint64_t{second.data} + size, symbols, names, what);
}

} // namespace

Error parseArchiveIndex(std::span<const uint8_t> bytes, ParsedArchive& archive) {
    if (!archive.hasIndex)
        return {};
    const MemberStarts starts(archive);
    if (Error e = readFirstIndex(bytes, archive, starts))
        return e;
    if (archive.format == ArchiveFormat::Microsoft)
        return checkSecondLinkerMember(bytes, archive, starts);
    return {};
}

} // namespace obsnip
