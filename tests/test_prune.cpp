// Duplicate-name pruning and the module code cut, on small fixtures.
#include "coff_builder.h"
#include "run_binary.h"

#include "job/job.h"
#include "prune/prune.h"
#include "write/write.h"

#include <gtest/gtest.h>

#include <functional>

namespace obsnip::test {
namespace {

// Removed by a pass (its fate), or in the removed form in the input.
bool isRemoved(const RunState& state, uint32_t index) {
    return state.removedSlot(index);
}

std::vector<bool> removed(const RunState& state) {
    std::vector<bool> z;
    for (uint32_t i = 0; i < state.image.symbolCount; ++i)
        z.push_back(isRemoved(state, i));
    return z;
}

std::vector<uint8_t> released(const RunState& state) {
    return {state.catalogue.released.begin(), state.catalogue.released.end()};
}

Symbol longSym(const std::string& name) {
    return Symbol{name, 0, 1, ClassExternal, 0, {}, true};
}

// ---- Duplicate names -------------------------------------------------------

struct DuplicateCase {
    const char* name;
    std::vector<Symbol> symbols;
    std::vector<bool> removed;
    std::vector<uint8_t> released; // per string-table entry
};

void PrintTo(const DuplicateCase& c, std::ostream* os) {
    *os << c.name;
}

class Duplicates : public testing::TestWithParam<DuplicateCase> {};

TEST_P(Duplicates, LaterRecordsOfANameAreRemoved) {
    Object o;
    o.sections = {data(8), data(8)};
    o.symbols = GetParam().symbols;
    RunState state = loadState(build(o).bytes);
    pruneDuplicateSymbols(state);
    EXPECT_EQ(removed(state), GetParam().removed);
    EXPECT_EQ(released(state), GetParam().released);
}

Symbol emptyButNotZero() {
    return Symbol{"", 0x1234, 2, ClassStatic};
}

// The record the tool writes for a removed one.
Symbol removedForm() {
    return Symbol{std::string("\0\x01", 2), 0, -2, ClassStatic};
}

Symbol staticIn(const std::string& name, int16_t section) {
    return Symbol{name, 0, section, ClassStatic};
}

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
    for (const size_t distinct : {1u, 20'000u}) {
        Object o;
        o.sections = {data(8)};
        std::vector<bool> expected;
        for (size_t i = 0; i < 60'000; ++i) {
            o.symbols.push_back(longSym("_name_" + std::to_string(i % distinct)));
            expected.push_back(i >= distinct);
        }
        const std::vector<uint8_t> bytes = build(o).bytes;
        for (const unsigned threads : {1u, 8u}) {
            RunState state = loadState(bytes);
            state.threads = threads;
            pruneDuplicateSymbols(state);
            EXPECT_EQ(removed(state), expected) << distinct << " names, " << threads << " threads";
        }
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

TEST(Duplicates, AuxiliaryRecordsGoWithTheirSymbolAndAreNeverCompared) {
    AuxRecord looksLikeAName{};
    std::memcpy(looksLikeAName.data(), "_x", 2);
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"_x"}, Symbol{"_y", 0, 1, ClassStatic, 0, {looksLikeAName}},
                 Symbol{"_y", 0, 1, ClassStatic, 0, {looksLikeAName}}};
    RunState state = loadState(build(o).bytes);
    pruneDuplicateSymbols(state);
    EXPECT_EQ(removed(state), (std::vector<bool>{false, false, false, true, true}));
}

TEST(Duplicates, ASharedStringStaysWhileItsFirstRecordNamesIt) {
    Object o;
    o.sections = {data(8)};
    o.symbols = {longSym("_shared_string"), Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4}};
    Processed p = process(build(o).bytes);
    ASSERT_EQ(p.error, std::nullopt);
    EXPECT_EQ(nameOf(p.output, 0), "_shared_string");
    EXPECT_EQ(nameOf(p.output, 1), "");
}

// ---- The module code cut ---------------------------------------------------

// Record indices of the typical unit (the section symbols have an auxiliary
// record each), and the entries of its symbol list.
constexpr uint32_t HandleFinallyIndex = 7;
constexpr size_t HandleFinallyEntry = 5, InitializationEntry = 6, FinalizationEntry = 7;

Object unit(uint32_t initialization, uint32_t finalization) {
    return typicalUnit(initialization, finalization);
}

struct CutResult {
    std::optional<std::string> error;
    SectionCut cut;
    RunState state;
};

CutResult cut(const Object& o) {
    CutResult r;
    r.state = loadState(build(o).bytes);
    pruneDuplicateSymbols(r.state);
    r.error = message(cutModuleCode(r.state));
    if (!r.state.cuts.empty())
        r.cut = r.state.cuts[0];
    return r;
}

TEST(ModuleCut, FixtureHasItsSymbolsWhereTheRelocationsExpectThem) {
    RunState state = loadState(build(unit(0x1E0, 0x1C0)).bytes);
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(4)), "_compute");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(5)), "_external_a");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(6)), "_external_b");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(HandleFinallyIndex)),
              "_System_HandleFinallyThunk");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(8)), "initialization");
    EXPECT_EQ(symbolName(state.catalogue, state.image.symbol(9)), "Finalization");
}

struct ValueCase {
    uint32_t initialization, finalization, cutStart, removed;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << std::hex << "initialization 0x" << c.initialization << ", Finalization 0x"
        << c.finalization;
}

class CutValues : public testing::TestWithParam<ValueCase> {};

TEST_P(CutValues, StartAtTheLowerModuleValue) {
    const ValueCase& c = GetParam();
    CutResult r = cut(unit(c.initialization, c.finalization));
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.cut.cut);
    EXPECT_EQ(r.cut.cutStart, c.cutStart);
    EXPECT_EQ(r.cut.cutSize, 0x200 - c.cutStart);
    EXPECT_EQ(r.cut.removedRelocations, c.removed);
    EXPECT_TRUE(isRemoved(r.state, 8));
    EXPECT_TRUE(isRemoved(r.state, 9));
    EXPECT_FALSE(r.state.moduleSymbolsMissing);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CutValues,
    testing::Values(ValueCase{0x1E0, 0x1C0, 0x1C0, 2}, ValueCase{0x1C0, 0x1E0, 0x1C0, 2},
                    ValueCase{0x1D0, 0x1D0, 0x1D0, 1}, ValueCase{0x1E0, 0, 0, 5},
                    ValueCase{0, 0x1E0, 0, 5}, ValueCase{0x1A0, 0x1F0, 0x1A0, 3},
                    ValueCase{0x1A1, 0x1F0, 0x1A1, 2}, ValueCase{0x200, 0x200, 0x200, 0}));

TEST(ModuleCut, WorkedExampleDropsTheTailAndItsHandleFinally) {
    CutResult r = cut(unit(0x1E0, 0x1C0));
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.cut.removed, (std::vector<bool>{false, false, false, true, true}));
    EXPECT_TRUE(isRemoved(r.state, HandleFinallyIndex));
    // "_external_b", undefined, is used only at 0x1C8: it goes with the code.
    EXPECT_TRUE(isRemoved(r.state, 6));
    EXPECT_FALSE(isRemoved(r.state, 5)); // "_external_a" is still used at 0x58
    const auto released =
        std::count(r.state.catalogue.released.begin(), r.state.catalogue.released.end(), 1);
    EXPECT_EQ(released, 4);
}

// Which symbols a dropped relocation used go with the removed code. In the
// typical unit the relocation at 0x1C8 uses record 6 ("_external_b").
struct UnneededCase {
    const char* name;
    void (*change)(Object&);
    uint32_t record; // the record to look at
    bool removed;
};

void PrintTo(const UnneededCase& c, std::ostream* os) {
    *os << c.name;
}

class Unneeded : public testing::TestWithParam<UnneededCase> {};

TEST_P(Unneeded, GoOnlyWhenNothingThatStaysNeedsThem) {
    Object o = unit(0x1E0, 0x1C0);
    GetParam().change(o);
    CutResult r = cut(o);
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_EQ(isRemoved(r.state, GetParam().record), GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, Unneeded,
    testing::Values(
        UnneededCase{"UndefinedExternalOnlyTheCutUsed", [](Object&) {}, 6, true},
        UnneededCase{"UsedByKeptCode", [](Object& o) { o.sections[0].relocations[1].symbol = 6; },
                     6, false},
        UnneededCase{"UsedByKeptData", [](Object& o) { o.sections[1].relocations[0].symbol = 6; },
                     6, false},
        UnneededCase{"AWeakExternalFallsBackToIt",
                     [](Object& o) { o.symbols.push_back(weakExternal("_weak", 6)); }, 6, false},
        UnneededCase{"HandleFinallyAWeakExternalFallsBackTo",
                     [](Object& o) { o.symbols.push_back(weakExternal("_weak", 7)); }, 7, false},
        UnneededCase{"KeptDataNamesItsAuxiliaryRecord",
                     [](Object& o) {
                         o.symbols[5].aux = {AuxRecord{}}; // HandleFinally: records 7, 8
                         o.sections[1].relocations[0].symbol = 8;
                     },
                     7, false},
        UnneededCase{"CommonSymbol", [](Object& o) { o.symbols[4].value = 16; }, 6, false},
        UnneededCase{"DefinedSymbol", [](Object& o) { o.symbols[4].section = 2; }, 6, false},
        UnneededCase{"StaticUndefined", [](Object& o) { o.symbols[4].storageClass = ClassStatic; },
                     6, false},
        UnneededCase{"PlaceholderRecord", [](Object& o) { o.symbols[4].name = "MMMMMMMM"; }, 6,
                     false}),
    [](const testing::TestParamInfo<UnneededCase>& info) { return std::string(info.param.name); });

// ---- Removed records that the output still names --------------------------

bool isNamedRemoved(std::vector<uint8_t>& image, uint32_t index, const std::string& name) {
    CoffSymbol sym = symbolRecord(image, index);
    return nameOf(image, index) == name && sym.Value() == 0 && sym.SectionNumber() == -1 &&
           sym.Type() == 0 && sym.StorageClass() == ClassStatic && sym.NumberOfAuxSymbols() == 0;
}

bool isDebugRemoved(std::vector<uint8_t>& image, uint32_t index) {
    return symbolRecord(image, index).isRemoved() &&
           symbolRecord(image, index).SectionNumber() == -2;
}

// The output, and that a second run gives it again.
std::vector<uint8_t> settled(const Object& o) {
    Processed first = process(build(o).bytes);
    EXPECT_EQ(first.error, std::nullopt);
    Processed second = process(first.output);
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(second.output, first.output) << "a second run changes the output";
    return first.output;
}

// Data that points at the module code keeps its relocations; the records
// they name become absolute locals of Value 0 with names of their own, so
// the references resolve to 0 in every linker and no two share a name.
TEST(NamedRemoved, RecordsTheOutputStillNamesAreAbsoluteLocalsWithNamesOfTheirOwn) {
    Object o = unit(0x1E0, 0x1C0);
    o.sections[1].relocations[0].symbol = 8; // .data points at "initialization" and "Finalization"
    o.symbols.push_back(weakExternal("_weak", 9));
    o.symbols.push_back(Symbol{"$cut0", 4, 2, ClassStatic}); // a name of the input is passed over
    std::vector<uint8_t> out = settled(o);
    EXPECT_TRUE(isNamedRemoved(out, 8, "$cut1"));
    EXPECT_TRUE(isNamedRemoved(out, 9, "$cut2"));
    EXPECT_EQ(nameOf(out, 12), "$cut0");
    for (uint32_t i : {6u, HandleFinallyIndex})
        EXPECT_TRUE(isDebugRemoved(out, i)) << i;
}

struct OutputNamesCase {
    const char* name;
    void (*edit)(Object&);
    bool initializationNamed; // record 8 is still named by the output
    std::vector<uint32_t> removed;
};

void PrintTo(const OutputNamesCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputNames : public testing::TestWithParam<OutputNamesCase> {};

// Only a reference that is in the output keeps a removed record named: a
// relocation that stays, a weak external that stays. Decided on anything
// else, the record would change on a second run.
TEST_P(OutputNames, OnlyReferencesInTheOutputCount) {
    Object o = unit(0x1E0, 0x1C0);
    o.sections[1].relocations[1].symbol = 4; // nothing kept names the module code
    GetParam().edit(o);
    std::vector<uint8_t> out = settled(o);
    if (GetParam().initializationNamed)
        EXPECT_TRUE(isNamedRemoved(out, 8, "$cut0"));
    else
        EXPECT_TRUE(isDebugRemoved(out, 8));
    for (uint32_t i : GetParam().removed)
        EXPECT_TRUE(isDebugRemoved(out, i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputNames,
    testing::Values(
        OutputNamesCase{
            "KeptRelocation", [](Object& o) { o.sections[1].relocations[0].symbol = 8; }, true, {}},
        OutputNamesCase{"DroppedRelocation", [](Object&) {}, false, {}},
        // A weak external that only the module code used leaves with it, and
        // its fallback is no longer named.
        OutputNamesCase{"WeakExternalThatLeaves",
                        [](Object& o) {
                            o.symbols.push_back(weakExternal("_HandleFinally_alias", 8));
                            o.sections[0].relocations.push_back({0x1F8, 10});
                        },
                        false,
                        {10, 11}},
        OutputNamesCase{"WeakExternalThatStays",
                        [](Object& o) {
                            o.symbols.push_back(weakExternal("_HandleFinally_alias", 8));
                            o.sections[0].relocations.push_back({0x1F8, 10});
                            o.sections[1].relocations[0].symbol = 10;
                        },
                        true,
                        {}},
        // An "MMMMMMMM" weak external counts when the output keeps it.
        OutputNamesCase{"PlaceholderWeakExternalThatLeaves",
                        [](Object& o) { o.symbols.push_back(weakExternal("MMMMMMMM", 8)); },
                        false,
                        {}},
        OutputNamesCase{"PlaceholderWeakExternalThatStays",
                        [](Object& o) {
                            o.symbols.push_back(weakExternal("MMMMMMMM", 8));
                            o.sections[1].relocations[0].symbol = 10;
                        },
                        true,
                        {}},
        // A weak external among the symbols the module code alone used: its
        // fallback, another of them, goes too.
        OutputNamesCase{"FallbackOfAWeakExternalThatLeaves",
                        [](Object& o) {
                            o.symbols.push_back(weakExternal("_HandleFinally_alias", 6));
                            o.sections[0].relocations.push_back({0x1F8, 10});
                        },
                        false,
                        {6, 10, 11}}),
    [](const testing::TestParamInfo<OutputNamesCase>& info) {
        return std::string(info.param.name);
    });

// ---- What a cut section defines past its cut start --------------------------

// The typical unit cut at 0x1C0 of its 0x200 bytes, .data no longer pointing
// at "Finalization" (so a record named by the output is "$cut0"); each case
// adds records from index 10 on.
Object unitToAddTo() {
    Object o = unit(0x1C0, 0x1E0);
    o.sections[1].relocations[1].symbol = 4;
    return o;
}

constexpr uint32_t Added = 10;

struct PastTheCutCase {
    const char* name;
    void (*edit)(Object&);
    std::vector<uint32_t> removed, kept; // added records, by index
    std::vector<std::string> warnings;
    bool firstNamed = false; // record 10 is "$cut0" in the output
};

void PrintTo(const PastTheCutCase& c, std::ostream* os) {
    *os << c.name;
}

class DefinedPastTheCut : public testing::TestWithParam<PastTheCutCase> {};

std::string removedWithCode(const std::string& name) {
    return name + " was removed with the module code";
}

TEST_P(DefinedPastTheCut, GoesWithTheCodeAndIsToldWhenItMatters) {
    const PastTheCutCase& c = GetParam();
    Object o = unitToAddTo();
    c.edit(o);
    CutResult r = cut(o);
    ASSERT_EQ(r.error, std::nullopt);
    for (uint32_t i : c.removed)
        EXPECT_TRUE(isRemoved(r.state, i)) << i;
    for (uint32_t i : c.kept)
        EXPECT_FALSE(isRemoved(r.state, i)) << i;
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < r.state.image.symbolCount; ++i)
        if (r.state.fates.of(i) == Fate::InRemovedCode)
            listed.push_back(i);
    std::vector<uint32_t> primary; // the removed records but their auxiliary slots
    for (uint32_t i : c.removed)
        if (!r.state.image.isAuxiliary[i])
            primary.push_back(i);
    EXPECT_EQ(listed, primary);

    const Processed p = process(build(o).bytes);
    ASSERT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.warnings, c.warnings);
    std::vector<uint8_t> out = settled(o);
    if (c.firstNamed) {
        EXPECT_TRUE(isNamedRemoved(out, Added, "$cut0"));
    } else {
        for (uint32_t i = 0; i < fileHeader(out).NumberOfSymbols(); ++i)
            EXPECT_NE(nameOf(out, i), "$cut0") << i;
    }
    EXPECT_TRUE(process(out).warnings.empty()) << "a second run warns again";
}

INSTANTIATE_TEST_SUITE_P(
    Records, DefinedPastTheCut,
    testing::Values(
        PastTheCutCase{"ExternalPastTheCut",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_after", 0x1F0, 1});
                       },
                       {10},
                       {},
                       {removedWithCode("_after")}},
        // It names the section's new end, which is still there.
        PastTheCutCase{"AtTheCutStartStays",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_code_end", 0x1C0, 1});
                       },
                       {},
                       {10},
                       {}},
        PastTheCutCase{"OneBytePastTheCutStart",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_after", 0x1C1, 1});
                       },
                       {10},
                       {},
                       {removedWithCode("_after")}},
        PastTheCutCase{"AtTheSectionEnd",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_text_end", 0x200, 1});
                       },
                       {10},
                       {},
                       {removedWithCode("_text_end")}},
        PastTheCutCase{
            "FunctionWithItsAuxiliaryRecord",
            [](Object& o) {
                o.symbols.push_back(Symbol{
                    "_after_function", 0x1E8, 1, ClassExternal, SymTypeFunction, {AuxRecord{}}});
                o.symbols.push_back(Symbol{"_kept", 0x10, 1});
            },
            {10, 11},
            {12},
            {removedWithCode("_after_function")}},
        // A label inside the removed code: nothing could use it.
        PastTheCutCase{"StaticNothingNames",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_label", 0x1F0, 1, ClassStatic});
                       },
                       {10},
                       {},
                       {}},
        PastTheCutCase{"StaticKeptDataNames",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_static_after", 0x1F0, 1, ClassStatic});
                           o.sections[1].relocations[1].symbol = Added;
                       },
                       {10},
                       {},
                       {removedWithCode("_static_after")},
                       true},
        PastTheCutCase{"StaticKeptCodeNames",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_static_after", 0x1F0, 1, ClassStatic});
                           o.sections[0].relocations[1].symbol = Added;
                       },
                       {10},
                       {},
                       {removedWithCode("_static_after")},
                       true},
        PastTheCutCase{"StaticOnlyTheRemovedCodeNames",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_static_after", 0x1F0, 1, ClassStatic});
                           o.sections[0].relocations[3].symbol = Added; // at 0x1C8
                       },
                       {10},
                       {},
                       {}},
        PastTheCutCase{"StaticAWeakExternalThatStaysFallsBackTo",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_static_after", 0x1F0, 1, ClassStatic});
                           o.symbols.push_back(weakExternal("_weak", Added));
                           o.sections[1].relocations[1].symbol = Added + 1;
                       },
                       {10},
                       {11},
                       {removedWithCode("_static_after")},
                       true},
        // The writer leaves it out unless something refers to it.
        PastTheCutCase{"PlaceholderKeepsItsOwnRule",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"MMMMMMMM", 0x1F0, 1, ClassStatic});
                       },
                       {},
                       {10},
                       {}},
        PastTheCutCase{"OfAnotherSection",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_data_item", 0x70, 2});
                       },
                       {},
                       {10},
                       {}},
        PastTheCutCase{"OfACodeSectionThatIsNotCut",
                       [](Object& o) {
                           o.sections.push_back(code(0x200));
                           o.sections.back().name = ".text$b";
                           o.symbols.push_back(Symbol{"_other_code", 0x1F0, 3});
                       },
                       {},
                       {10},
                       {}},
        // Removing the module code's helpers is the tool's job: no message.
        PastTheCutCase{"HandleFinallyHelperDefinedThere",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_Unit_HandleFinallyThunk", 0x1F0, 1});
                       },
                       {10},
                       {},
                       {}},
        PastTheCutCase{"NameWithOtherBytes",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_a\\b\x01\x7f\xe9 c", 0x1F0, 1});
                       },
                       {10},
                       {},
                       {removedWithCode("_a\\\\b\\x01\\x7f\\xe9 c")}},
        PastTheCutCase{"InTableOrder",
                       [](Object& o) {
                           o.symbols.push_back(Symbol{"_zeta", 0x1F0, 1});
                           o.symbols.push_back(Symbol{"_alpha", 0x1D0, 1});
                       },
                       {10, 11},
                       {},
                       {removedWithCode("_zeta"), removedWithCode("_alpha")}}),
    [](const testing::TestParamInfo<PastTheCutCase>& info) {
        return std::string(info.param.name);
    });

// Ten messages at most, then one that counts the rest; the records that get
// none do not count.
TEST(RemovedWithTheCodeWarnings, TenMessagesThenACount) {
    for (const size_t externals : {10u, 11u, 25u}) {
        Object o = unitToAddTo();
        std::vector<std::string> expected;
        for (size_t k = 0; k < externals; ++k) {
            const std::string name = "_after_" + std::to_string(k);
            o.symbols.push_back(Symbol{name, static_cast<uint32_t>(0x1C4 + k), 1});
            o.symbols.push_back(Symbol{name + "_label", 0x1C4, 1, ClassStatic});
            if (k < 10)
                expected.push_back(removedWithCode(name));
        }
        if (externals > 10)
            expected.push_back(std::to_string(externals - 10) +
                               " more symbols were removed with the module code");
        const Processed p = process(build(o).bytes);
        ASSERT_EQ(p.error, std::nullopt);
        EXPECT_EQ(p.warnings, expected) << externals;
    }
}

TEST(RemovedWithTheCodeWarnings, PrintableNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"_plain_Name$v@1", "_plain_Name$v@1"},
        {"", ""},
        {" ~", " ~"},
        {"a\\b", "a\\\\b"},
        {"\\\\", "\\\\\\\\"},
        {"tab\there", "tab\\x09here"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"\x1f\x7f", "\\x1f\\x7f"},
        {"\x80\xff", "\\x80\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"}, // UTF-8 bytes, each on its own
        {"%s%n", "%s%n"},
    };
    for (const auto& [name, printed] : cases)
        EXPECT_EQ(printableName(name), printed) << name;
}

// ---- COMDAT sections whose COMDAT symbol was module code -------------------

AuxRecord comdatAux(uint32_t length, uint8_t selection, uint16_t number = 0) {
    AuxRecord aux{};
    store32(aux.data(), length);
    store16(aux.data() + 12, number);
    aux[14] = selection;
    return aux;
}

// Each function in a section of its own (-ffunction-sections): "_f" in
// section 1, "initialization" as the COMDAT symbol of section 2, and a
// .debug$S section 3 associated with section 2.
Object functionSections() {
    Object o;
    o.sections = {code(0x10), code(0x20), data(0x8, {{0, 5, RelocDir32}})};
    for (uint32_t s : {0u, 1u})
        o.sections[s].characteristics |= ScnLnkComdat;
    o.sections[1].name = ".text";
    o.sections[2].name = ".debug$S";
    o.sections[2].characteristics = 0x42100040 | ScnLnkComdat;
    o.symbols = {Symbol{".text", 0, 1, ClassStatic, 0, {comdatAux(0x10, 2)}},
                 Symbol{"_f", 0, 1, ClassExternal, SymTypeFunction},
                 Symbol{".text", 0, 2, ClassStatic, 0, {comdatAux(0x20, 2)}},
                 Symbol{"initialization", 0, 2, ClassExternal, SymTypeFunction},
                 Symbol{".debug$S", 0, 3, ClassStatic, 0, {comdatAux(0x8, 5, 2)}}};
    return o;
}

bool isComdat(std::vector<uint8_t>& image, uint32_t section) {
    return (sectionHeader(image, section).Characteristics() & ScnLnkComdat) != 0;
}

// The section loses its COMDAT symbol: it and the section associated with it
// become ordinary sections, which every linker takes as they are.
TEST(Comdats, ASectionWhoseComdatSymbolWasModuleCodeBecomesOrdinary) {
    std::vector<uint8_t> out = settled(functionSections());
    EXPECT_TRUE(isComdat(out, 0));
    EXPECT_FALSE(isComdat(out, 1));
    EXPECT_FALSE(isComdat(out, 2));
    EXPECT_EQ(sectionHeader(out, 1).SizeOfRawData(), 0u);
    EXPECT_EQ(symbolRecord(out, 1).data()[14], 2) << "section 1 stays a COMDAT";
    for (uint32_t aux : {4u, 7u}) {
        EXPECT_EQ(symbolRecord(out, aux).data()[14], 0) << aux;
        EXPECT_EQ(load16(symbolRecord(out, aux).data() + 12), 0u) << aux;
    }
    EXPECT_TRUE(isNamedRemoved(out, 5, "$cut0")); // .debug$S still names it
}

TEST(Comdats, ASectionThatKeepsItsComdatSymbolStaysAComdat) {
    Object o = functionSections();
    o.symbols.insert(o.symbols.begin() + 3, Symbol{"_g", 0, 2, ClassExternal, SymTypeFunction});
    o.symbols[4].value = 0x10; // "initialization" after "_g", the COMDAT symbol
    o.sections[2].relocations[0].symbol = 5;
    std::vector<uint8_t> out = settled(o);
    EXPECT_TRUE(isComdat(out, 1));
    EXPECT_TRUE(isComdat(out, 2));
    EXPECT_EQ(sectionHeader(out, 1).SizeOfRawData(), 0x10u);
    EXPECT_EQ(symbolRecord(out, 4).data()[14], 2);
    EXPECT_EQ(symbolRecord(out, 8).data()[14], 5);
}

// A COMDAT symbol defined past the cut goes with the code like the module
// symbols, and its section becomes ordinary.
TEST(Comdats, ASectionWhoseComdatSymbolWasPastTheCutBecomesOrdinary) {
    Object o = functionSections();
    o.symbols.insert(o.symbols.begin() + 3, Symbol{"_g", 0x10, 2, ClassExternal, SymTypeFunction});
    o.sections[2].relocations[0].symbol = 5; // .debug$S points at "_g"
    const Processed p = process(build(o).bytes);
    ASSERT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"_g was removed with the module code"});
    std::vector<uint8_t> out = settled(o);
    EXPECT_FALSE(isComdat(out, 1));
    EXPECT_FALSE(isComdat(out, 2));
    EXPECT_TRUE(isNamedRemoved(out, 5, "$cut0"));
}

// A section definition defined past the cut goes with the code, its
// auxiliary record in the removed form too, though its COMDAT dissolves.
TEST(Comdats, ADefinitionPastTheCutStaysInTheRemovedForm) {
    Object o = functionSections();
    o.symbols[2].value = 0x4; // section 2's definition, after "initialization"
    std::vector<uint8_t> out = settled(o);
    EXPECT_FALSE(isComdat(out, 1));
    for (uint32_t slot : {3u, 4u})
        EXPECT_TRUE(isDebugRemoved(out, slot)) << slot;
}

TEST(ModuleCut, RangeIncludesBothEnds) {
    Object o = unit(0x100, 0x180);
    o.sections[0].relocations = {{0xFF, 5}, {0x100, 5}, {0x1FF, 5}, {0x200, 7}, {0x201, 5}};
    CutResult r = cut(o);
    EXPECT_EQ(r.cut.removed, (std::vector<bool>{false, true, true, true, false}));
    EXPECT_TRUE(isRemoved(r.state, HandleFinallyIndex));
}

TEST(ModuleCut, HandleFinallyUsedTwiceInTheRangeGoesOnce) {
    Object o = unit(0x1C0, 0x1E0);
    o.sections[0].relocations = {{0x10, 5}, {0x1D0, 7}, {0x1F0, 7}};
    CutResult r = cut(o);
    EXPECT_EQ(r.cut.removedRelocations, 2u);
    EXPECT_TRUE(isRemoved(r.state, HandleFinallyIndex));
    EXPECT_EQ(std::count(r.state.catalogue.released.begin(), r.state.catalogue.released.end(), 1),
              3);
}

TEST(ModuleCut, HandleFinallyStillUsedOutsideTheCutStays) {
    for (bool fromData : {false, true}) {
        Object o = unit(0x1C0, 0x1E0);
        o.sections[0].relocations = {{0x10, fromData ? 5u : HandleFinallyIndex}, {0x1F0, 7}};
        if (fromData)
            o.sections[1].relocations[1].symbol = HandleFinallyIndex;
        CutResult r = cut(o);
        EXPECT_EQ(r.cut.removedRelocations, 1u) << fromData;
        EXPECT_FALSE(isRemoved(r.state, HandleFinallyIndex)) << fromData;
        EXPECT_EQ(symbolName(r.state.catalogue, r.state.image.symbol(HandleFinallyIndex)),
                  "_System_HandleFinallyThunk");
    }
}

TEST(ModuleCut, OnlyExactModuleNamesCountAndHandleFinallyIsASubstring) {
    Object o = unit(0x1C0, 0x1E0);
    o.symbols[InitializationEntry].name = "initializationX";
    o.symbols[FinalizationEntry].name = "finalization";
    o.symbols[HandleFinallyEntry].name = "handlefinally_lower";
    CutResult r = cut(o);
    EXPECT_FALSE(r.cut.cut);
    EXPECT_TRUE(r.state.moduleSymbolsMissing);
    EXPECT_EQ(removed(r.state), std::vector<bool>(10, false));

    o = unit(0x1C0, 0x1E0);
    o.symbols[HandleFinallyEntry].name = "xHandleFinally";
    r = cut(o);
    EXPECT_TRUE(isRemoved(r.state, HandleFinallyIndex));
}

TEST(ModuleCut, NoModuleSymbolsNoCut) {
    Object o = unit(0x1C0, 0x1E0);
    o.symbols.resize(6); // without "initialization" and "Finalization"
    o.sections[1].relocations[1].symbol = 4;
    CutResult r = cut(o);
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_FALSE(r.cut.cut);
    EXPECT_EQ(r.cut.removedRelocations, 0u);
    EXPECT_TRUE(r.state.moduleSymbolsMissing);
    Processed p = process(build(o).bytes);
    EXPECT_EQ(p.output, build(o).bytes);
    EXPECT_TRUE(p.warned);

    o.symbols.clear();
    o.noSymbolTable = true;
    for (Section& s : o.sections)
        s.relocations.clear();
    EXPECT_TRUE(process(build(o).bytes).warned);
}

TEST(ModuleCut, ModuleSymbolsOfOtherSectionsDoNotCount) {
    // An undefined "initialization" (another unit's) and a "Finalization" of
    // the data section: no module code here, and both records stay.
    Object o = unit(0x1C0, 0);
    o.symbols[InitializationEntry].section = 0;
    o.symbols[InitializationEntry].value = 0;
    o.symbols[FinalizationEntry].section = 2;
    CutResult r = cut(o);
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_FALSE(r.cut.cut);
    EXPECT_TRUE(r.state.moduleSymbolsMissing);
    EXPECT_EQ(removed(r.state), std::vector<bool>(10, false));

    // With a module symbol of its own the section is cut there; the others stay.
    o.symbols.push_back(Symbol{"initialization", 0x1E0, 1, ClassStatic});
    r = cut(o);
    EXPECT_EQ(r.cut.cutStart, 0x1E0u);
    EXPECT_FALSE(r.state.moduleSymbolsMissing);
    EXPECT_FALSE(isRemoved(r.state, 8));
    EXPECT_FALSE(isRemoved(r.state, 9));
    EXPECT_TRUE(isRemoved(r.state, 10));
}

TEST(ModuleCut, OneModuleSymbolCutsAtItsOwnValue) {
    Object o = unit(0x100, 0);
    o.symbols.pop_back(); // no "Finalization"
    o.sections[1].relocations[1].symbol = 4;
    CutResult r = cut(o);
    EXPECT_EQ(r.cut.cutStart, 0x100u);
    EXPECT_EQ(r.cut.cutSize, 0x100u);
    EXPECT_EQ(r.cut.removedRelocations, 3u);
    // At 0 it still starts the cut at 0: module code at the start of the section.
    r = cut(unit(0, 0x1C0));
    EXPECT_EQ(r.cut.cutStart, 0u);
}

TEST(ModuleCut, AModuleValuePastTheRawDataIsMalformed) {
    CutResult r = cut(unit(0x210, 0x220));
    EXPECT_EQ(r.error, std::optional<std::string>("the module code of section 1 starts at 0x210, "
                                                  "past the end of its 0x200 bytes of raw data"));
}

TEST(ModuleCut, CodeWithoutRelocations) {
    Object o = unit(0x1C0, 0x1E0);
    o.sections[0].relocations.clear();
    CutResult r = cut(o);
    EXPECT_TRUE(r.cut.cut);
    EXPECT_EQ(r.cut.cutSize, 0x40u);
    EXPECT_EQ(r.cut.removedRelocations, 0u);
    EXPECT_TRUE(isRemoved(r.state, 8));
}

TEST(ModuleCut, DuplicateModuleNameIsPrunedFirst) {
    Object o = unit(0x1C0, 0x1E0);
    o.symbols.push_back(Symbol{"initialization", 0x100, 1});
    CutResult r = cut(o);
    EXPECT_EQ(r.cut.cutStart, 0x1C0u);
}

TEST(ModuleCut, EachCodeSectionIsCutByItsOwnModuleSymbols) {
    Object o = unit(0x1C0, 0x1E0);
    Section second = code(0x40, {{0x08, 5}, {0x30, 5}});
    second.name = ".text$b";
    o.sections.push_back(second);
    CutResult r = cut(o);
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.state.cuts[0].cutStart, 0x1C0u);
    EXPECT_FALSE(r.state.cuts[2].cut);
    EXPECT_FALSE(r.state.moduleSymbolsMissing);

    // "Finalization" of the second code section: each section is cut at the
    // one module symbol it has, with its own relocations.
    o.symbols[FinalizationEntry].section = 3;
    o.symbols[FinalizationEntry].value = 0x20;
    r = cut(o);
    EXPECT_EQ(r.state.cuts[0].cutSize, 0x40u);
    EXPECT_EQ(r.state.cuts[0].removedRelocations, 2u);
    EXPECT_EQ(r.state.cuts[2].cutSize, 0x20u);
    EXPECT_EQ(r.state.cuts[2].removedRelocations, 1u);
}

TEST(ModuleCut, SectionDefinitionFollowsTheCut) {
    Processed p = process(build(unit(0x1E0, 0x1C0)).bytes);
    ASSERT_EQ(p.error, std::nullopt);
    const uint8_t* aux = symbolRecord(p.output, 1).data();
    EXPECT_EQ(load32(aux), 0x1C0u);
    EXPECT_EQ(load16(aux + 4), 3u);
    const uint8_t* dataAux = symbolRecord(p.output, 3).data();
    EXPECT_EQ(load32(dataAux), 0x80u);
    EXPECT_EQ(load16(dataAux + 4), 2u);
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
            EXPECT_EQ(readFile(dir / "unit.obj"), b.bytes);
        }
        EXPECT_EQ(sectionHeader(out, 0).SizeOfRawData(), 0x1C0u);
        EXPECT_EQ(sectionHeader(out, 0).PointerToRelocations(), 0x2A4u);
        EXPECT_EQ(sectionHeader(out, 0).NumberOfRelocations(), 3u);
        EXPECT_EQ(sectionHeader(out, 1).PointerToRawData(), 0x224u);
        EXPECT_EQ(sectionHeader(out, 1).PointerToRelocations(), 0x2C2u);
        EXPECT_EQ(fileHeader(out).PointerToSymbolTable(), 0x2D6u);
        EXPECT_EQ(fileHeader(out).NumberOfSymbols(), 10u);
        const uint32_t removedStrings = 15 + 13 + 27 + 12;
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
