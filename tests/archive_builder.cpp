/*
 * Builds `ar` archives in memory and takes archives apart again, so that tests can make an input
 * and check a result. buildArchive works out every member's position before it emits a byte,
 * because the symbol indexes come first and hold the positions of headers that follow them.
 * readEntries goes the other way and splits an archive into entries with their long names
 * resolved. An index entry from it can then be given to bigEndianIndex or secondLinkerIndex, which
 * pair each symbol with the header position of its member. shortImport stands apart and makes the
 * bytes of an import object that can serve as a member.
 */
#include "archive_builder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace obsnip::test {

namespace {

void put(std::vector<uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Pads with spaces on the right, and cuts a value longer than `width`, so a header keeps its fixed
// size whatever it is given.
void putField(std::vector<uint8_t>& out, const std::string& value, size_t width) {
    std::string field = value;
    field.resize(width, ' ');
    put(out, field);
}

void putBig32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void putLittle32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t big32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t little32(const uint8_t* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The six fields take 58 bytes and the two-byte terminator brings the header to 60, the size
// buildArchive counts with. The size field holds the length without the newline that evens out odd
// data.
void putMember(std::vector<uint8_t>& out, const std::string& name, const std::vector<uint8_t>& data,
               const std::string& date = "0", const std::string& uid = "0",
               const std::string& gid = "0", const std::string& mode = "0") {
    putField(out, name, 16);
    putField(out, date, 12);
    putField(out, uid, 6);
    putField(out, gid, 6);
    putField(out, mode, 8);
    putField(out, std::to_string(data.size()), 10);
    put(out, "`\n");
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2)
        out.push_back('\n');
}

std::vector<std::string> names(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    std::vector<std::string> out;
    for (size_t k = 0; k < count; ++k) {
        if (from >= bytes.size())
            throw std::runtime_error("index names run out");
        const char* p = reinterpret_cast<const char*>(bytes.data() + from);
        // The search is bounded by the bytes left, so a last name without its terminator is taken
        // up to the end; asking for another name after it throws.
        const size_t n = strnlen(p, bytes.size() - from);
        out.emplace_back(p, n);
        from += n + 1;
    }
    return out;
}

} // namespace

std::vector<uint8_t> buildArchive(const std::vector<ArMember>& members, ArFormat format) {
    const bool microsoft = format == ArFormat::Microsoft;
    std::vector<uint8_t> longNames;
    std::vector<std::string> fieldNames;
    for (const ArMember& m : members) {
        // The field has 16 bytes and the closing slash needs one, so 15 characters is the longest
        // name that fits. A longer one goes to the long-name table and the field holds its offset
        // there: after a first name of 20 characters, the second gets "/22" in the GNU forms
        // (slash and newline) and "/21" in the Microsoft form (one zero byte).
        if (m.name.size() <= 15) {
            fieldNames.push_back(m.name + "/");
            continue;
        }
        fieldNames.push_back("/" + std::to_string(longNames.size()));
        put(longNames, m.name);
        if (microsoft)
            longNames.push_back(0);
        else
            put(longNames, "/\n");
    }
    // Where each member's header lands, once the sizes before it are known.
    size_t symbols = 0, stringBytes = 0;
    for (const ArMember& m : members)
        for (const std::string& s : m.symbols) {
            ++symbols;
            stringBytes += s.size() + 1;
        }
    auto padded = [](size_t n) { return n + n % 2; };
    size_t pos = 8;
    // A count, one offset per symbol, then the names with their terminators. Symbols "a" and "bc"
    // give 4 + 8 + 5 = 17 bytes. The GNU form makes that 18, with the padding counted in the
    // member's size; the Microsoft form keeps 17 and leaves the padding to putMember.
    size_t firstSize = 4 + 4 * symbols + stringBytes;
    if (!microsoft)
        firstSize = padded(firstSize);
    const size_t secondSize = 4 + 4 * members.size() + 4 + 2 * symbols + stringBytes;
    // These steps must add up the same members, in the same order and under the same conditions,
    // as the writing below; otherwise the offsets in the indexes miss their headers.
    if (format != ArFormat::GnuWithoutIndex)
        pos += 60 + padded(firstSize);
    if (microsoft)
        pos += 60 + padded(secondSize);
    if (!longNames.empty())
        pos += 60 + padded(longNames.size());
    std::vector<uint32_t> at;
    for (const ArMember& m : members) {
        at.push_back(static_cast<uint32_t>(pos));
        pos += 60 + padded(m.bytes.size());
    }

    std::vector<uint8_t> out;
    put(out, "!<arch>\n");
    if (format != ArFormat::GnuWithoutIndex) {
        std::vector<uint8_t> first;
        putBig32(first, static_cast<uint32_t>(symbols));
        // One offset per symbol, not per member: a member with three symbols has its offset
        // written three times. The names follow in the same order, which is what pairs them up.
        for (size_t k = 0; k < members.size(); ++k)
            for (size_t s = 0; s < members[k].symbols.size(); ++s)
                putBig32(first, at[k]);
        for (const ArMember& m : members)
            for (const std::string& s : m.symbols) {
                put(first, s);
                first.push_back(0);
            }
        first.resize(firstSize, 0);
        putMember(out, "/", first);
    }
    if (microsoft) {
        std::vector<std::pair<std::string, uint16_t>> sorted;
        // Member numbers count from 1 and are stored in 16 bits, so this index can address at most
        // 65535 members.
        for (size_t k = 0; k < members.size(); ++k)
            for (const std::string& s : members[k].symbols)
                sorted.emplace_back(s, static_cast<uint16_t>(k + 1));
        // Only names are compared, and the sort is stable, so a symbol defined in several members
        // keeps them in member order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<uint8_t> second;
        putLittle32(second, static_cast<uint32_t>(members.size()));
        for (uint32_t offset : at)
            putLittle32(second, offset);
        putLittle32(second, static_cast<uint32_t>(symbols));
        for (const auto& [name, number] : sorted) {
            second.push_back(static_cast<uint8_t>(number));
            second.push_back(static_cast<uint8_t>(number >> 8));
        }
        for (const auto& [name, number] : sorted) {
            put(second, name);
            second.push_back(0);
        }
        putMember(out, "/", second);
    }
    // Empty strings replace the "0" defaults, which leaves the date, owner and mode fields of the
    // long-name table blank.
    if (!longNames.empty())
        putMember(out, "//", longNames, "", "", "", "");
    for (size_t k = 0; k < members.size(); ++k) {
        const ArMember& m = members[k];
        putMember(out, fieldNames[k], m.bytes, m.date, m.uid, m.gid, m.mode);
    }
    return out;
}

std::vector<ArEntry> readEntries(const std::vector<uint8_t>& archive) {
    if (archive.size() < 8 || std::memcmp(archive.data(), "!<arch>\n", 8) != 0)
        throw std::runtime_error("not an archive");
    std::vector<ArEntry> entries;
    std::optional<size_t> longNames; // its position in `entries`
    for (size_t pos = 8; pos < archive.size();) {
        // Headers start at even positions. Checking for 60 remaining bytes here also keeps the
        // subtraction in the size check below from wrapping.
        if (pos % 2 || archive.size() - pos < 60)
            throw std::runtime_error("a header at " + std::to_string(pos));
        ArEntry e;
        e.header = static_cast<uint32_t>(pos);
        e.header60.assign(archive.begin() + pos, archive.begin() + pos + 60);
        e.rawName.assign(e.header60.begin(), e.header60.begin() + 16);
        // For a field of nothing but spaces the search gives npos, and npos + 1 wraps to 0, so the
        // name becomes empty.
        e.rawName.erase(e.rawName.find_last_not_of(' ') + 1);
        const size_t size =
            std::stoul(std::string(e.header60.begin() + 48, e.header60.begin() + 58));
        if (std::memcmp(e.header60.data() + 58, "`\n", 2) != 0 || size > archive.size() - pos - 60)
            throw std::runtime_error("a header at " + std::to_string(pos));
        e.bytes.assign(archive.begin() + pos + 60, archive.begin() + pos + 60 + size);
        if (e.rawName.size() > 1 && e.rawName[0] == '/' && std::isdigit(e.rawName[1])) {
            if (!longNames)
                throw std::runtime_error("no long names");
            const size_t offset = std::stoul(e.rawName.substr(1));
            const auto& t = entries[*longNames].bytes;
            size_t end = offset;
            // Stopping at a newline or a zero byte handles both table forms. A slash does not end
            // the name, so one inside a path survives; only the final GNU slash is removed
            // afterwards.
            while (end < t.size() && t[end] != '\n' && t[end] != 0)
                ++end;
            e.name.assign(t.begin() + offset, t.begin() + end);
            if (!e.name.empty() && e.name.back() == '/')
                e.name.pop_back();
        } else if (e.rawName == "/" || e.rawName == "//") {
            e.name = e.rawName;
        } else {
            e.name = e.rawName.substr(0, e.rawName.find('/'));
        }
        // The padding byte is skipped but not required: if it is absent after the last member,
        // `pos` passes the end and the loop stops.
        pos += 60 + size + size % 2;
        entries.push_back(std::move(e));
        // An index is kept instead of a pointer because `entries` may reallocate as it grows.
        if (entries.back().rawName == "//")
            longNames = entries.size() - 1;
    }
    return entries;
}

std::vector<std::pair<std::string, uint32_t>> bigEndianIndex(const ArEntry& index) {
    const uint32_t count = big32(index.bytes.data());
    const std::vector<std::string> n = names(index.bytes, 4 + 4 * size_t{count}, count);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (uint32_t k = 0; k < count; ++k)
        out.emplace_back(n[k], big32(index.bytes.data() + 4 + 4 * k));
    return out;
}

// With 3 members the symbol count is at byte 16 and the member numbers start at byte 20. A symbol
// with number 2 takes the second offset, at byte 8.
std::vector<std::pair<std::string, uint32_t>> secondLinkerIndex(const ArEntry& index) {
    const uint8_t* p = index.bytes.data();
    const uint32_t members = little32(p);
    const size_t symbolsAt = 4 + 4 * size_t{members};
    const uint32_t count = little32(p + symbolsAt);
    const std::vector<std::string> n = names(index.bytes, symbolsAt + 4 + 2 * size_t{count}, count);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t number =
            static_cast<uint16_t>(p[symbolsAt + 4 + 2 * k] | p[symbolsAt + 5 + 2 * k] << 8);
        if (number == 0 || number > members)
            throw std::runtime_error("member number " + std::to_string(number));
        out.emplace_back(n[k], little32(p + 4 + 4 * (number - 1)));
    }
    return out;
}

std::vector<uint8_t> shortImport(const std::string& symbol, const std::string& dll, bool data) {
    std::vector<uint8_t> out = {0x00, 0x00, 0xFF, 0xFF,
                                0x00, 0x00, 0x4C, 0x01,  // sigs, version, i386
                                0x00, 0x00, 0x00, 0x00}; // date
    // The length covers only the two strings and their terminators, not the 20-byte header: "f"
    // and "a.dll" give 2 + 6 = 8.
    putLittle32(out, static_cast<uint32_t>(symbol.size() + 1 + dll.size() + 1));
    out.push_back(0); // hint
    out.push_back(0);
    // The import type sits in the low two bits and the name type above them, so this byte is 5 for
    // data and 4 for code.
    out.push_back(static_cast<uint8_t>((data ? 1 : 0) | 1 << 2)); // type, name: public name
    out.push_back(0);
    put(out, symbol);
    out.push_back(0);
    put(out, dll);
    out.push_back(0);
    return out;
}

} // namespace obsnip::test
