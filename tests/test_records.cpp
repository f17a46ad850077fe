/*
 * Checks the symbol and section header accessors on plain byte arrays: setters must change the
 * caller's bytes in place, and getters must read the same bytes back.
 */
#include "coff/records.h"

#include <gtest/gtest.h>

#include <array>

namespace obsnip {
namespace {

TEST(Records, FieldsAreLittleEndianAtTheirOffsets) {
    std::array<uint8_t, 18> bytes{};
    CoffSymbol sym(bytes.data());
    sym.setValue(0x11223344);
    // As 16 bits, -2 is 0xFFFE, stored as FE FF; reading it back must keep the sign instead of
    // giving 65534.
    sym.setSectionNumber(-2);
    sym.setNumberOfAuxSymbols(1);
    EXPECT_EQ(bytes[8], 0x44);
    EXPECT_EQ(bytes[11], 0x11);
    EXPECT_EQ(bytes[12], 0xFE);
    EXPECT_EQ(bytes[13], 0xFF);
    EXPECT_EQ(bytes[17], 1);
    EXPECT_EQ(sym.SectionNumber(), -2);
    EXPECT_EQ(sym.Value(), 0x11223344u);
}

TEST(Records, ShortNameStopsAtNulOrAfterEightBytes) {
    std::array<uint8_t, 18> bytes{'.', 't', 'e', 'x', 't', 0, 'z', 'z'};
    EXPECT_EQ(CoffSymbol(bytes.data()).ShortName(), ".text");
    std::memcpy(bytes.data(), "ABCDEFGH", 8);
    // A nonzero ninth byte, already part of the value field, exposes a name read that runs past
    // eight bytes.
    bytes[8] = 'I';
    EXPECT_EQ(CoffSymbol(bytes.data()).ShortName(), "ABCDEFGH");
}

struct CodeCase {
    uint32_t characteristics;
    bool code;
};

class IsCodeSection : public testing::TestWithParam<CodeCase> {};

TEST_P(IsCodeSection, OnlyTheLowByteDecides) {
    std::array<uint8_t, 40> bytes{};
    CoffSectionHeader header(bytes.data());
    header.setCharacteristics(GetParam().characteristics);
    EXPECT_EQ(isCodeSection(header), GetParam().code);
}

// 0x60 and 0x28 contain the bit 0x20 yet are refused, so the low byte must equal 0x20 exactly.
INSTANTIATE_TEST_SUITE_P(Characteristics, IsCodeSection,
                         testing::Values(CodeCase{0x20, true}, CodeCase{0x60500020, true},
                                         CodeCase{0xFFFFFF20, true}, CodeCase{0x60, false},
                                         CodeCase{0x60500060, false}, CodeCase{0x28, false},
                                         CodeCase{0x40, false}, CodeCase{0x2000, false}));

} // namespace
} // namespace obsnip
