// Builds ar archives in memory, in the GNU variant (with or without its
// index) and the Microsoft one (two linker members), as ar and lib.exe lay
// them out; and reads back what the tests look at in an archive, written
// apart from the tool's reader so that each checks the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace obsnip::test {

struct ArMember {
    std::string name; // longer than 15 characters: in the long-name member
    std::vector<uint8_t> bytes;
    std::vector<std::string> symbols; // what the built index lists for it
    std::string date = "1671044740", uid = "1000", gid = "1000", mode = "100644";
};

enum class ArFormat { Gnu, GnuWithoutIndex, Microsoft };

std::vector<uint8_t> buildArchive(const std::vector<ArMember>& members, ArFormat format);

// One member as the archive holds it.
struct ArEntry {
    std::string rawName; // the name field, trailing spaces dropped
    std::string name;    // resolved from "/nnn"
    uint32_t header = 0;
    std::vector<uint8_t> header60; // the header's bytes
    std::vector<uint8_t> bytes;
};

// Every member, special ones included, in file order; throws on a broken
// layout (a member that does not start at an even offset, a bad header).
std::vector<ArEntry> readEntries(const std::vector<uint8_t>& archive);

// The symbols an index lists with the header offset of their member: the
// GNU index or first linker member (big-endian, member order), or the
// second linker member (its member numbers resolved to offsets).
std::vector<std::pair<std::string, uint32_t>> bigEndianIndex(const ArEntry& index);
std::vector<std::pair<std::string, uint32_t>> secondLinkerIndex(const ArEntry& index);

// A short import member (an import library's entry) for `symbol` of `dll`.
std::vector<uint8_t> shortImport(const std::string& symbol, const std::string& dll, bool data);

} // namespace obsnip::test
