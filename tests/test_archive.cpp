// Libraries: the archive reader, the members trimmed as alone, the index the
// output lists, what is carried over, and every way an archive is refused.
#include "archive/archive.h"
#include "archive/reader.h"
#include "archive_builder.h"
#include "coff_builder.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

using IndexList = std::vector<std::pair<std::string, uint32_t>>;

std::vector<uint8_t> unitObject(uint32_t initialization = 0x1E0) {
    return build(typicalUnit(initialization)).bytes;
}

// No module code, but a repeated name for the trim to remove, a common and an
// absolute symbol for the index.
std::vector<uint8_t> plainObject() {
    Object o;
    o.sections = {code(0x20, {{0x04, 6}}), data(0x10)};
    o.symbols = {sectionSymbol(".text", 1, 0x20, 1),
                 sectionSymbol(".data", 2, 0x10, 0),
                 Symbol{"_helper", 0, 1},
                 Symbol{"_common", 16, 0},
                 Symbol{"_abs", 0x1234, -1},
                 Symbol{"_helper", 8, 1},
                 Symbol{"_undefined", 0, 0}};
    return build(o).bytes;
}

std::vector<uint8_t> amd64Object() {
    Object o;
    o.sections = {code(0x10)};
    o.symbols = {Symbol{"amd64_fn", 0, 1}, Symbol{"amd64_fn", 4, 1}};
    std::vector<uint8_t> bytes = build(o).bytes;
    store16(bytes.data(), 0x8664);
    return bytes;
}

std::vector<uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// One member of each kind, and what the output's index lists for each: the
// trimmed unit only its kept definition, the plain object its definitions
// once, the import entries their two names or one, the x86-64 object what it
// defines, the text member what the input index said.
struct Library {
    std::vector<ArMember> members;
    std::vector<std::vector<std::string>> expected;
};

Library mixedLibrary() {
    Library l;
    l.members = {
        {"unit_with_a_long_member_name.obj",
         unitObject(),
         {"_compute", "initialization", "Finalization"}},
        {"plain.obj", plainObject(), {"_helper", "_common", "_abs", "_helper"}},
        {"func.dll", shortImport("_ImportedFunc@4", "func.dll", false), {"__imp__ImportedFunc@4"}},
        {"data.dll", shortImport("_ImportedData", "data.dll", true), {"__imp__ImportedData"}},
        {"amd64.obj", amd64Object(), {}},
        {"notes.txt", text("odd-sized text\n"), {"_from_the_input_index"}},
        {"empty.o", {}, {}},
    };
    l.members[1].date = "1700000001";
    l.members[1].uid = "501";
    l.members[1].mode = "100600";
    l.expected = {{"_compute"},
                  {"_helper", "_common", "_abs"},
                  {"__imp__ImportedFunc@4", "_ImportedFunc@4"},
                  {"__imp__ImportedData"},
                  {"amd64_fn", "amd64_fn"},
                  {"_from_the_input_index"},
                  {}};
    return l;
}

std::vector<uint8_t> processed(const std::vector<uint8_t>& input, unsigned threads = 0) {
    ArchiveOutput out;
    const auto error = processArchive(input, threads, out);
    EXPECT_FALSE(error) << error.text();
    if (error)
        return {};
    const ByteBuffer flat = out.flatten();
    EXPECT_EQ(flat.size(), out.size);
    return {flat.data(), flat.data() + flat.size()};
}

std::vector<ArEntry> regularMembers(const std::vector<ArEntry>& entries) {
    std::vector<ArEntry> out;
    for (const ArEntry& e : entries)
        if (e.rawName != "/" && e.rawName != "//")
            out.push_back(e);
    return out;
}

class Formats : public testing::TestWithParam<ArFormat> {};

// Each i386 member is what the lone-object job makes of it, every other one
// is carried byte for byte, headers keep their fields but the size, names and
// order stay, the index lists exactly the output's definitions, and a second
// run changes nothing.
TEST_P(Formats, MembersTrimmedAsAloneAndIndexRebuilt) {
    const ArFormat format = GetParam();
    const Library lib = mixedLibrary();
    const std::vector<uint8_t> input = buildArchive(lib.members, format);
    ArchiveOutput out;
    ASSERT_FALSE(processArchive(input, 0, out));
    EXPECT_EQ(out.counts.members, 7u);
    EXPECT_EQ(out.counts.trimmed, 1u);
    EXPECT_EQ(out.counts.noModuleCode, 1u);
    EXPECT_EQ(out.counts.carried, 5u);
    const std::vector<uint8_t> output = processed(input);

    const std::vector<ArEntry> before = readEntries(input), after = readEntries(output);
    ASSERT_EQ(after.size(), before.size());
    for (size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(after[k].rawName, before[k].rawName) << k;
    const std::vector<ArEntry> in = regularMembers(before), got = regularMembers(after);
    ASSERT_EQ(got.size(), lib.members.size());
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(lib.members[k].name);
        EXPECT_EQ(got[k].name, lib.members[k].name);
        const bool object = in[k].bytes.size() >= 2 && load16(in[k].bytes.data()) == MachineI386;
        if (object) {
            const Processed alone = process(in[k].bytes);
            ASSERT_FALSE(alone.error);
            EXPECT_EQ(got[k].bytes, alone.output);
        } else {
            EXPECT_EQ(got[k].bytes, in[k].bytes);
        }
        // Name, date, owner, group and mode as they were; the size follows.
        EXPECT_TRUE(std::equal(got[k].header60.begin(), got[k].header60.begin() + 48,
                               in[k].header60.begin()));
        EXPECT_EQ(
            std::stoul(std::string(got[k].header60.begin() + 48, got[k].header60.begin() + 58)),
            got[k].bytes.size());
    }
    EXPECT_NE(got[0].bytes, in[0].bytes); // the unit lost its module code
    EXPECT_NE(got[1].bytes, in[1].bytes); // the plain object its repeated name

    IndexList expected;
    for (size_t k = 0; k < got.size(); ++k)
        for (const std::string& name : lib.expected[k])
            expected.emplace_back(name, got[k].header);
    if (format == ArFormat::GnuWithoutIndex) {
        EXPECT_NE(after[0].rawName, "/");
    } else {
        ASSERT_EQ(after[0].rawName, "/");
        EXPECT_EQ(bigEndianIndex(after[0]), expected);
        EXPECT_TRUE(std::equal(after[0].header60.begin(), after[0].header60.begin() + 48,
                               before[0].header60.begin()));
    }
    if (format == ArFormat::Microsoft) {
        ASSERT_EQ(after[1].rawName, "/");
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        EXPECT_EQ(secondLinkerIndex(after[1]), expected);
    }
    // "//" is carried as it is: no member's name changed.
    for (size_t k = 0; k < before.size(); ++k)
        if (before[k].rawName == "//") {
            EXPECT_EQ(after[k].bytes, before[k].bytes);
        }

    EXPECT_EQ(processed(output), output);
}

INSTANTIATE_TEST_SUITE_P(Archives, Formats,
                         testing::Values(ArFormat::Gnu, ArFormat::GnuWithoutIndex,
                                         ArFormat::Microsoft),
                         [](const testing::TestParamInfo<ArFormat>& info) {
                             switch (info.param) {
                             case ArFormat::Gnu:
                                 return "Gnu";
                             case ArFormat::GnuWithoutIndex:
                                 return "GnuWithoutIndex";
                             case ArFormat::Microsoft:
                                 break;
                             }
                             return "Microsoft";
                         });

// Members are trimmed on as many threads as there are, in whatever order
// they finish: the bytes are the same as on one thread.
TEST(Archive, OutputDoesNotDependOnTheThreads) {
    std::vector<ArMember> members;
    for (uint32_t k = 0; k < 1500; ++k)
        members.push_back({"unit" + std::to_string(k) + ".obj",
                           k % 3 ? unitObject(0x100 + 4 * (k % 64)) : plainObject(),
                           {"_compute"}});
    const std::vector<uint8_t> input = buildArchive(members, ArFormat::Microsoft);
    ASSERT_GT(input.size(), 1u << 20); // enough for several workers
    const std::vector<uint8_t> one = processed(input, 1);
    EXPECT_EQ(processed(input, 3), one);
    EXPECT_EQ(processed(input, 0), one);
}

// Members of odd size are followed by a pad byte; the output keeps every
// header at an even offset whatever the trim does to the sizes.
TEST(Archive, OddSizesArePaddedAndAnEmptyArchiveStaysEmpty) {
    std::vector<uint8_t> odd = unitObject();
    odd.push_back(0); // a byte after the last area, which the trim drops
    const std::vector<uint8_t> input = buildArchive(
        {{"odd.obj", odd, {}}, {"a.txt", text("abc"), {}}, {"b.obj", unitObject(), {}}},
        ArFormat::Gnu);
    const std::vector<uint8_t> output = processed(input);
    EXPECT_NO_THROW(readEntries(output)); // which checks the even offsets
    EXPECT_EQ(processed(output), output);

    const std::vector<uint8_t> empty = text("!<arch>\n");
    EXPECT_EQ(processed(empty), empty);
}

// Members that go out unchanged are written from the input's bytes, header
// and pad byte included, only where those read as the output's: a size with
// leading zeros is written as ar writes it, a pad byte that is not "\n"
// becomes one, and the last member gets the pad byte it lacked.
TEST(Archive, HeadersAndPadBytesOfUnchangedMembersAreWrittenAsArWritesThem) {
    const std::vector<uint8_t> canonical = buildArchive(
        {{"a.txt", text("abc"), {}}, {"amd64.obj", amd64Object(), {}}, {"c.txt", text("xyz"), {}}},
        ArFormat::GnuWithoutIndex);
    ASSERT_EQ(processed(canonical), canonical);
    ASSERT_EQ(canonical.back(), '\n');
    std::map<std::string, uint32_t> header;
    for (const ArEntry& e : readEntries(canonical))
        header[e.name] = e.header;
    ASSERT_EQ(header.size(), 3u);
    auto sizeField = [](std::vector<uint8_t>& b, uint32_t at, const std::string& field) {
        std::memcpy(b.data() + at + 48, field.data(), 10);
    };
    const std::vector<uint8_t> amd64 = amd64Object();
    std::string zeros = std::to_string(amd64.size());
    zeros.insert(0, 10 - zeros.size(), '0');
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"a size with leading zeros",
         [&](auto& b) { sizeField(b, header["a.txt"], "0000000003"); }},
        {"the same on an object", [&](auto& b) { sizeField(b, header["amd64.obj"], zeros); }},
        {"a pad byte that is not a line feed", [&](auto& b) { b[header["a.txt"] + 63] = 0; }},
        {"the last member without its pad byte", [](auto& b) { b.pop_back(); }},
        {"all at once",
         [&](auto& b) {
             sizeField(b, header["c.txt"], "0000000003");
             b[header["a.txt"] + 63] = ' ';
             b.pop_back();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> input = canonical;
        c.change(input);
        ASSERT_NE(input, canonical);
        EXPECT_EQ(processed(input), canonical);
    }
}

// A "/SYM64/" index (64-bit offsets) is read and written as the 32-bit one.
TEST(Archive, SixtyFourBitIndexBecomesTheUsualOne) {
    const std::vector<uint8_t> object = unitObject();
    std::vector<uint8_t> input = text("!<arch>\n");
    std::vector<uint8_t> index(8, 0);
    index[7] = 1;                                // one symbol
    const uint32_t member = 8 + 60 + 8 + 8 + 10; // "_compute\0" pads the index to 26
    for (int shift = 56; shift >= 0; shift -= 8)
        index.push_back(static_cast<uint8_t>(uint64_t{member} >> shift));
    for (char c : std::string("_compute"))
        index.push_back(static_cast<uint8_t>(c));
    index.push_back(0);
    index.push_back(0);
    auto header = [](const std::string& name, size_t size) {
        std::string h = name;
        h.resize(48, ' ');
        h += std::to_string(size);
        h.resize(58, ' ');
        return text(h + "`\n");
    };
    for (const auto& part :
         {header("/SYM64/", index.size()), index, header("u.obj/", object.size()), object})
        input.insert(input.end(), part.begin(), part.end());
    ASSERT_EQ(input.size(), member + 60 + object.size());
    const std::vector<uint8_t> output = processed(input);
    const std::vector<ArEntry> entries = readEntries(output);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rawName, "/");
    EXPECT_EQ(bigEndianIndex(entries[0]), (IndexList{{"_compute", entries[1].header}}));
}

// What the index lists of an object: LLVM's rule, which llvm-ar and lld-link
// go by.
TEST(Archive, IndexListsTheDefinitionsOfAnObject) {
    struct Case {
        Symbol symbol;
        bool listed;
    };
    AuxRecord noLibrary = weakExternalAux(0);
    store32(noLibrary.data() + 4, 1);
    const Case cases[] = {
        {Symbol{"_defined", 4, 1}, true},
        {Symbol{"_undefined", 0, 0}, false},
        {Symbol{"_common", 8, 0}, true},
        {Symbol{"_absolute", 0, -1}, true},
        {Symbol{"_appdomain", 0, -1, ClassExternal, 0, {AuxRecord{}}}, false},
        {Symbol{"_static", 4, 1, ClassStatic}, false},
        {weakExternal("_alias", 0), true},
        {Symbol{"_weak_no_library", 0, 0, 105, 0, {noLibrary}}, false},
        {Symbol{".file", 0, -2, 103, 0, {AuxRecord{}}}, false},
        {Symbol{"_a_name_of_the_string_table", 4, 1}, true},
    };
    for (const Case& c : cases) {
        Object o;
        o.sections = {code(0x10)};
        o.symbols = {Symbol{"_first", 0, 1}, c.symbol};
        const std::vector<uint8_t> bytes = build(o).bytes;
        std::string names;
        const auto count = memberSymbols(bytes, MemberKind::I386Object, names);
        ASSERT_TRUE(count) << c.symbol.name;
        EXPECT_EQ(names, std::string("_first\0", 7) + (c.listed ? c.symbol.name + '\0' : ""))
            << c.symbol.name;
    }
    std::string names;
    EXPECT_EQ(memberSymbols(shortImport("_Const", "c.dll", false), MemberKind::ShortImport, names),
              2u);
    EXPECT_EQ(names, std::string("__imp__Const\0_Const\0", 20));
}

// The index names a record as the linkers that search it read it: a long
// name when all four bytes of Zeroes are 0, else the inline name, even where
// the first byte alone would make it a long name to the trim. A long name
// outside the member's string table, or at Offset 0, leaves the member to
// the input index's entries.
TEST(Archive, IndexNamesARecordAsLinkersReadIt) {
    const std::string longName = "_a_name_of_the_string_table";
    Object o;
    o.sections = {code(0x10)};
    o.symbols = {Symbol{"_first", 0, 1}, Symbol{longName, 4, 1}};
    const Built built = build(o);
    const uint32_t field = built.symbolTable + CoffSymbol::Size; // the second record's name
    const uint32_t tableSize = load32(built.bytes.data() + built.stringTable);
    ASSERT_EQ(load32(built.bytes.data() + field + 4), 4u); // the string table's first string
    const struct {
        const char* what;
        std::vector<uint8_t> name; // the 8 bytes of the name field
        std::optional<std::string> listed;
    } cases[] = {
        {"a long name", {0, 0, 0, 0, 4, 0, 0, 0}, longName},
        {"a first byte of 0 whose Zeroes is not 0", {0, 1, 2, 3, 4, 0, 0, 0}, ""},
        {"an inline name of eight characters",
         {'_', 'e', 'i', 'g', 'h', 't', '_', 'c'},
         "_eight_c"},
        {"a long name at Offset 0", {0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"a long name in the size field", {0, 0, 0, 0, 2, 0, 0, 0}, std::nullopt},
        {"a long name past the table",
         {0, 0, 0, 0, static_cast<uint8_t>(tableSize), static_cast<uint8_t>(tableSize >> 8), 0, 0},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const MemberKind kind : {MemberKind::I386Object, MemberKind::OtherCoff}) {
            std::vector<uint8_t> bytes = built.bytes;
            std::copy(c.name.begin(), c.name.end(), bytes.begin() + field);
            std::string names;
            const std::optional<uint32_t> count = memberSymbols(bytes, kind, names);
            ASSERT_EQ(count.has_value(), c.listed.has_value());
            if (c.listed) {
                EXPECT_EQ(*count, 2u);
                EXPECT_EQ(names, std::string("_first\0", 7) + *c.listed + '\0');
            } else {
                EXPECT_EQ(names, "");
            }
        }
    }
}

// ---- Archives that are refused -----------------------------------------------

struct BadCase {
    const char* name;
    ArFormat format;
    void (*damage)(std::vector<uint8_t>& bytes, const std::vector<ArEntry>& entries);
    std::string message;       // what the error contains
    bool brokenMember = false; // the archive has a malformed object member too
    ErrorKind kind = ErrorKind::MalformedArchive;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

void setText(std::vector<uint8_t>& bytes, size_t at, const std::string& s) {
    std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

void setBig32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        bytes[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

const ArEntry& named(const std::vector<ArEntry>& entries, const std::string& name) {
    for (const ArEntry& e : entries)
        if (e.name == name)
            return e;
    throw std::runtime_error("no member " + name);
}

// A unit whose symbol table lies past its end: malformed alone too.
std::vector<uint8_t> brokenObject() {
    std::vector<uint8_t> b = unitObject();
    store32(b.data() + 8, static_cast<uint32_t>(b.size() + 100));
    return b;
}

class BadArchives : public testing::TestWithParam<BadCase> {};

TEST_P(BadArchives, AreRefusedWithWhatAndWhere) {
    const BadCase& c = GetParam();
    std::vector<ArMember> members = {
        {"unit_with_a_long_member_name.obj", unitObject(), {"_compute"}},
        {"plain.obj", plainObject(), {"_helper"}},
        {"broken.obj", brokenObject(), {}}};
    if (!c.brokenMember)
        members.pop_back();
    std::vector<uint8_t> bytes = buildArchive(members, c.format);
    c.damage(bytes, readEntries(bytes));
    ArchiveOutput out;
    const auto error = processArchive(bytes, 0, out);
    ASSERT_TRUE(error);
    // As the command line tells it: the member where one is named, then what.
    const std::string told =
        error.member().empty() ? error.text() : error.member() + ": " + error.text();
    EXPECT_EQ(error.kind(), c.kind) << told;
    EXPECT_NE(told.find(c.message), std::string::npos) << told;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, BadArchives,
    testing::Values(
        BadCase{
            "MemberRunsPastTheEnd", ArFormat::Gnu, [](auto& b, auto&) { b.resize(b.size() - 40); },
            "member 4 at offset 1326 (plain.obj/) is 335 bytes long and runs past the end of the "
            "file by 39 bytes"},
        BadCase{"SizeThatIsNotANumber", ArFormat::Gnu,
                [](auto& b, auto& e) { setText(b, named(e, "plain.obj").header + 48, "29x"); },
                "\"29x\", is not a decimal number"},
        BadCase{"SizeWithSpacesInside", ArFormat::Microsoft,
                [](auto& b, auto& e) { setText(b, named(e, "plain.obj").header + 48, "2 9"); },
                "is not a decimal number"},
        BadCase{"IndexOffsetOutsideTheFile", ArFormat::Gnu,
                [](auto& b, auto&) { setBig32(b, 8 + 60 + 4, 0x7FFFFF00); },
                "gives symbol 1 (_compute) the member at offset 2147483392, where no member "
                "starts"},
        BadCase{"IndexOffsetInsideAMember", ArFormat::Microsoft,
                [](auto& b, auto& e) { setBig32(b, 8 + 60 + 8, named(e, "plain.obj").header + 2); },
                "the first linker member gives symbol 2 (_helper)"},
        BadCase{"IndexCountsMoreThanItHolds", ArFormat::Gnu,
                [](auto& b, auto&) { setBig32(b, 8 + 60, 1000000); },
                "counts 1000000 symbols, more offsets than"},
        BadCase{"IndexNamesRunOut", ArFormat::Gnu,
                [](auto& b, auto&) {
                    // The last name loses its NUL and the padding.
                    const size_t end = 8 + 60 + 4 + 8 + 17;
                    b[end - 1] = 'x';
                    b[end] = 'x';
                },
                "counts 2 symbols but holds only 1 names"},
        BadCase{"SecondLinkerMemberNumberZero", ArFormat::Microsoft,
                [](auto& b, auto& e) {
                    const size_t second = e[1].header + 60 + 4 + 4 * 2 + 4;
                    b[second] = 0;
                    b[second + 1] = 0;
                },
                "the second linker member gives symbol 1 member number 0"},
        BadCase{"SecondLinkerOffsetNowhere", ArFormat::Microsoft,
                [](auto& b, auto& e) { b[e[1].header + 60 + 4] ^= 0x01; },
                "the second linker member gives member 1 the offset"},
        BadCase{"ThinArchive", ArFormat::Gnu, [](auto& b, auto&) { setText(b, 0, "!<thin>\n"); },
                "thin archive"},
        BadCase{"HeaderWithoutItsEnd", ArFormat::Gnu,
                [](auto& b, auto& e) { setText(b, named(e, "plain.obj").header + 58, "`x"); },
                "does not end in \"`\\n\""},
        BadCase{"FileEndsInsideAHeader", ArFormat::Gnu,
                [](auto& b, auto&) { b.insert(b.end(), 30, ' '); },
                "the file ends inside the header of member 5 at offset"},
        BadCase{"LongNamePastItsMember", ArFormat::Gnu,
                [](auto& b, auto& e) {
                    setText(b, named(e, "unit_with_a_long_member_name.obj").header, "/900");
                },
                "names long name 900, past the end of the long-name member"},
        BadCase{
            "EcSymbols", ArFormat::Microsoft,
            [](auto& b, auto& e) { setText(b, named(e, "plain.obj").header, "/<ECSYMBOLS>/  "); },
            "ARM64EC symbol map"},
        BadCase{
            "BsdIndex", ArFormat::GnuWithoutIndex,
            [](auto& b, auto& e) { setText(b, named(e, "plain.obj").header, "__.SYMDEF      "); },
            "as in a BSD archive"},
        BadCase{"MalformedObjectMember", ArFormat::Gnu, [](auto&, auto&) {},
                "member broken.obj at offset", true, ErrorKind::MalformedObject},
        // The index is checked while the members are trimmed; its fault is
        // still the one told.
        BadCase{"BadIndexAndAMalformedMember", ArFormat::Gnu,
                [](auto& b, auto&) { setBig32(b, 8 + 60 + 4, 0x7FFFFF00); },
                "gives symbol 1 (_compute) the member at offset 2147483392", true}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// ---- The command line ----------------------------------------------------------

TEST(ArchiveCli, OneLineForTheArchiveThenProcessOk) {
    TempDir dir;
    const std::vector<uint8_t> input = buildArchive(mixedLibrary().members, ArFormat::Microsoft);
    writeFile(dir / "units.lib", input);
    const std::string summary =
        "\nArchive of 7 members: 1 trimmed, 1 without module code, 5 carried over unchanged.\n"
        "\nProcess OK...!\n";
    CommandResult r = runObsnipBinary({(dir / "units.lib").string(), (dir / "out.lib").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, Banner + summary);
    EXPECT_EQ(readFile(dir / "out.lib"), processed(input));
    EXPECT_EQ(readFile(dir / "units.lib"), input);

    r = runObsnipBinary({(dir / "units.lib").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, Banner + summary);
    EXPECT_EQ(readFile(dir / "units.lib"), readFile(dir / "out.lib"));
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

// What each member defined in its removed code is told as for an object
// alone, named by the member as the archive names it, in member order and
// before the summary line; a second run has nothing to tell.
TEST(ArchiveCli, MembersTellWhatWentWithTheirModuleCode) {
    Object first = typicalUnit(0x1C0, 0x1E0);
    first.symbols.push_back(Symbol{"_first_after", 0x1F0, 1});
    Object second = typicalUnit(0x1C0, 0x1E0);
    std::string secondLines;
    for (uint32_t k = 0; k < 11; ++k) {
        const std::string name = "_second_after_" + std::to_string(k);
        second.symbols.push_back(Symbol{name, 0x1D0 + k, 1});
        if (k < 10)
            secondLines += "\nWarning: member a_member_with_a_long_name.obj: " + name +
                           " was removed with the module code!\n";
    }
    const std::vector<uint8_t> input =
        buildArchive({{"first.obj", build(first).bytes, {}},
                      {"plain.obj", plainObject(), {}},
                      {"a_member_with_a_long_name.obj", build(second).bytes, {}}},
                     ArFormat::Gnu);
    TempDir dir;
    writeFile(dir / "units.a", input);
    CommandResult r = runObsnipBinary({(dir / "units.a").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              Banner +
                  "\nWarning: member first.obj: _first_after was removed with the module code!\n" +
                  secondLines +
                  "\nWarning: member a_member_with_a_long_name.obj: 1 more symbols were removed "
                  "with the module code!\n"
                  "\nArchive of 3 members: 2 trimmed, 1 without module code, 0 carried over "
                  "unchanged.\n"
                  "\nProcess OK...!\n");
    const std::vector<uint8_t> trimmed = readFile(dir / "units.a");
    r = runObsnipBinary({(dir / "units.a").string()});
    EXPECT_EQ(r.output, Banner +
                            "\nArchive of 3 members: 0 trimmed, 3 without module code, 0 carried "
                            "over unchanged.\n"
                            "\nProcess OK...!\n");
    EXPECT_EQ(readFile(dir / "units.a"), trimmed);
}

// Refused archives: exit 3, the message, nothing written to either path.
TEST(ArchiveCli, RefusedArchivesWriteNothing) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string message;
    };
    std::vector<uint8_t> truncated = buildArchive(mixedLibrary().members, ArFormat::Gnu);
    truncated.resize(truncated.size() - 3);
    const Case cases[] = {
        {text("!<thin>\n"),
         "\nError: Malformed archive: a thin archive (\"!<thin>\"), whose members "
         "are files of their own, cannot be rewritten as one file!\n"},
        {truncated, "\nError: Malformed archive: the file ends inside the header of member 9 at "
                    "offset "},
        {buildArchive({{"bad.obj", brokenObject(), {}}}, ArFormat::Gnu),
         "\nError: Malformed COFF file: member bad.obj at offset 72: the symbol table lies"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "in.a", c.bytes);
        const CommandResult r =
            runObsnipBinary({(dir / "in.a").string(), (dir / "out.a").string()});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.output.rfind(Banner + c.message, 0), 0u) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out.a"));
        const CommandResult inPlace = runObsnipBinary({(dir / "in.a").string()});
        EXPECT_EQ(inPlace.exitCode, 3);
        EXPECT_EQ(readFile(dir / "in.a"), c.bytes);
        EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
    }
}

} // namespace
} // namespace obsnip::test
