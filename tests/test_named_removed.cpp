// Records the module code cut removes but the output still names: they
// become absolute locals with names of their own.
#include "cut_fixtures.h"

#include <gtest/gtest.h>

namespace obsnip::test {
namespace {

// Data that points at the module code keeps its relocations; the records
// they name become absolute locals of Value 0 with names of their own, so
// the references resolve to 0 in every linker and no two share a name.
TEST(NamedRemoved, RecordsTheOutputStillNamesAreAbsoluteLocalsWithNamesOfTheirOwn) {
    Object o = unit(0x1E0, 0x1C0);
    o.sections[1].relocations[0].symbol = 8; // .data points at "initialization" and "Finalization"
    o.symbols.push_back(weakExternal("_weak", 9));
    o.symbols.push_back(Symbol{"$cut0", 4, 2, ClassStatic}); // a name of the input is passed over
    std::vector<uint8_t> out = settled(o);
    EXPECT_TRUE(isNamedRemoved(out, slotOf(o, "initialization"), "$cut1"));
    EXPECT_TRUE(isNamedRemoved(out, slotOf(o, "Finalization"), "$cut2"));
    EXPECT_EQ(nameOf(out, slotOf(o, "$cut0")), "$cut0");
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
        EXPECT_TRUE(isNamedRemoved(out, slotOf(o, "initialization"), "$cut0"));
    else
        EXPECT_TRUE(isDebugRemoved(out, slotOf(o, "initialization")));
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

} // namespace
} // namespace obsnip::test
