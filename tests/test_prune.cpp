// Duplicate-name pruning, the fate table and the references index, on small
// fixtures.
#include "cut_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace obsnip::test {
namespace {

// The last argument forces the name into the string table even when it would fit the eight bytes
// of the record. That lets a short name such as "_same" be tested in both forms.
Symbol longSym(const std::string& name) {
    return Symbol{name, 0, 1, ClassExternal, 0, {}, true};
}

// ---- Duplicate names -------------------------------------------------------

struct DuplicateCase {
    // Also becomes part of the GoogleTest name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<Symbol> symbols;
    std::vector<bool> removed;
    std::vector<uint8_t> released; // per string-table entry
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DuplicateCase. Without it, a failing case would be shown as raw bytes.
void PrintTo(const DuplicateCase& c, std::ostream* os) {
    *os << c.name;
}

class Duplicates : public testing::TestWithParam<DuplicateCase> {};

TEST_P(Duplicates, LaterRecordsOfANameAreRemoved) {
    Object o;
    // Two sections, because some cases place their symbols in section 1 and others in section 2.
    o.sections = {data(8), data(8)};
    o.symbols = GetParam().symbols;
    RunState state = loadState(build(o).bytes);
    pruneDuplicateSymbols(state);
    EXPECT_EQ(removed(state), GetParam().removed);
    EXPECT_EQ(released(state), GetParam().released);
}

// Only the name is empty: value, section and class are set. The record can therefore be told from
// a removed one, although both read as having no name.
Symbol emptyButNotZero() {
    return Symbol{"", 0x1234, 2, ClassStatic};
}

// The record the tool writes for a removed one.
Symbol removedForm() {
    // The length is passed explicitly because the name begins with a NUL; built from the bare
    // literal, the string would be empty and the 1 lost.
    return Symbol{std::string("\0\x01", 2), 0, -2, ClassStatic};
}

Symbol staticIn(const std::string& name, int16_t section) {
    return Symbol{name, 0, section, ClassStatic};
}

// The released flags depend on how the removed record stored its name. In InlineThenLong the
// second "_same" is the only string-table entry and goes with its record, giving {1}; in
// LongThenInline the entry belongs to the keeper, giving {0}. "_local_and_global" has 17
// characters, too many for a record, so its four symbols make four entries without longSym, and
// the last two are released.
INSTANTIATE_TEST_SUITE_P(
    Names, Duplicates,
    testing::Values(
        DuplicateCase{
            "NoTwoAlike", {Symbol{"_a"}, longSym("_b"), Symbol{"_c"}}, {false, false, false}, {0}},
        DuplicateCase{"ThreeOfOneLongName",
                      {longSym("_long_name_x"), longSym("_long_name_x"), longSym("_long_name_x")},
                      {false, true, true},
                      {0, 1, 1}},
        DuplicateCase{"InlineThenLong", {Symbol{"_same"}, longSym("_same")}, {false, true}, {1}},
        DuplicateCase{"LongThenInline", {longSym("_same"), Symbol{"_same"}}, {false, true}, {0}},
        DuplicateCase{"EightCharacterInlineNames",
                      {Symbol{"ABCDEFGH"}, Symbol{"ABCDEFGH"}},
                      {false, true},
                      {}},
        DuplicateCase{"CaseDiffers",
                      {Symbol{"_Name"}, Symbol{"_name"}, longSym("_NAME")},
                      {false, false, false},
                      {0}},
        // B repeats A and is zeroed; its empty name then makes C, whose name is
        // empty but whose other bytes are not, a duplicate too.
        DuplicateCase{"EmptyNameCascade",
                      {Symbol{"_A"}, Symbol{"_A"}, emptyButNotZero()},
                      {false, true, true},
                      {}},
        DuplicateCase{"FirstEmptyNameStays",
                      {emptyButNotZero(), Symbol{"_A"}, emptyButNotZero()},
                      {false, false, true},
                      {}},
        // A record an earlier run removed (after its duplicates were
        // pruned) is no first empty name: the record after it stays, as it
        // did in that run.
        DuplicateCase{"RemovedRecordIsNoFirstEmptyName",
                      {removedForm(), emptyButNotZero(), emptyButNotZero()},
                      {true, false, true},
                      {}},
        // Static names are local to their section: two ".rdata" section
        // symbols of two sections are two things, two of one section are one.
        DuplicateCase{"StaticsOfTwoSections",
                      {staticIn(".rdata", 1), staticIn(".rdata", 2), staticIn(".rdata", 2)},
                      {false, false, true},
                      {}},
        DuplicateCase{"StaticAndExternalOfOneName",
                      {staticIn("_local_and_global", 1), longSym("_local_and_global"),
                       Symbol{"_local_and_global", 0, 2}, staticIn("_local_and_global", 1)},
                      {false, false, true, true},
                      {0, 0, 1, 1}},
        DuplicateCase{"ExternalsOfAnyClassClash",
                      {Symbol{"_x", 0, 1}, Symbol{"_x", 0, 0, 105}, Symbol{"_x", 0, 2, 6}},
                      {false, true, true},
                      {}}),
    [](const testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

// Many records, on one thread and on several (the names hashed and grouped
// in partitions that the workers share out): the same records go, however
// the names fall into the partitions, also when a few names fill nearly
// all of them.
TEST(Duplicates, ManyRecordsOnOneThreadAndOnSeveral) {
    // With one distinct name, 59,999 of the 60,000 records go, and all of them hash alike. With
    // 20,000 names each name occurs three times, and 40,000 records go.
    for (const size_t distinct : {1u, 20'000u}) {
        Object o;
        o.sections = {data(8)};
        std::vector<bool> expected;
        for (size_t i = 0; i < 60'000; ++i) {
            o.symbols.push_back(longSym("_name_" + std::to_string(i % distinct)));
            // Names repeat with period `distinct`, so the first `distinct` records introduce the
            // names and each later one is a repeat. With 20,000 names, record 20,000 is "_name_0"
            // again.
            expected.push_back(i >= distinct);
        }
        const std::vector<uint8_t> bytes = build(o).bytes;
        for (const unsigned threads : {1u, 8u}) {
            // Pruning changes the state, so each thread count starts from a fresh load of the same
            // bytes.
            RunState state = loadState(bytes);
            state.threads = threads;
            pruneDuplicateSymbols(state);
            EXPECT_EQ(removed(state), expected) << distinct << " names, " << threads << " threads";
        }
    }
}

// Two names whose 32-bit hashes are one ("_name_49884" and "_name_82366"
// share 0x1B7FD2B9): the set pairs them, and comparing the names parts them
// again. Each keeps its own first record, and each later record goes as a
// duplicate of the first of its own name, with a third name beside them.
TEST(Duplicates, NamesOfOneHashAreToldApart) {
    const std::string a = "_name_49884", b = "_name_82366", c = "_name_7";
    Object o;
    o.sections = {data(8)};
    for (const std::string& name : {b, a, b, c, a, a, b})
        o.symbols.push_back(longSym(name));
    const std::vector<uint8_t> bytes = build(o).bytes;
    for (const unsigned threads : {1u, 8u}) {
        RunState state = loadState(bytes);
        state.threads = threads;
        pruneDuplicateSymbols(state);
        EXPECT_EQ(removed(state), (std::vector<bool>{false, false, true, false, true, true, true}));
        const std::vector<std::optional<uint32_t>> keepers = {
            std::nullopt, std::nullopt, 0u, std::nullopt, 1u, 1u, 0u};
        for (uint32_t i = 0; i < keepers.size(); ++i)
            EXPECT_EQ(state.fates.keeperOf(i), keepers[i]) << "record " << i;
    }
}

// The output of a state the passes ran on, read back as a state of its own.
RunState written(RunState& state) {
    return loadState(writeImage(state));
}

TEST(Duplicates, RelocationsOfAZeroedRecordNameTheOneThatKeepsTheName) {
    Object o;
    o.sections = {code(0x20, {{0x04, 0}, {0x08, 3}, {0x0C, 5}}), data(8, {{0, 3, RelocDir32}})};
    o.symbols = {Symbol{"_f"}, longSym("_shared_target"),
                 Symbol{"_g"}, longSym("_shared_target"),
                 Symbol{"_h"}, Symbol{"_f"}};
    RunState pruned = loadState(build(o).bytes);
    pruneDuplicateSymbols(pruned);
    const RunState state = written(pruned);
    CoffSectionHeader text = state.image.section(0), dat = state.image.section(1);
    EXPECT_EQ(state.image.relocation(text, 0).SymbolTableIndex(), 0u);
    EXPECT_EQ(state.image.relocation(text, 1).SymbolTableIndex(), 1u);
    EXPECT_EQ(state.image.relocation(text, 2).SymbolTableIndex(), 0u);
    EXPECT_EQ(state.image.relocation(dat, 0).SymbolTableIndex(), 1u);
}

TEST(Duplicates, RelocationsOfStaticsOfOtherSectionsStayTheirOwn) {
    Object o;
    o.sections = {code(0x20, {{0x04, 0}, {0x08, 2}, {0x0C, 4}}), data(8), data(8)};
    o.symbols = {sectionSymbol(".rdata", 2, 8, 0), sectionSymbol(".rdata", 3, 8, 0),
                 staticIn(".rdata", 3)};
    RunState pruned = loadState(build(o).bytes);
    pruneDuplicateSymbols(pruned);
    EXPECT_EQ(removed(pruned), (std::vector<bool>{false, false, false, false, true}));
    const RunState state = written(pruned);
    CoffSectionHeader text = state.image.section(0);
    EXPECT_EQ(state.image.relocation(text, 0).SymbolTableIndex(), 0u);
    EXPECT_EQ(state.image.relocation(text, 1).SymbolTableIndex(), 2u);
    EXPECT_EQ(state.image.relocation(text, 2).SymbolTableIndex(), 2u); // the one of section 3
}

TEST(Duplicates, LineNumbersAndWeakFallbacksFollowTheKeeper) {
    Object o;
    o.sections = {code(0x20)};
    o.sections[0].linenumbers = {{3, 0}, {0x04, 7}, {0, 0}};
    o.symbols = {Symbol{"_f"}, weakExternal("_w", 3), Symbol{"_f"}};
    RunState pruned = loadState(build(o).bytes);
    pruneDuplicateSymbols(pruned);
    ASSERT_TRUE(isRemoved(pruned, 3));
    const RunState state = written(pruned);
    CoffSectionHeader text = state.image.section(0);
    EXPECT_EQ(state.image.linenumber(text, 0).SymbolTableIndex(), 0u);
    EXPECT_EQ(state.image.linenumber(text, 1).SymbolTableIndex(), 4u); // an address: not an index
    EXPECT_EQ(state.image.linenumber(text, 2).SymbolTableIndex(), 0u);
    EXPECT_EQ(CoffAuxWeakExternal(state.image.symbol(2).data()).TagIndex(), 0u);
}

TEST(Duplicates, RemovedRecordsAreEmptyLocalSymbolsOfNoSection) {
    Object o;
    o.sections = {data(8)};
    AuxRecord aux;
    aux.fill(0xAB);
    o.symbols = {longSym("_a_long_name"), Symbol{"_b"}, longSym("_a_long_name")};
    o.symbols[2].aux = {aux, aux};
    RunState state = loadState(build(o).bytes);
    pruneDuplicateSymbols(state);
    EXPECT_EQ(released(state), (std::vector<uint8_t>{0, 1}));
    // The name field reads empty and names no string (Zeroes is 0x100);
    // section IMAGE_SYM_DEBUG (-2), static.
    const std::array<uint8_t, 18> neutral = {0, 1, 0, 0,    0,    0, 0, 0, 0,
                                             0, 0, 0, 0xFE, 0xFF, 0, 0, 3, 0};
    std::vector<uint8_t> out = writeImage(state);
    for (uint32_t slot : {2u, 3u, 4u}) {
        const uint8_t* p = symbolRecord(out, slot).data();
        EXPECT_EQ((std::vector<uint8_t>(p, p + 18)),
                  (std::vector<uint8_t>(neutral.begin(), neutral.end())))
            << slot;
    }
}

// An auxiliary slot is as long as a symbol record but holds no name. Pruning has to step over it
// when it compares names, yet remove it together with its symbol.
TEST(Duplicates, AuxiliaryRecordsGoWithTheirSymbolAndAreNeverCompared) {
    AuxRecord looksLikeAName{};
    // The auxiliary records now begin with the same bytes as the name of record 0. Compared as a
    // name, record 2 would count as a duplicate of "_x" and be removed while its owner stays.
    std::memcpy(looksLikeAName.data(), "_x", 2);
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"_x"}, Symbol{"_y", 0, 1, ClassStatic, 0, {looksLikeAName}},
                 Symbol{"_y", 0, 1, ClassStatic, 0, {looksLikeAName}}};
    RunState state = loadState(build(o).bytes);
    pruneDuplicateSymbols(state);
    // "_x" is record 0, the first "_y" is 1 with auxiliary record 2, and the second is 3 with
    // auxiliary record 4. Only that last pair goes.
    EXPECT_EQ(removed(state), (std::vector<bool>{false, false, false, true, true}));
}

// Two records can refer to one string-table entry. Removing the second must not drop the string
// that the first still needs.
TEST(Duplicates, ASharedStringStaysWhileItsFirstRecordNamesIt) {
    Object o;
    o.sections = {data(8)};
    // The second record refers to string-table offset 4 directly. The table starts with its own
    // 4-byte size, so 4 is the offset of the first string, "_shared_string".
    o.symbols = {longSym("_shared_string"), Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4}};
    Processed p = process(build(o).bytes);
    ASSERT_EQ(p.error, std::nullopt);
    EXPECT_EQ(nameOf(p.output, 0), "_shared_string");
    EXPECT_EQ(nameOf(p.output, 1), "");
}

// ---- The fate table -------------------------------------------------------

struct FatesCase {
    const char* name;
    Object object;
    std::vector<std::pair<uint32_t, Fate>> fates; // every slot not listed is kept
};

void PrintTo(const FatesCase& c, std::ostream* os) {
    *os << c.name;
}

class Fates : public testing::TestWithParam<FatesCase> {};

// The passes and the plan decide, the image keeps every byte it was read
// with (the report and the warnings read the names from it), and the table
// holds one fate a slot: a removed record's auxiliary records are told
// apart from the record.
TEST_P(Fates, ThePassesSetFatesAndLeaveTheImageAsItWasRead) {
    const FatesCase& c = GetParam();
    const std::vector<uint8_t> bytes = build(c.object).bytes;
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    ASSERT_FALSE(analyseImage(state));
    OutputPlan plan;
    ASSERT_FALSE(planOutput(state, plan));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.image.inputImage.data()));
    std::vector<Fate> expected(state.image.symbolCount, Fate::Kept);
    for (const auto& [slot, fate] : c.fates)
        expected[slot] = fate;
    EXPECT_EQ(state.fates.entries(), expected);
}

Object duplicatesAndPlaceholders() {
    Object o;
    o.sections = {code(0x20, {{0x04, 3}})}; // names the duplicate
    AuxRecord aux{};
    o.symbols = {Symbol{"_f", 0, 1}, Symbol{"MMMMMMMM", 0, 1, ClassStatic, 0, {aux}},
                 Symbol{"_f", 4, 1, ClassExternal, 0, {aux, aux}}, Symbol{"_g", 8, 1}};
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Passes, Fates,
    testing::Values(FatesCase{"DuplicateWithItsAuxiliaryRecordsAndADroppedPlaceholder",
                              duplicatesAndPlaceholders(),
                              {{1, Fate::DroppedName},
                               {2, Fate::Auxiliary},
                               {3, Fate::Duplicate},
                               {4, Fate::Auxiliary},
                               {5, Fate::Auxiliary}}},
                    // "initialization" and "Finalization" of the code section; the
                    // HandleFinally helper and the undefined external only the cut
                    // code called.
                    FatesCase{"ModuleCutAndItsHelpers",
                              unit(0x1E0, 0x1C0),
                              {{6, Fate::Unneeded},
                               {HandleFinallyIndex, Fate::Unneeded},
                               {8, Fate::ModuleSymbol},
                               {9, Fate::ModuleSymbol}}},
                    FatesCase{
                        "ComdatSectionsDissolved", functionSections(), {{5, Fate::ModuleSymbol}}}),
    [](const testing::TestParamInfo<FatesCase>& info) { return std::string(info.param.name); });

TEST(Fates, TheKeeperOfADuplicateIsTheRecordThatKeepsTheName) {
    RunState state = loadState(build(duplicatesAndPlaceholders()).bytes);
    pruneDuplicateSymbols(state);
    EXPECT_EQ(state.fates.keeperOf(3), std::optional<uint32_t>(0));
    EXPECT_EQ(state.fates.keeperOf(0), std::nullopt);
    EXPECT_EQ(state.fates.resolve(3), 0u);
    EXPECT_EQ(state.fates.resolve(4), 4u); // an auxiliary slot is no duplicate
}

// ---- The reference index ---------------------------------------------------

struct ReferencesCase {
    const char* name;
    std::function<void(Object&)> edit; // of the typical unit
    std::vector<Reference> expected;
};

void PrintTo(const ReferencesCase& c, std::ostream* os) {
    *os << c.name;
}

class References : public testing::TestWithParam<ReferencesCase> {};

// Only what names a record that does not stay is indexed, each reference as
// the output has it, in slot order; the dropped relocations name nothing.
TEST_P(References, IndexWhatNamesTheRecordsThatDoNotStay) {
    Object o = unit(0x1E0, 0x1C0);
    GetParam().edit(o);
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(build(o).bytes);
    ASSERT_FALSE(analyseImage(state));
    ASSERT_TRUE(state.references.built);
    EXPECT_EQ(state.references.references, GetParam().expected);
}

constexpr auto FromRelocation = Reference::From::Relocation;
constexpr auto FromWeak = Reference::From::WeakExternal;

INSTANTIATE_TEST_SUITE_P(
    Unit, References,
    testing::Values(
        // The data keeps a relocation to "Finalization" (its second).
        ReferencesCase{"KeptDataNamesAModuleSymbol", [](Object&) {}, {{9, FromRelocation, 1, 1}}},
        ReferencesCase{"AWeakExternalFallsBackToAModuleSymbol",
                       [](Object& o) {
                           o.symbols.push_back(weakExternal("_weak_init", 8));
                           o.symbols.push_back(weakExternal("_weak_compute", 4)); // kept
                       },
                       {{8, FromWeak, 0, 10}, {9, FromRelocation, 1, 1}}},
        // A later "_compute" is a duplicate: a relocation to it names the
        // record that keeps the name, which stays, so it is not indexed.
        ReferencesCase{"ADuplicateIsResolvedToItsKeeper",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_compute", 0x0C, 1});
                           o.sections[1].relocations.push_back({0x20, 10, RelocDir32});
                       },
                       {{9, FromRelocation, 1, 1}}},
        // A helper the cut code called, which kept data names too, stays;
        // it was watched while it might go.
        ReferencesCase{"AHelperKeptDataStillNames",
                       [](Object& o) {
                           o.sections[1].relocations.push_back({0x20, 7, RelocDir32});
                       },
                       {{7, FromRelocation, 1, 2}, {9, FromRelocation, 1, 1}}}),
    [](const testing::TestParamInfo<ReferencesCase>& info) {
        return std::string(info.param.name);
    });

// ---- End to end through the binary ----------------------------------------

TEST(EndToEnd, TypicalUnitInPlaceAndToASecondPath) {
    const Built b = build(unit(0x1E0, 0x1C0));
    // Fixes the input layout that the numbers below are derived from. The 20-byte file header and
    // two 40-byte section headers end at 0x64, 0x200 bytes of .text end at 0x264, and 0x80 bytes
    // of .data at 0x2E4. Five and two relocations of 10 bytes follow, and the symbol table starts
    // at 0x32A.
    ASSERT_EQ(b.rawData, (std::vector<uint32_t>{0x64, 0x264}));
    ASSERT_EQ(b.relocations, (std::vector<uint32_t>{0x2E4, 0x316}));
    ASSERT_EQ(b.symbolTable, 0x32Au);
    for (bool inPlace : {true, false}) {
        TempDir dir;
        writeFile(dir / "unit.obj", b.bytes);
        std::vector<std::string> args = {(dir / "unit.obj").string()};
        if (!inPlace)
            args.push_back((dir / "trimmed.obj").string());
        const CommandResult r = runObsnipBinary(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, Banner + "\nProcess OK...!\n");
        std::vector<uint8_t> out = readFile(dir / (inPlace ? "unit.obj" : "trimmed.obj"));
        if (!inPlace) {
            // With a second path given, the input file must be left as it was.
            EXPECT_EQ(readFile(dir / "unit.obj"), b.bytes);
        }
        EXPECT_EQ(sectionHeader(out, 0).SizeOfRawData(), 0x1C0u);
        // After the cut .data starts 0x40 earlier, at 0x224, and ends at 0x2A4. Three relocations
        // take 0x1E bytes up to 0x2C2, and two more take 0x14 up to the symbol table at 0x2D6.
        EXPECT_EQ(sectionHeader(out, 0).PointerToRelocations(), 0x2A4u);
        EXPECT_EQ(sectionHeader(out, 0).NumberOfRelocations(), 3u);
        EXPECT_EQ(sectionHeader(out, 1).PointerToRawData(), 0x224u);
        EXPECT_EQ(sectionHeader(out, 1).PointerToRelocations(), 0x2C2u);
        EXPECT_EQ(fileHeader(out).PointerToSymbolTable(), 0x2D6u);
        // Removed records keep their slots, since taking them out would shift the index of every
        // symbol after them.
        EXPECT_EQ(fileHeader(out).NumberOfSymbols(), 10u);
        // The strings of "initialization", "Finalization", "@System@HandleFinally$qqrv" and
        // "_external_b", each with its terminating NUL. "$cut0" fits in its record and adds
        // nothing.
        const uint32_t removedStrings = 15 + 13 + 27 + 12;
        // 0x54 is the 0x40 bytes of code plus the two dropped relocations of 10 bytes each.
        EXPECT_EQ(out.size(), b.bytes.size() - 0x54 - removedStrings);
        for (uint32_t i : {4u, 5u})
            EXPECT_EQ(nameOf(out, i), nameOf(const_cast<std::vector<uint8_t>&>(b.bytes), i));
        for (uint32_t i : {6u, HandleFinallyIndex, 8u})
            EXPECT_TRUE(symbolRecord(out, i).isRemoved()) << i;
        EXPECT_EQ(nameOf(out, 9), "$cut0"); // .data points at it
        EXPECT_EQ(symbolRecord(out, 9).SectionNumber(), -1);
    }
}

} // namespace
} // namespace obsnip::test
