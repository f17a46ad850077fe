// What the report holds for one object, from the fate table, the reference
// index, the plan and the image as it was read: each record removed and
// why, the removed records the output still names and what names them, and
// the kept relocations that point into the removed code. How it is printed
// is the command line's (test_many_files.cpp).
#include "coff_builder.h"

#include "job/job.h"
#include "report/report.h"

#include <gtest/gtest.h>

namespace obsnip::test {
namespace {

struct Reported {
    std::optional<std::string> error;
    ObjectReport report;
};

Reported reportOf(const std::vector<uint8_t>& bytes) {
    Reported r;
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    OutputPlan plan;
    r.error = message(analyseImage(state));
    if (!r.error)
        r.error = message(planOutput(state, plan));
    if (!r.error)
        r.error = message(collectReport(state, plan, r.report));
    return r;
}

// The typical unit, cut at 0x1C0, with a duplicate, a placeholder nothing
// names, a label in the cut code, and a weak external that falls back to
// "initialization".
Object reportedUnit() {
    Object o = typicalUnit();
    o.symbols.push_back(Symbol{"_compute", 0x20, 1});              // 10: a duplicate of 4
    o.symbols.push_back(Symbol{"MMMMMMMM", 0, 0});                 // 11
    o.symbols.push_back(Symbol{"_tail_of_the_code", 0x1D0, 1, 3}); // 12: in the cut code
    o.symbols.push_back(weakExternal("_weak_init", 8));            // 13, 14
    return o;
}

struct RemovalRow {
    uint32_t record;
    std::string name;
    RemovalReason why;
    std::optional<uint32_t> keeper;
};

TEST(Report, EachRemovedRecordOnceWithItsInputNameAndWhy) {
    const Reported r = reportOf(build(reportedUnit()).bytes);
    ASSERT_EQ(r.error, std::nullopt);
    const std::vector<RemovalRow> expected = {
        {6, "_external_b", RemovalReason::Unneeded, std::nullopt},
        {7, "_System_HandleFinallyThunk", RemovalReason::Unneeded, std::nullopt},
        {8, "initialization", RemovalReason::ModuleSymbol, std::nullopt},
        {9, "Finalization", RemovalReason::ModuleSymbol, std::nullopt},
        {10, "_compute", RemovalReason::Duplicate, 4u},
        {11, "MMMMMMMM", RemovalReason::DroppedName, std::nullopt},
        {12, "_tail_of_the_code", RemovalReason::InRemovedCode, std::nullopt},
    };
    ASSERT_EQ(r.report.removals.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const ObjectReport::Removal& got = r.report.removals[k];
        EXPECT_EQ(got.record, expected[k].record) << k;
        EXPECT_EQ(got.name, expected[k].name) << k;
        EXPECT_EQ(got.why, expected[k].why) << k;
        EXPECT_EQ(got.keeper, expected[k].keeper) << k;
    }
    EXPECT_EQ(r.report.counts.symbols, expected.size());
    EXPECT_EQ(r.report.counts.sectionsCut, 1u);
    EXPECT_EQ(r.report.counts.codeBytes, 0x40u);
    EXPECT_EQ(r.report.counts.relocations, 2u);
    ASSERT_EQ(r.report.cuts.size(), 1u);
    EXPECT_EQ(r.report.cuts[0].name, ".text");
    EXPECT_EQ(r.report.cuts[0].cutStart, 0x1C0u);
}

// "Finalization" stays named by the data's relocation at 0x10 and
// "initialization" by the weak external's fallback: both become $cutN
// records in slot order, each with what names it.
TEST(Report, TheRemovedRecordsStillNamedAndWhatNamesThem) {
    const Reported r = reportOf(build(reportedUnit()).bytes);
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_EQ(r.report.stillNamed.size(), 2u);
    const ObjectReport::StillNamed& init = r.report.stillNamed[0];
    EXPECT_EQ(init.record, 8u);
    EXPECT_EQ(init.name, "$cut0");
    EXPECT_EQ(init.was, "initialization");
    EXPECT_TRUE(init.relocations.empty());
    EXPECT_EQ(init.weakExternals, std::vector<uint32_t>{13});
    const ObjectReport::StillNamed& fin = r.report.stillNamed[1];
    EXPECT_EQ(fin.record, 9u);
    EXPECT_EQ(fin.name, "$cut1");
    EXPECT_EQ(fin.was, "Finalization");
    ASSERT_EQ(fin.relocations.size(), 1u);
    EXPECT_EQ(fin.relocations[0].section, 2u);
    EXPECT_EQ(fin.relocations[0].offset, 0x10u);
    EXPECT_TRUE(fin.weakExternals.empty());
}

// A kept DIR32 whose target (value plus addend) lies in the cut code is
// told of; one that names a record still named is told of there instead.
TEST(Report, KeptRelocationsThatPointIntoTheRemovedCode) {
    Built b = build(reportedUnit());
    store32(b.bytes.data() + b.rawData[1], 0x1C0); // _compute (0xC) + 0x1C0
    const Reported r = reportOf(b.bytes);
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_EQ(r.report.intoCut.size(), 1u);
    const ObjectReport::IntoCut& into = r.report.intoCut[0];
    EXPECT_EQ(into.site.section, 2u);
    EXPECT_EQ(into.site.offset, 0u);
    EXPECT_EQ(into.symbol, 4u);
    EXPECT_EQ(into.symbolName, "_compute");
    EXPECT_EQ(into.target, 0x1CCu);
    EXPECT_EQ(into.cutSection, 1u);
}

// An object without module code reports only what the duplicate pass took;
// the names are the input's even for records whose string left the table.
TEST(Report, WithoutACutOnlyTheDuplicates) {
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"_a_long_shared_name", 0, 1}, Symbol{"_b", 0, 1},
                 Symbol{"_a_long_shared_name", 4, 1}};
    const Reported r = reportOf(build(o).bytes);
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_EQ(r.report.removals.size(), 1u);
    EXPECT_EQ(r.report.removals[0].record, 2u);
    EXPECT_EQ(r.report.removals[0].name, "_a_long_shared_name");
    EXPECT_EQ(r.report.removals[0].keeper, std::optional<uint32_t>(0));
    EXPECT_TRUE(r.report.cuts.empty());
    EXPECT_TRUE(r.report.stillNamed.empty());
    EXPECT_EQ(r.report.counts.symbols, 1u);
}

} // namespace
} // namespace obsnip::test
