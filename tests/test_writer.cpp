// The writer: output positions of every area, the records carried, symbol
// renumbering past dropped "MMMMMMMM" records and the rebuilt string table.
#include "coff_builder.h"
#include "one_buffer_writer.h"

#include "prune/prune.h"
#include "write/write.h"

#include <gtest/gtest.h>

#include <optional>

namespace obsnip::test {
namespace {

std::vector<uint8_t> written(RunState& state) {
    std::vector<uint8_t> out = writeImage(state);
    RunState again;
    again.image.inputImage = ByteBuffer::copyOf(out);
    EXPECT_EQ(message(validateImage(again.image)), std::nullopt)
        << "the output must be well-formed";
    return out;
}

// Marks a cut of `section` at `cutStart` that drops the listed relocation records.
void setCut(RunState& state, uint32_t section, uint32_t cutStart, std::vector<uint32_t> dropped) {
    SectionCut& cut = state.cuts[section];
    cut.cut = true;
    cut.cutStart = cutStart;
    cut.cutSize = state.image.section(section).SizeOfRawData() - cutStart;
    cut.removed.assign(state.image.section(section).NumberOfRelocations(), false);
    for (uint32_t j : dropped)
        cut.removed[j] = true;
    cut.removedRelocations = static_cast<uint32_t>(dropped.size());
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, uint32_t at, uint32_t size) {
    return {b.begin() + at, b.begin() + at + size};
}

// The object of the layout example: code 0x200 bytes at 0x64 with 5 relocations
// at 0x2E4, data 0x80 bytes at 0x264 with 2 at 0x316, 12 symbols at 0x32A.
Object typicalObject() {
    Object o;
    o.sections = {code(0x200, {{0x0C, 4}, {0x58, 5}, {0x1A0, 6}, {0x1C8, 7}, {0x1F4, 8}}),
                  data(0x80, {{0x00, 4, RelocDir32}, {0x10, 9, RelocDir32}})};
    o.symbols = {sectionSymbol(".text", 1, 0x200, 5), sectionSymbol(".data", 2, 0x80, 2),
                 Symbol{"_compute", 0x0C, 1},         Symbol{"_external_a", 0, 0},
                 Symbol{"_external_b", 0, 0},         Symbol{"_external_c", 0, 0},
                 Symbol{"_other_name", 0, 0},         Symbol{"_System_HandleFinallyThunk", 0, 0},
                 Symbol{"_table", 0x10, 2},           Symbol{"_last", 0, 0}};
    return o;
}

TEST(Writer, LayoutExampleMovesEveryAreaDown) {
    const Built b = build(typicalObject());
    ASSERT_EQ(b.rawData, (std::vector<uint32_t>{0x64, 0x264}));
    ASSERT_EQ(b.relocations, (std::vector<uint32_t>{0x2E4, 0x316}));
    ASSERT_EQ(b.symbolTable, 0x32Au);
    ASSERT_EQ(b.stringTable, 0x402u);
    std::vector<uint8_t> in = b.bytes;
    RunState state = loadState(in);
    setCut(state, 0, 0x1C0, {3, 4});
    std::vector<uint8_t> out = written(state);

    CoffSectionHeader text = sectionHeader(out, 0), dat = sectionHeader(out, 1);
    EXPECT_EQ(text.SizeOfRawData(), 0x1C0u);
    EXPECT_EQ(text.PointerToRawData(), 0x64u);
    EXPECT_EQ(text.PointerToRelocations(), 0x2A4u);
    EXPECT_EQ(text.NumberOfRelocations(), 3u);
    EXPECT_EQ(dat.PointerToRawData(), 0x224u);
    EXPECT_EQ(dat.PointerToRelocations(), 0x2C2u);
    EXPECT_EQ(fileHeader(out).PointerToSymbolTable(), 0x2D6u);
    EXPECT_EQ(fileHeader(out).NumberOfSymbols(), 12u);

    EXPECT_EQ(slice(out, 0x64, 0x1C0), slice(in, 0x64, 0x1C0));
    EXPECT_EQ(slice(out, 0x224, 0x80), slice(in, 0x264, 0x80));
    EXPECT_EQ(slice(out, 0x2A4, 30), slice(in, 0x2E4, 30));
    EXPECT_EQ(slice(out, 0x2C2, 20), slice(in, 0x316, 20));
    EXPECT_EQ(slice(out, 0x2D6, 12 * 18), slice(in, 0x32A, 12 * 18));
    EXPECT_EQ(slice(out, 0x2D6 + 12 * 18, static_cast<uint32_t>(in.size()) - 0x402),
              slice(in, 0x402, static_cast<uint32_t>(in.size()) - 0x402));
    EXPECT_EQ(out.size(), in.size() - 0x54);
}

TEST(Writer, ConformingObjectWithoutCodeIsCopiedByteForByte) {
    Object o = typicalObject();
    o.sections[0].characteristics = DataFlags;
    o.sections.push_back(Section{".bss", BssFlags, {}, 0x100, {}, {}});
    o.optionalHeaderSize = 28;
    const std::vector<uint8_t> in = build(o).bytes;
    RunState state = loadState(in);
    EXPECT_EQ(written(state), in);
}

TEST(Writer, OptionalHeaderIsCarriedWhole) {
    for (uint16_t size : {28, 224}) {
        Object o = typicalObject();
        o.optionalHeaderSize = size;
        const std::vector<uint8_t> in = build(o).bytes;
        RunState state = loadState(in);
        setCut(state, 0, 0x1C0, {3, 4});
        std::vector<uint8_t> out = written(state);
        EXPECT_EQ(slice(out, 20, size), slice(in, 20, size)) << size;
        EXPECT_EQ(sectionHeader(out, 0).PointerToRawData(), 0x64u + size);
    }
}

TEST(Writer, KeptRelocationsAreWrittenBackToBackWhateverTheirFields) {
    // Kept records at address 0, of symbol 0 and of type 0 stay; the cut drops
    // records from the middle of an unsorted table.
    Object o = typicalObject();
    o.sections[0].relocations = {{0x1C8, 7}, {0x00, 2}, {0x1F4, 8}, {0x10, 0}, {0x20, 3, 0}};
    o.sections[1].relocations = {{0, 0, 0}, {0x10, 9, RelocDir32}};
    std::vector<uint8_t> in = build(o).bytes;
    RunState state = loadState(in);
    setCut(state, 0, 0x1C0, {0, 2});
    std::vector<uint8_t> out = written(state);
    ASSERT_EQ(sectionHeader(out, 0).NumberOfRelocations(), 3u);
    const std::vector<std::array<uint32_t, 3>> kept = {
        {0x00, 2, RelocRel32}, {0x10, 0, RelocRel32}, {0x20, 3, 0}};
    for (uint32_t j = 0; j < 3; ++j) {
        CoffRelocation r = relocationRecord(out, 0, j);
        EXPECT_EQ((std::array<uint32_t, 3>{r.VirtualAddress(), r.SymbolTableIndex(), r.Type()}),
                  kept[j]);
    }
    EXPECT_EQ(slice(out, sectionHeader(out, 1).PointerToRelocations(), 20),
              slice(in, sectionHeader(in, 1).PointerToRelocations(), 20));
}

TEST(Writer, CodeSectionCutWholeAndUninitialisedData) {
    Object o = typicalObject();
    o.sections.push_back(Section{".bss", BssFlags, {}, 0x100, {}, {}});
    const Built b = build(o);
    std::vector<uint8_t> in = b.bytes;
    RunState state = loadState(in);
    setCut(state, 0, 0, {0, 1, 2, 3, 4});
    std::vector<uint8_t> out = written(state);
    CoffSectionHeader text = sectionHeader(out, 0);
    EXPECT_EQ(text.SizeOfRawData(), 0u);
    EXPECT_EQ(text.PointerToRawData(), b.rawData[0]);
    EXPECT_EQ(text.NumberOfRelocations(), 0u);
    EXPECT_EQ(sectionHeader(out, 1).PointerToRawData(), b.rawData[0]);
    EXPECT_EQ(slice(out, b.rawData[0], 0x80), slice(in, b.rawData[1], 0x80));
    EXPECT_EQ(slice(out, sectionHeader(out, 2).data() - out.data(), 40),
              slice(in, sectionHeader(in, 2).data() - in.data(), 40));
}

TEST(Writer, EachCodeSectionLosesOnlyItsOwnBytes) {
    Object o = typicalObject();
    Section second = code(0x40, {{0x08, 2}, {0x30, 3}});
    second.name = ".text2";
    o.sections.insert(o.sections.begin() + 1, second);
    for (Reloc& r : o.sections[2].relocations)
        r.symbol = 9;
    std::vector<uint8_t> in = build(o).bytes;
    RunState state = loadState(in);
    setCut(state, 0, 0x1C0, {3, 4});
    setCut(state, 1, 0x20, {1});
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(sectionHeader(out, 0).SizeOfRawData(), 0x1C0u);
    EXPECT_EQ(sectionHeader(out, 1).SizeOfRawData(), 0x20u);
    EXPECT_EQ(sectionHeader(out, 1).PointerToRawData(), 0x64u + 40 + 0x1C0);
    EXPECT_EQ(sectionHeader(out, 2).PointerToRawData(), 0x64u + 40 + 0x1E0);
    EXPECT_EQ(sectionHeader(out, 1).NumberOfRelocations(), 1u);
    EXPECT_EQ(slice(out, sectionHeader(out, 1).PointerToRawData(), 0x20),
              slice(in, sectionHeader(in, 1).PointerToRawData(), 0x20));
    EXPECT_EQ(slice(out, sectionHeader(out, 2).PointerToRelocations(), 20),
              slice(in, sectionHeader(in, 2).PointerToRelocations(), 20));
    EXPECT_EQ(out.size(), in.size() - 0x40 - 0x20 - 30);
}

// The typical object with the data section's raw data moved past the string
// table, and the code section's header second.
std::vector<uint8_t> dataAfterTheTables() {
    Object o = typicalObject();
    std::swap(o.sections[0], o.sections[1]);
    for (Symbol& s : o.symbols)
        if (s.section > 0)
            s.section = static_cast<int16_t>(3 - s.section);
    Built b = build(o);
    std::vector<uint8_t> in = b.bytes;
    const uint32_t dataAt = b.rawData[0];
    std::vector<uint8_t> raw = slice(in, dataAt, 0x80);
    std::fill(in.begin() + dataAt, in.begin() + dataAt + 0x80, 0);
    store32(sectionHeader(in, 0).data() + 20, static_cast<uint32_t>(in.size()));
    in.insert(in.end(), raw.begin(), raw.end());
    return in;
}

TEST(Writer, AreasInAnotherOrderMoveByWhatLiesBeforeThem) {
    std::vector<uint8_t> in = dataAfterTheTables();
    const std::vector<uint8_t> raw = slice(in, sectionHeader(in, 0).PointerToRawData(), 0x80);
    RunState state = loadState(in);
    setCut(state, 1, 0x1C0, {3, 4});
    std::vector<uint8_t> out = written(state);
    // Code raw data keeps its place; everything after it loses 0x40, and
    // everything after the code relocations 20 bytes more.
    EXPECT_EQ(sectionHeader(out, 1).PointerToRawData(), sectionHeader(in, 1).PointerToRawData());
    EXPECT_EQ(sectionHeader(out, 1).PointerToRelocations(),
              sectionHeader(in, 1).PointerToRelocations() - 0x40);
    EXPECT_EQ(fileHeader(out).PointerToSymbolTable(), fileHeader(in).PointerToSymbolTable() - 0x54);
    EXPECT_EQ(sectionHeader(out, 0).PointerToRawData(),
              sectionHeader(in, 0).PointerToRawData() - 0x54);
    EXPECT_EQ(slice(out, sectionHeader(out, 0).PointerToRawData(), 0x80), raw);
    EXPECT_EQ(out.size(), in.size() - 0x54);
}

// The raw data before the tables is copied from the input file before the
// plan is made: it must go where the layout puts it, whatever the cut takes
// from the areas before it, and the raw data after the tables waits for the
// layout.
TEST(Writer, RawDataBeforeTheTablesIsPlacedWhereTheLayoutPutsIt) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t cutSection, cutStart;
        std::vector<uint32_t> dropped;
        size_t before, all; // pieces placed before the plan, and by the layout
    };
    const Case cases[] = {
        {"code cut", build(typicalObject()).bytes, 0, 0x1C0, {3, 4}, 2, 2},
        {"code cut whole", build(typicalObject()).bytes, 0, 0, {0, 1, 2, 3, 4}, 1, 1},
        {"data after the tables", dataAfterTheTables(), 1, 0x1C0, {3, 4}, 1, 2},
    };
    for (const Case& c : cases) {
        RunState state = loadState(c.input);
        setCut(state, c.cutSection, c.cutStart, c.dropped);
        state.image.rawDataInFile = true;
        const std::vector<PlacedRawData> early = rawDataBeforeTables(state);
        std::vector<PlacedRawData> placed;
        gatherOutput(state, test::plannedOutput(state), [&](const Piece& piece, uint32_t at) {
            placed.push_back({piece, at});
        });
        ASSERT_EQ(early.size(), c.before) << c.what;
        ASSERT_EQ(placed.size(), c.all) << c.what;
        for (size_t k = 0; k < early.size(); ++k) {
            EXPECT_EQ(early[k].piece.source, Piece::Source::File) << c.what;
            EXPECT_EQ(early[k].piece.offset, placed[k].piece.offset) << c.what;
            EXPECT_EQ(early[k].piece.size, placed[k].piece.size) << c.what;
            EXPECT_EQ(early[k].at, placed[k].at) << c.what;
        }
    }
}

TEST(Writer, TablesWithoutRecordsMoveWithWhatLiesBeforeThem) {
    Object o = typicalObject();
    o.sections[1].linenumbers = {{8, 0}, {0x10, 3}};
    Built b = build(o);
    std::vector<uint8_t> in = b.bytes;
    // A data relocation pointer with no records, right after the data raw data.
    store16(sectionHeader(in, 1).data() + 32, 0);
    store32(sectionHeader(in, 1).data() + 24, b.rawData[1] + 0x80);
    RunState state = loadState(in);
    setCut(state, 0, 0x1C0, {3, 4});
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(sectionHeader(out, 1).PointerToRelocations(), b.rawData[1] + 0x80 - 0x40);
    const uint32_t lines = sectionHeader(in, 1).PointerToLinenumbers();
    EXPECT_EQ(sectionHeader(out, 1).PointerToLinenumbers(), lines - 0x54);
    EXPECT_EQ(sectionHeader(out, 1).NumberOfLinenumbers(), 2u);
    EXPECT_EQ(slice(out, lines - 0x54, 12), slice(in, lines, 12));
}

TEST(Writer, RawDataOfNoBytesKeepsItsPointer) {
    Object o = typicalObject();
    o.sections.push_back(Section{".empty", DataFlags, {}, 0, {}, {}});
    Built b = build(o);
    store32(sectionHeader(b.bytes, 2).data() + 20, b.symbolTable); // past every cut byte
    RunState state = loadState(b.bytes);
    setCut(state, 0, 0x1C0, {3, 4});
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(sectionHeader(out, 2).PointerToRawData(), b.symbolTable);
    EXPECT_EQ(sectionHeader(out, 2).SizeOfRawData(), 0u);
}

TEST(Writer, GapsAreZeroAndNothingAfterTheStringTableIsCarried) {
    Built b = build(typicalObject());
    std::vector<uint8_t> in = b.bytes;
    in.insert(in.end(), {1, 2, 3, 4, 5});
    // An 8-byte gap of 0xEE between the code relocations and the data ones.
    std::vector<uint8_t> gapped(in.begin(), in.begin() + 0x316);
    gapped.insert(gapped.end(), 8, 0xEE);
    gapped.insert(gapped.end(), in.begin() + 0x316, in.end());
    store32(sectionHeader(gapped, 1).data() + 24, 0x316 + 8);
    store32(gapped.data() + 8, 0x32A + 8);
    RunState state = loadState(gapped);
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(slice(out, 0x316, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(out.size(), gapped.size() - 5);
}

TEST(Writer, DroppedRecordsRenumberEveryLaterReference) {
    Object o = typicalObject();
    o.symbols = {Symbol{"_a", 0, 1},
                 Symbol{"MMMMMMMM", 0, 1, ClassStatic, 0, {AuxRecord{}}},
                 Symbol{"_b", 4, 1},
                 weakExternal("_weak_one", 6),
                 Symbol{"_target", 8, 1},
                 Symbol{"MMMMMMMM", 0, 1},
                 Symbol{"_long_last_name", 12, 1}};
    o.sections[0].relocations = {{0x0C, 0}, {0x10, 3}, {0x14, 8}};
    o.sections[1].relocations = {{0x00, 6, RelocDir32}};
    o.sections[0].linenumbers = {{8, 0}, {0x10, 5}};
    std::vector<uint8_t> in = build(o).bytes;
    RunState state = loadState(in);
    std::vector<uint8_t> out = written(state);

    EXPECT_EQ(fileHeader(out).NumberOfSymbols(), 6u);
    const std::vector<std::string> names = {"_a", "_b",      "_weak_one",
                                            "",   "_target", "_long_last_name"};
    for (uint32_t i = 0; i < names.size(); ++i) {
        if (i != 3) { // the weak external's auxiliary record
            EXPECT_EQ(nameOf(out, i), names[i]) << i;
        }
    }
    EXPECT_EQ(relocationRecord(out, 0, 0).SymbolTableIndex(), 0u);
    EXPECT_EQ(relocationRecord(out, 0, 1).SymbolTableIndex(), 1u);
    EXPECT_EQ(relocationRecord(out, 0, 2).SymbolTableIndex(), 5u);
    EXPECT_EQ(relocationRecord(out, 1, 0).SymbolTableIndex(), 4u);
    EXPECT_EQ(load32(symbolRecord(out, 3).data()), 4u); // the weak external's TagIndex
    const uint32_t lines = sectionHeader(out, 0).PointerToLinenumbers();
    EXPECT_EQ(load32(out.data() + lines), 5u);
    EXPECT_EQ(load32(out.data() + lines + 6), 0x10u); // an address, not an index
}

AuxRecord functionAux(uint32_t tagIndex, uint32_t lines, uint32_t nextFunction) {
    AuxRecord aux{};
    store32(aux.data(), tagIndex);
    store32(aux.data() + 4, 0x10); // TotalSize
    store32(aux.data() + 8, lines);
    store32(aux.data() + 12, nextFunction);
    return aux;
}

TEST(Writer, FunctionDefinitionsFollowTheirLineNumbersAndRenumberedRecords) {
    Object o = typicalObject();
    o.sections[0].linenumbers = {{1, 0}, {0x10, 3}};
    // 0 "MMMMMMMM" (left out); 1-2 "_func" with its auxiliary record: TagIndex
    // the .bf record, PointerToLinenumber its line numbers, no next function;
    // 3-4 ".bf", whose next function is the "MMMMMMMM" at 5, which so stays.
    auto symbols = [](uint32_t lines) {
        AuxRecord bf{};
        store16(bf.data() + 4, 1);
        store32(bf.data() + 12, 5);
        return std::vector<Symbol>{
            Symbol{"MMMMMMMM", 0, 0},
            Symbol{"_func", 0x0C, 1, ClassExternal, SymTypeFunction, {functionAux(3, lines, 0)}},
            Symbol{".bf", 0x0C, 1, SymClassFunction, 0, {bf}}, Symbol{"MMMMMMMM", 0, 1}};
    };
    o.symbols = symbols(0);
    o.sections[0].relocations = {{0x0C, 1}, {0x1F0, 1}};
    o.sections[1].relocations = {};
    std::vector<uint8_t> first = build(o).bytes;
    const uint32_t lines = sectionHeader(first, 0).PointerToLinenumbers();
    o.symbols = symbols(lines);
    RunState state = loadState(build(o).bytes);
    setCut(state, 0, 0x1C0, {1});
    std::vector<uint8_t> out = written(state);

    ASSERT_EQ(fileHeader(out).NumberOfSymbols(), 5u);
    EXPECT_EQ(nameOf(out, 0), "_func");
    EXPECT_EQ(nameOf(out, 2), ".bf");
    EXPECT_EQ(nameOf(out, 4), "MMMMMMMM");
    CoffAuxFunctionDefinition function(symbolRecord(out, 1).data());
    EXPECT_EQ(function.TagIndex(), 2u);
    EXPECT_EQ(function.PointerToLinenumber(), sectionHeader(out, 0).PointerToLinenumbers());
    EXPECT_EQ(function.PointerToLinenumber(), lines - 0x40 - 10);
    EXPECT_EQ(function.PointerToNextFunction(), 0u);
    EXPECT_EQ(CoffAuxBeginFunction(symbolRecord(out, 3).data()).PointerToNextFunction(), 4u);
    EXPECT_EQ(load32(out.data() + function.PointerToLinenumber()), 0u); // "_func", renumbered
}

// A function's auxiliary fields take index 0 for none, so a reference to a
// kept record must not become 0; and a "MMMMMMMM" record that stays keeps
// what its own auxiliary record names. Written again, nothing changes.
TEST(Writer, AuxiliaryReferencesKeepWhatTheyName) {
    Object o;
    o.sections = {code(0x20, {{0x04, 4}})};
    // 0 "MMMMMMMM"; 1 "MMMMMMMM", the .bf record of 2-3 "_func"; 4-5 a
    // "MMMMMMMM" function that a relocation uses, whose next function is the
    // "MMMMMMMM" at 6; 7 one that nothing names.
    o.symbols = {
        Symbol{"MMMMMMMM", 0, 1},
        Symbol{"MMMMMMMM", 0x0C, 1, SymClassFunction},
        Symbol{"_func", 0x0C, 1, ClassExternal, SymTypeFunction, {functionAux(1, 0, 0)}},
        Symbol{"MMMMMMMM", 0x10, 1, ClassExternal, SymTypeFunction, {functionAux(0, 0, 6)}},
        Symbol{"MMMMMMMM", 0x18, 1},
        Symbol{"MMMMMMMM", 0x1C, 1}};
    RunState state = loadState(build(o).bytes);
    std::vector<uint8_t> out = written(state);
    ASSERT_EQ(fileHeader(out).NumberOfSymbols(), 7u);
    EXPECT_EQ(CoffAuxFunctionDefinition(symbolRecord(out, 3).data()).TagIndex(), 1u);
    EXPECT_EQ(CoffAuxFunctionDefinition(symbolRecord(out, 5).data()).PointerToNextFunction(), 6u);
    EXPECT_EQ(symbolRecord(out, 6).Value(), 0x18u);
    EXPECT_EQ(relocationRecord(out, 0, 0).SymbolTableIndex(), 4u);
    RunState again = loadState(out);
    EXPECT_EQ(written(again), out);
}

TEST(Writer, DroppedNameMatchesOnlyAllEightBytes) {
    Object o = typicalObject();
    o.symbols = {Symbol{"AMMMMMMM", 0, 1}, Symbol{"MMMMMMM", 0, 1},
                 Symbol{"MMMMMMMM", 0, 1, ClassExternal, 0, {}, true}, Symbol{"MMMMMMMM", 0, 1},
                 Symbol{"MMMMMMMM", 0, 1}};
    o.sections[0].relocations = {{0x0C, 4}};
    o.sections[1].relocations = {};
    std::vector<uint8_t> in = build(o).bytes;
    RunState state = loadState(in);
    std::vector<uint8_t> out = written(state);
    // Only the unreferenced inline "MMMMMMMM" at index 3 goes; the one a
    // relocation names stays, and so do the long name and the near misses.
    EXPECT_EQ(fileHeader(out).NumberOfSymbols(), 4u);
    EXPECT_EQ(nameOf(out, 0), "AMMMMMMM");
    EXPECT_EQ(nameOf(out, 1), "MMMMMMM");
    EXPECT_EQ(nameOf(out, 2), "MMMMMMMM");
    EXPECT_TRUE(symbolRecord(out, 2).hasLongName());
    EXPECT_EQ(nameOf(out, 3), "MMMMMMMM");
    EXPECT_EQ(relocationRecord(out, 0, 0).SymbolTableIndex(), 3u);
}

TEST(Writer, StringsStayWhileAKeptReferenceNamesThem) {
    Object o;
    o.sections = {data(8)};
    o.sections[0].name = ".data$long_section"; // "/nnn", after the symbol strings below
    o.symbols = {Symbol{"_shared_name", 0, 1}, // 0: string A
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4}, // 1: also A
                 Symbol{"_released", 0, 1},                        // 2: string B, zeroed
                 Symbol{"_tail_user", 0, 1},                       // 3: string C
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4 + 13 + 10 + 6}, // 4: inside C
                 Symbol{"_gone_with_record", 0, 1}}; // 5: string D, zeroed
    // Named by the inside reference only once record 3 is zeroed.
    o.extraStrings = {"", "unnamed_but_kept", ""};
    Built b = build(o);
    RunState state = loadState(b.bytes);
    removeSymbol(state, 0, Fate::Duplicate); // A is still named by record 1
    removeSymbol(state, 2, Fate::Duplicate); // B goes
    removeSymbol(state, 3, Fate::Duplicate); // C is still named from inside by record 4
    removeSymbol(state, 5, Fate::Duplicate); // D goes
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(nameOf(out, 1), "_shared_name");
    EXPECT_EQ(nameOf(out, 4), "user");
    const uint32_t table = fileHeader(out).PointerToSymbolTable() + 6 * 18;
    const std::string expected = std::string("_shared_name\0_tail_user\0.data$long_section\0", 43) +
                                 std::string("unnamed_but_kept\0", 17);
    EXPECT_EQ(load32(out.data() + table), 4 + expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + table + 4), expected.size()),
              expected);
    // The section name moved down past the two strings that left.
    const std::string sectionName(reinterpret_cast<const char*>(sectionHeader(out, 0).data()), 8);
    EXPECT_EQ(sectionName, std::string("/28\0\0\0\0\0", 8));
}

// Records name strings out of table order too: back to an earlier string,
// past a string that left, and into the middle of one.
TEST(Writer, NamesInAnyOrderMovePastTheStringsBeforeThem) {
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"_first_name", 0, 1},                           // at 4
                 Symbol{"_gone_name", 0, 1},                            // at 16, removed
                 Symbol{"_third_name", 0, 1},                           // at 27
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4},      // back to the first
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 27 + 7}, // inside the third
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4 + 1}}; // inside the first
    RunState state = loadState(build(o).bytes);
    removeSymbol(state, 1, Fate::Duplicate);
    std::vector<uint8_t> out = written(state);
    const std::vector<uint32_t> offsets = {4, 0, 16, 4, 16 + 7, 5};
    for (uint32_t i : {0u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(symbolRecord(out, i).Offset(), offsets[i]) << i;
    EXPECT_EQ(nameOf(out, 4), "name");
    EXPECT_EQ(nameOf(out, 5), "first_name");
}

TEST(Writer, EmptyStringsStayOnlyWhenNamedAndLongStringsStayWhole) {
    const std::string longName(100, 'L');
    Object o;
    o.sections = {data(8)};
    o.extraStrings = {"", "_after_empty", "", longName, ""}; // the only strings, from offset 4
    o.symbols = {Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4 + 1 + 13},     // the second ""
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4 + 1 + 13 + 1}, // the long one
                 Symbol{"", 0, 1, ClassExternal, 0, {}, false, 4 + 1}};         // "_after_empty"
    RunState state = loadState(build(o).bytes);
    std::vector<uint8_t> out = written(state);
    const uint32_t table = fileHeader(out).PointerToSymbolTable() + 3 * 18;
    const std::string expected = std::string("_after_empty\0\0", 14) + longName + '\0';
    EXPECT_EQ(load32(out.data() + table), 4 + expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + table + 4), expected.size()),
              expected);
    EXPECT_EQ(symbolRecord(out, 0).Offset(), 4u + 13);
    EXPECT_EQ(nameOf(out, 1), longName);
    EXPECT_EQ(nameOf(out, 2), "_after_empty");
}

// Removed records need no string. A table of one empty string is added only
// for a record that stays with a name field of eight zero bytes, which LLVM's
// readers take for a reference to offset 0 and reject in an empty table.
struct StringTableCase {
    const char* name;
    bool keepsLongName;               // a record that stays has a long name
    bool ownZeroName;                 // the input has a record whose name field is all zero
    bool noStringTable;               // the input ends with its symbol table
    std::optional<std::string> table; // the output's table after its size field; none: no table
};

void PrintTo(const StringTableCase& c, std::ostream* os) {
    *os << c.name;
}

class StringTables : public testing::TestWithParam<StringTableCase> {};

TEST_P(StringTables, HoldOnlyWhatRecordsThatStayNeed) {
    const StringTableCase& c = GetParam();
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{c.keepsLongName ? "_kept_long_name" : "_kept", 0, 1},
                 Symbol{c.noStringTable ? "_gone" : "_removed_long_name", 0, 1}};
    if (c.ownZeroName)
        o.symbols.push_back(Symbol{"", 4, 1, ClassStatic});
    o.noStringTable = c.noStringTable;
    RunState state = loadState(build(o).bytes);
    removeSymbol(state, 1, Fate::Duplicate);
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(nameOf(out, 1), "");
    const uint32_t table =
        fileHeader(out).PointerToSymbolTable() + 18 * static_cast<uint32_t>(o.symbols.size());
    if (!c.table) {
        EXPECT_EQ(out.size(), table);
        return;
    }
    ASSERT_EQ(out.size(), table + 4 + c.table->size());
    EXPECT_EQ(load32(out.data() + table), 4 + c.table->size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + table + 4), c.table->size()),
              *c.table);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, StringTables,
    testing::Values(
        StringTableCase{"WithStrings", true, false, false, std::string("_kept_long_name\0", 16)},
        StringTableCase{"WithoutStrings", false, false, false, std::string()},
        StringTableCase{"InputWithoutTable", false, false, true, std::nullopt},
        StringTableCase{"OwnZeroNameWithoutStrings", false, true, false, std::string(1, '\0')},
        StringTableCase{"OwnZeroNameWithStrings", true, true, false,
                        std::string("_kept_long_name\0", 16)},
        StringTableCase{"OwnZeroNameWithoutTable", false, true, true, std::string(1, '\0')}),
    [](const testing::TestParamInfo<StringTableCase>& info) {
        return std::string(info.param.name);
    });

TEST(Writer, BaseSixtyFourSectionNamesAreLeftAlone) {
    Object o = typicalObject();
    Built b = build(o);
    std::memcpy(sectionHeader(b.bytes, 1).data(), "//AAAAAE", 8);
    RunState state = loadState(b.bytes);
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sectionHeader(out, 1).data()), 8),
              "//AAAAAE");
}

TEST(Writer, SmallSizeFieldAndMissingTables) {
    Object o;
    o.sections = {data(8)};
    o.symbols = {Symbol{"_a", 0, 1}};
    Built b = build(o);
    store32(b.bytes.data() + b.stringTable, 0);
    RunState state = loadState(b.bytes);
    std::vector<uint8_t> out = written(state);
    EXPECT_EQ(slice(out, b.stringTable, 4), (std::vector<uint8_t>{4, 0, 0, 0}));

    o.noStringTable = true;
    const std::vector<uint8_t> noTable = build(o).bytes;
    RunState noTableState = loadState(noTable);
    EXPECT_EQ(written(noTableState), noTable);

    o.noSymbolTable = true;
    const std::vector<uint8_t> noSymbols = build(o).bytes;
    RunState noSymbolsState = loadState(noSymbols);
    EXPECT_EQ(written(noSymbolsState), noSymbols);
}

} // namespace
} // namespace obsnip::test
