// The string catalogue and name resolution.
#include "coff_builder.h"

#include "prune/prune.h"
#include "write/write.h"

#include <gtest/gtest.h>

namespace obsnip::test {
namespace {

// Both names would fit in the eight-byte name field; the last member of each Symbol puts them in
// the string table all the same. The table is the 4-byte size, "abc" with its NUL at offset 4 and
// "de" with its NUL at 8, 11 bytes in all.
Object twoStrings() {
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"abc", 0, 1, ClassExternal, 0, {}, true},
                 Symbol{"de", 0, 1, ClassExternal, 0, {}, true}};
    return o;
}

TEST(Catalogue, EntriesFollowTheTable) {
    RunState state = loadState(build(twoStrings()).bytes);
    ASSERT_EQ(state.catalogue.size, 11u);
    ASSERT_EQ(state.catalogue.count(), 2u);
    EXPECT_EQ(state.catalogue.offset(0), 4u);
    // A length counts the terminating NUL, so "abc" has 4.
    EXPECT_EQ(state.catalogue.length(0), 4u);
    EXPECT_EQ(state.catalogue.offset(1), 8u);
    EXPECT_EQ(state.catalogue.length(1), 3u);
}

// The name "_a" is held in the symbol record itself, which leaves a table of nothing but its size
// field: present, yet without entries.
TEST(Catalogue, TableOfSizeFourHasNoEntries) {
    Object o = twoStrings();
    o.symbols = {Symbol{"_a", 0, 1}};
    RunState state = loadState(build(o).bytes);
    EXPECT_TRUE(state.catalogue.present());
    EXPECT_EQ(state.catalogue.count(), 0u);
}

// Strings of every length from 0 to 150 (an empty string is a lone NUL),
// so NULs fall on every byte of the blocks the table is searched in, and at
// the ends of the ranges the threads take; and strings of at most four bytes,
// more than the room one thread makes at first; on small and large tables
// alike, every string start must be found, once and in order.
TEST(Catalogue, EveryStringStartIsFoundOnAnyNumberOfThreads) {
    for (const auto& [strings, lengths] :
         {std::pair<size_t, size_t>{200, 151}, {60000, 151}, {200, 5}, {60000, 5}}) {
        Object o = twoStrings();
        for (size_t k = 0; k < strings; ++k)
            o.extraStrings.push_back(std::string(k * 7 % lengths, static_cast<char>('a' + k % 26)));
        RunState state = loadState(build(o).bytes);
        const char* table = state.image.stringTable();
        std::vector<uint32_t> expected = {StringTableSizeField};
        for (uint32_t at = StringTableSizeField; at + 1 < state.image.stringTableSize; ++at)
            if (table[at] == 0)
                expected.push_back(at + 1);
        expected.push_back(state.image.stringTableSize);
        for (unsigned threads : {1u, 3u, 8u}) {
            StringCatalogue cat;
            buildCatalogue(cat, state.image, threads);
            ASSERT_EQ(std::vector<uint32_t>(cat.offsets.begin(), cat.offsets.end()), expected)
                << strings << " strings below " << lengths << " bytes, " << threads << " threads";
            EXPECT_EQ(cat.count(), expected.size() - 1);
        }
    }
}

TEST(Catalogue, LookupFindsTheStringHoldingAnOffset) {
    RunState state = loadState(build(twoStrings()).bytes);
    const StringCatalogue& cat = state.catalogue;
    // Offsets 0 to 3 lie in the size field and 11 is just past the table, so neither has an entry.
    // Offset 7 is the NUL of "abc" and still belongs to entry 0.
    for (auto [offset, entry] : std::vector<std::pair<uint32_t, int64_t>>{{0, -1},
                                                                          {3, -1},
                                                                          {4, 0},
                                                                          {6, 0},
                                                                          {7, 0},
                                                                          {8, 1},
                                                                          {10, 1},
                                                                          {11, -1},
                                                                          {0xFFFFFFFF, -1}}) {
        EXPECT_EQ(findEntryIndex(cat, offset), entry) << offset;
        // The hint is wrong for most of these offsets and must not change the answer.
        size_t hint = 1;
        EXPECT_EQ(findEntryIndex(cat, offset, hint), entry) << offset;
    }
}

TEST(Catalogue, RemovingTheFirstStringMovesTheSecondToFour) {
    std::vector<uint8_t> bytes = build(twoStrings()).bytes;
    RunState state = loadState(bytes);
    removeString(state.catalogue, 0); // nothing starts there: no change
    removeSymbol(state, 0, Fate::Duplicate);
    std::vector<uint8_t> out = writeImage(state);
    const uint32_t table = fileHeader(out).PointerToSymbolTable() + 2 * 18;
    ASSERT_EQ(out.size(), table + 7u);
    EXPECT_EQ(load32(out.data() + table), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + table + 4)), "de");
    EXPECT_EQ(symbolRecord(out, 1).Offset(), 4u);
    EXPECT_EQ(nameOf(out, 1), "de");
}

TEST(SymbolName, ResolvesEachForm) {
    Object o = twoStrings();
    o.symbols.push_back(Symbol{"ABCDEFGH", 0, 1});
    o.symbols.push_back(Symbol{"", 0, 1, ClassExternal, 0, {}, false, 5}); // inside "abc"
    o.symbols.push_back(Symbol{"", 7, 1}); // first byte and Offset 0
    RunState state = loadState(build(o).bytes);
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(0)), "abc");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(1)), "de");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(2)), "ABCDEFGH");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(3)), "bc");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(4)), "");
}

} // namespace
} // namespace obsnip::test
