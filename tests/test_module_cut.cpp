// The module code cut: where a code section is cut, what goes with the cut
// code, and how comdats and definitions past the cut come out, on small
// fixtures.
#include "cut_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace obsnip::test {
namespace {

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

bool isComdat(std::vector<uint8_t>& image, uint32_t section) {
    return (sectionHeader(image, section).Characteristics() & ScnLnkComdat) != 0;
}

// The section loses its COMDAT symbol: it and the section associated with it
// become ordinary sections, which every linker takes as they are.
TEST(Comdats, ASectionWhoseComdatSymbolWasModuleCodeBecomesOrdinary) {
    const Object o = functionSections();
    std::vector<uint8_t> out = settled(o);
    EXPECT_TRUE(isComdat(out, 0));
    EXPECT_FALSE(isComdat(out, 1));
    EXPECT_FALSE(isComdat(out, 2));
    EXPECT_EQ(sectionHeader(out, 1).SizeOfRawData(), 0u);
    EXPECT_EQ(symbolRecord(out, 1).data()[14], 2) << "section 1 stays a COMDAT";
    for (uint32_t aux : {4u, 7u}) {
        EXPECT_EQ(symbolRecord(out, aux).data()[14], 0) << aux;
        EXPECT_EQ(load16(symbolRecord(out, aux).data() + 12), 0u) << aux;
    }
    EXPECT_TRUE(
        isNamedRemoved(out, slotOf(o, "initialization"), "$cut0")); // .debug$S still names it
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
    EXPECT_TRUE(isNamedRemoved(out, slotOf(o, "_g"), "$cut0"));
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
} // namespace
} // namespace obsnip::test
