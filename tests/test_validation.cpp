// Validation: what is rejected as malformed, with which message, and what is not.
#include "coff_builder.h"
#include "generate.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace obsnip::test {
namespace {

// The one small object that almost every case here starts from, so the indexes and offsets below
// depend on its shape. It has four symbols but five records: ".text" is record 0 and brings an
// auxiliary record at 1, so "_compute_value" is 2, "_x" is 3 and "_another_long_one" is 4. Records
// 2 and 4 have names longer than eight bytes and so use the string table. Adding or reordering
// symbols shifts the numbers in the relocations and in the expected messages.
Object baseObject() {
    Object o;
    o.sections = {code(0x40, {{0x04, 2}, {0x10, 3}}), data(0x10, {{0x00, 2, RelocDir32}})};
    o.sections[0].linenumbers = {{2, 0}, {0x04, 7}};
    o.symbols = {sectionSymbol(".text", 1, 0x40, 2), Symbol{"_compute_value", 0, 1},
                 Symbol{"_x", 4, 2}, Symbol{"_another_long_one", 0, 0}};
    return o;
}

std::optional<std::string> validate(const std::vector<uint8_t>& bytes) {
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    return message(validateImage(state.image));
}

// One way to damage the built base object. The name also becomes the suffix of the test's name, so
// it must be unique and made of characters GoogleTest accepts there.
struct Rejection {
    const char* name;
    std::function<void(Built&)> corrupt;
    const char* message;
};

// GoogleTest finds this through the argument's namespace. Without it, a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const Rejection& r, std::ostream* os) {
    *os << r.name;
}

// The parameterized tests run as "Malformed/Rejects", which keeps them apart from the plain TEST
// under the name Rejects further down.
class Rejects : public testing::TestWithParam<Rejection> {};

// The untouched object must pass first, which ties the later message to the damage alone. Since
// one message is compared, in full, a case that breaks several rules has to expect the one that is
// reported first.
TEST_P(Rejects, WithItsMessage) {
    Built b = build(baseObject());
    ASSERT_EQ(validate(b.bytes), std::nullopt);
    GetParam().corrupt(b);
    EXPECT_EQ(validate(b.bytes), std::optional<std::string>(GetParam().message));
}

// Offsets of the base object's header fields.
constexpr size_t Sec1 = 20, Sec2 = 60;

// Each case patches fields in place at fixed offsets: from the file's start for the file header,
// from Sec1 or Sec2 for a section header, and in steps of 18 bytes for symbol records. The huge
// values also guard against 32-bit sums: raw data at 100 with size 0xFFFFFFF0 would seem to end at
// 84. In the three overlap cases the message names the area that starts first.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Rejects,
    testing::Values(
        Rejection{"ShorterThanFileHeader", [](Built& b) { b.bytes.resize(19); },
                  "the file is shorter than its file header"},
        Rejection{"OptionalHeaderPastEnd", [](Built& b) { store16(b.bytes.data() + 16, 0xFFFF); },
                  "the optional header runs past the end of the file"},
        Rejection{"SectionTablePastEnd", [](Built& b) { store16(b.bytes.data() + 2, 0xFFFF); },
                  "the section header table runs past the end of the file"},
        Rejection{"RawDataPastEnd",
                  [](Built& b) {
                      // The start is still inside the file, but the section's 0x10 bytes then end
                      // 8 past it, so looking at the pointer alone would not catch this.
                      store32(b.bytes.data() + Sec2 + 20,
                              static_cast<uint32_t>(b.bytes.size() - 8));
                  },
                  "section 2 raw data lies outside the file"},
        Rejection{"RawDataSizeWraps",
                  [](Built& b) { store32(b.bytes.data() + Sec1 + 16, 0xFFFFFFF0); },
                  "section 1 raw data lies outside the file"},
        Rejection{"RelocationsPastEnd",
                  [](Built& b) { store16(b.bytes.data() + Sec1 + 32, 0xFFFF); },
                  "section 1 relocation table lies outside the file"},
        Rejection{"RelocationsWithoutPointer",
                  [](Built& b) { store32(b.bytes.data() + Sec2 + 24, 0); },
                  "section 2 has relocations but no relocation table"},
        Rejection{"LinenumbersPastEnd",
                  [](Built& b) { store32(b.bytes.data() + Sec1 + 28, 0xFFFFFFF0); },
                  "section 1 line-number table lies outside the file"},
        Rejection{"LinenumbersWithoutPointer",
                  [](Built& b) { store32(b.bytes.data() + Sec1 + 28, 0); },
                  "section 1 has line numbers but no line-number table"},
        Rejection{"ExtendedRelocationCount",
                  [](Built& b) { store32(b.bytes.data() + Sec2 + 36, DataFlags | 0x01000000); },
                  "section 2 uses the extended relocation count, which is not supported"},
        Rejection{"SymbolTablePastEnd", [](Built& b) { store32(b.bytes.data() + 12, 0x10000000); },
                  "the symbol table lies outside the file"},
        Rejection{"EmptySymbolTablePastEnd",
                  [](Built& b) {
                      // With a count of 0 the table takes no bytes, so only its position can be
                      // wrong. One past the file's size is the smallest pointer that fails.
                      store32(b.bytes.data() + 8, static_cast<uint32_t>(b.bytes.size() + 1));
                      store32(b.bytes.data() + 12, 0);
                  },
                  "the symbol table lies outside the file"},
        Rejection{"SymbolsWithoutPointer", [](Built& b) { store32(b.bytes.data() + 8, 0); },
                  "the symbol table pointer is 0 but the file header counts 5 symbols"},
        Rejection{"StringTableSizeCutShort", [](Built& b) { b.bytes.resize(b.stringTable + 3); },
                  "the string table's size field is cut short by the end of the file"},
        Rejection{"StringTablePastEnd",
                  [](Built& b) { store32(b.bytes.data() + b.stringTable, 0x7FFFFFFF); },
                  "the string table runs past the end of the file"},
        Rejection{"LastStringWithoutNul", [](Built& b) { b.bytes.back() = 'x'; },
                  "the last string of the string table lacks its NUL"},
        Rejection{"RawDataOverlapsRawData",
                  [](Built& b) { store32(b.bytes.data() + Sec2 + 20, b.rawData[0] + 0x30); },
                  "section 1 raw data overlaps section 2 raw data"},
        Rejection{"RawDataOverlapsHeaders",
                  [](Built& b) { store32(b.bytes.data() + Sec1 + 20, 90); },
                  "the headers overlaps section 1 raw data"},
        Rejection{"RelocationsOverlapSymbols",
                  [](Built& b) { store32(b.bytes.data() + Sec2 + 24, b.symbolTable + 2); },
                  "the symbol table overlaps section 2 relocation table"},
        Rejection{"AuxiliaryRecordsPastEnd",
                  [](Built& b) { b.bytes[b.symbolTable + 4 * 18 + 17] = 1; },
                  "the auxiliary records of symbol 4 run past the end of the symbol table"},
        Rejection{"RelocationPastSymbolTable",
                  [](Built& b) { store32(b.bytes.data() + b.relocations[1] + 4, 5); },
                  "relocation 0 of section 2 names symbol 5, past the end of the symbol table"},
        Rejection{"LongNameBelowFour",
                  [](Built& b) { store32(b.bytes.data() + b.symbolTable + 2 * 18 + 4, 3); },
                  "the long name of symbol 2 lies outside the string table"},
        Rejection{"LongNamePastTable",
                  [](Built& b) {
                      // Offsets count from the table's size field, so the size itself is the first
                      // offset outside the table, the tightest value that must fail.
                      const uint32_t size = load32(b.bytes.data() + b.stringTable);
                      // A long name has four zero bytes followed by its offset, hence the 4 added
                      // to the start of record 4.
                      store32(b.bytes.data() + b.symbolTable + 4 * 18 + 4, size);
                  },
                  "the long name of symbol 4 lies outside the string table"},
        Rejection{"SectionNameBelowFour",
                  [](Built& b) { std::memcpy(b.bytes.data() + Sec2, "/3\0\0\0\0\0\0", 8); },
                  "the name of section 2 lies outside the string table"},
        Rejection{"SectionNamePastTable",
                  [](Built& b) { std::memcpy(b.bytes.data() + Sec1, "/9999999", 8); },
                  "the name of section 1 lies outside the string table"}),
    [](const testing::TestParamInfo<Rejection>& info) { return std::string(info.param.name); });

// A well-formed variant, made in two stages: shape changes the description before the builder lays
// it out, and edit patches the finished bytes into forms that the layout alone would not give.
struct Acceptance {
    const char* name;
    std::function<void(Object&)> shape;
    std::function<void(Built&)> edit;
};

void PrintTo(const Acceptance& a, std::ostream* os) {
    *os << a.name;
}

class Accepts : public testing::TestWithParam<Acceptance> {};

// Shape must run before build and edit after it, because the offsets that edit uses exist only in
// the built result.
TEST_P(Accepts, AsWellFormed) {
    Object o = baseObject();
    GetParam().shape(o);
    Built b = build(o);
    GetParam().edit(b);
    EXPECT_EQ(validate(b.bytes), std::nullopt);
}

auto noShape = [](Object&) {};
auto noEdit = [](Built&) {};

INSTANTIATE_TEST_SUITE_P(
    WellFormed, Accepts,
    testing::Values(
        Acceptance{"AsBuilt", noShape, noEdit},
        Acceptance{"RelocationPastRawData", noShape,
                   [](Built& b) { store32(b.bytes.data() + b.relocations[0], 0x1000); }},
        Acceptance{"OptionalHeader224", [](Object& o) { o.optionalHeaderSize = 224; }, noEdit},
        Acceptance{"ZeroSizeRawDataAnywhere", noShape,
                   [](Built& b) {
                       // With no bytes to read, the pointer is not held to the file's bounds. The
                       // section keeps its relocation at address 0, which is accepted even though
                       // no raw data is left there.
                       store32(b.bytes.data() + Sec2 + 16, 0);
                       store32(b.bytes.data() + Sec2 + 20, 0xFFFFFFF0);
                   }},
        Acceptance{"NoRelocationsAnyPointer", noShape,
                   [](Built& b) {
                       // The mirror of the rejected case with records but a pointer of 0: once the
                       // count is 0, the pointer may hold anything.
                       store16(b.bytes.data() + Sec2 + 32, 0);
                       store32(b.bytes.data() + Sec2 + 24, 0xFFFFFFFF);
                   }},
        Acceptance{"StringTableSizeBelowFour",
                   [](Object& o) {
                       // The only name fits in its record, so nothing needs a string when the size
                       // field is later set to 1. The relocations have to change as well, since
                       // the base ones name symbols 2 and 3 and only record 0 is left.
                       o.symbols = {Symbol{"_a", 0, 1}};
                       o.sections[0].relocations = {{4, 0}};
                       o.sections[1].relocations = {};
                   },
                   [](Built& b) { store32(b.bytes.data() + b.stringTable, 1); }},
        Acceptance{"FileEndsWithSymbolTable",
                   [](Object& o) {
                       // Four records are enough for the base relocations, which name symbols 2
                       // and 3, and all the names are short, so none refers to the table that is
                       // left out.
                       o.symbols = {Symbol{"_a", 0, 1}, Symbol{"_b", 0, 1}, Symbol{"_c", 0, 1},
                                    Symbol{"_d", 0, 1}};
                       // A file that stops exactly at the end of the symbol table is accepted,
                       // whereas one with 3 bytes of a size field after it is rejected above.
                       o.noStringTable = true;
                   },
                   noEdit},
        Acceptance{"NoSymbolTable",
                   [](Object& o) {
                       o.noSymbolTable = true;
                       // Without a symbol table, any relocation left would name a record that does
                       // not exist.
                       for (Section& s : o.sections)
                           s.relocations.clear();
                   },
                   noEdit},
        Acceptance{"RawDataAfterStringTable", noShape,
                   [](Built& b) {
                       // Move the data section's raw data to the end of the file.
                       const uint32_t old = b.rawData[1];
                       // The bytes are copied out first because growing the vector can move its
                       // storage, which would invalidate iterators into it.
                       std::vector<uint8_t> raw(b.bytes.begin() + old,
                                                b.bytes.begin() + old + 0x10);
                       // The size before the insertion is where the appended bytes will start, so
                       // the pointer has to be stored before the vector grows.
                       store32(b.bytes.data() + Sec2 + 20, static_cast<uint32_t>(b.bytes.size()));
                       b.bytes.insert(b.bytes.end(), raw.begin(), raw.end());
                   }}),
    [](const testing::TestParamInfo<Acceptance>& info) { return std::string(info.param.name); });

TEST(Derivation, PositionsComeFromTheFileHeader) {
    Built b = build(baseObject());
    RunState state = loadState(b.bytes);
    EXPECT_EQ(state.image.symbolTable, b.symbolTable);
    EXPECT_EQ(state.image.symbolCount, 5u);
    EXPECT_EQ(state.image.stringTableOffset, b.symbolTable + 5 * 18);
    EXPECT_EQ(state.image.stringTableOffset, b.stringTable);
    EXPECT_EQ(state.image.inputSize, b.bytes.size());
    EXPECT_EQ(state.cuts.size(), 2u);
}

TEST(Derivation, NoSymbolsPutsTheStringTableAtThePointer) {
    Object o = baseObject();
    o.symbols.clear();
    for (Section& s : o.sections)
        s.relocations.clear();
    Built b = build(o);
    RunState state = loadState(b.bytes);
    EXPECT_EQ(state.image.symbolCount, 0u);
    EXPECT_EQ(state.image.stringTableOffset, b.symbolTable);
    EXPECT_TRUE(state.catalogue.present());
}

// A large table is checked on several threads: the record reported is the
// first that fails, as one walk over the table would find it, whichever
// thread sees it.
TEST(Rejects, TheFirstBadRecordOfALargeTableOnAnyNumberOfThreads) {
    const std::vector<uint8_t> input = bench::generateObject(400'000);
    const uint32_t table = load32(input.data() + 8), count = load32(input.data() + 12);
    auto longNameOutside = [&](std::vector<uint8_t>& b, uint32_t i) {
        store32(b.data() + table + 18 * i + 4, 0xFFFFFFF0u);
    };
    auto auxiliaryRecords = [&](std::vector<uint8_t>& b, uint32_t i, uint8_t n) {
        b[table + 18 * i + 17] = n;
    };
    struct Case {
        std::function<void(std::vector<uint8_t>&)> corrupt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&](auto& b) { longNameOutside(b, 350'001), longNameOutside(b, 150'001); },
         "the long name of symbol 150001 lies outside the string table"},
        {[&](auto& b) { longNameOutside(b, 350'001), auxiliaryRecords(b, count - 1, 1); },
         "the long name of symbol 350001 lies outside the string table"},
        {[&](auto& b) { auxiliaryRecords(b, count - 3, 5), longNameOutside(b, count - 1); },
         "the auxiliary records of symbol " + std::to_string(count - 3) +
             " run past the end of the symbol table"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = input;
        c.corrupt(bytes);
        for (const unsigned threads : {1u, 8u}) {
            RunState state;
            state.image.inputImage = ByteBuffer::copyOf(bytes);
            EXPECT_EQ(message(validateImage(state.image, threads)), c.message)
                << threads << " threads";
        }
    }
}

// Records with many auxiliary records, some of them running over the parts
// a table is walked in on several threads: every thread count marks the same
// records and reports the same first bad one.
TEST(Derivation, AuxiliaryRecordsAreTheSameOnAnyNumberOfThreads) {
    const std::vector<uint8_t> input = bench::generateObject(400'000);
    const uint32_t table = load32(input.data() + 8), count = load32(input.data() + 12);
    for (uint32_t seed = 1; seed <= 7; ++seed) {
        std::vector<uint8_t> bytes = input;
        std::mt19937 random(seed);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t roll = random() % 100;
            bytes[table + 18 * i + 17] = static_cast<uint8_t>(roll < 60   ? 0
                                                              : roll < 85 ? 1
                                                              : roll < 97 ? 2 + random() % 5
                                                                          : 20 + random() % 236);
        }
        if (seed == 7) {
            // Every record followed by one, after a first record followed by
            // two: a walk from a record at an even index never meets the real
            // one, which takes the odd indices.
            for (uint32_t i = 0; i < count; ++i)
                bytes[table + 18 * i + 17] = 1;
            bytes[table + 17] = 2;
        }
        if (seed % 2 == 0) // the auxiliary records of a late record run past the end
            bytes[table + 18 * (count - 100) + 17] = 200;
        RecordFlags expected;
        std::optional<std::string> message;
        for (const unsigned threads : {1u, 3u, 8u, 15u}) {
            RunState state;
            state.image.inputImage = ByteBuffer::copyOf(bytes);
            const std::optional<std::string> got =
                test::message(validateImage(state.image, threads));
            if (threads == 1) {
                expected = state.image.isAuxiliary;
                message = got;
                continue;
            }
            EXPECT_EQ(got, message) << "seed " << seed << ", " << threads << " threads";
            EXPECT_TRUE(state.image.isAuxiliary == expected) << "seed " << seed << ", " << threads;
        }
    }
}

TEST(Derivation, AuxiliaryRecordsAreKnownFromTheirPrimary) {
    Object o = baseObject();
    o.symbols.push_back(Symbol{"_weak", 0, 0, 105, 0, {weakExternalAux(2), AuxRecord{}}});
    RunState state = loadState(build(o).bytes);
    const std::vector<bool> expected = {false, true, false, false, false, false, true, true};
    std::vector<bool> marked;
    for (size_t i = 0; i < state.image.isAuxiliary.size(); ++i)
        marked.push_back(state.image.isAuxiliary[i]);
    EXPECT_EQ(marked, expected);
}

} // namespace
} // namespace obsnip::test
