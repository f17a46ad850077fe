// Objects put together from the fuzzer's bytes with the fixture builder: a few
// sections with relocations and line numbers, and symbol records drawn from
// the names and classes that the passes treat specially (module symbols,
// "MMMMMMMM", HandleFinally, section symbols, weak externals, function
// definitions and their .bf records, empty and shared long names), in
// sections that may be COMDATs, associated with each other. Arbitrary
// bytes rarely make such an object valid; here nearly every input is one, so
// the checks reach what the passes decide. A few bytes may then be patched.
#include "checks.h"
#include "coff_builder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace {

using namespace obsnip;
using namespace obsnip::test;

constexpr std::array SectionNames = {".text", ".data", ".rdata", ".bss", ".text$long_section_name"};
constexpr std::array SymbolNames = {"initialization",
                                    "Finalization",
                                    "MMMMMMMM",
                                    "MMMMMMM",
                                    "_f",
                                    "_g",
                                    "",
                                    "_System_HandleFinallyThunk",
                                    ".text",
                                    ".data",
                                    ".rdata",
                                    ".bf",
                                    "a_long_name_in_the_table"};
constexpr std::array<uint8_t, 7> Classes = {
    ClassExternal, ClassStatic, SymClassWeakExternal, SymClassFunction, 103, 104, 0};

Section makeSection(FuzzedDataProvider& in) {
    Section s;
    s.name = in.PickValueInArray(SectionNames);
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        s.characteristics = TextFlags;
        break;
    case 1:
        s.characteristics = DataFlags;
        break;
    case 2:
        s.characteristics = BssFlags;
        break;
    default:
        s.characteristics = in.ConsumeIntegral<uint32_t>();
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0)
        s.characteristics |= ScnLnkComdat; // known to linkers by its COMDAT symbol
    const auto size = in.ConsumeIntegralInRange<uint32_t>(0, 0x60);
    if (s.characteristics == BssFlags)
        s.bssSize = size;
    else
        s.data.assign(size, in.ConsumeIntegral<uint8_t>());
    const auto relocations = in.ConsumeIntegralInRange(0, 6);
    for (int j = 0; j < relocations; ++j)
        s.relocations.push_back({in.ConsumeIntegralInRange<uint32_t>(0, size + 4),
                                 in.ConsumeIntegral<uint8_t>(),
                                 in.ConsumeBool() ? RelocRel32 : RelocDir32});
    const auto lines = in.ConsumeIntegralInRange(0, 3);
    for (int j = 0; j < lines; ++j) {
        const bool function = in.ConsumeBool();
        s.linenumbers.push_back({in.ConsumeIntegral<uint8_t>(),
                                 function ? uint16_t{0} : in.ConsumeIntegral<uint16_t>()});
    }
    return s;
}

AuxRecord makeAux(FuzzedDataProvider& in) {
    AuxRecord aux{};
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: // a section definition: length, relocations, line numbers, checksum
        store32(aux.data(), in.ConsumeIntegralInRange<uint32_t>(0, 0x60));
        store16(aux.data() + 4, in.ConsumeIntegralInRange<uint16_t>(0, 6));
        store32(aux.data() + 8, in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>());
        // COMDAT: the associated section and the selection (5: associative)
        store16(aux.data() + 12, in.ConsumeIntegralInRange<uint16_t>(0, 4));
        aux[14] = in.ConsumeIntegralInRange<uint8_t>(0, 6);
        break;
    case 1: // a weak external, or a function definition's TagIndex
        store32(aux.data(), in.ConsumeIntegral<uint8_t>());
        store32(aux.data() + 4, in.ConsumeIntegralInRange<uint32_t>(1, 3));
        break;
    case 2: // a function definition: TagIndex, size, line numbers, next function
        store32(aux.data(), in.ConsumeIntegral<uint8_t>());
        store32(aux.data() + 8, in.ConsumeIntegral<uint8_t>());
        store32(aux.data() + 12, in.ConsumeIntegral<uint8_t>());
        break;
    case 3: // a .bf record: line number and next function
        store16(aux.data() + 4, in.ConsumeIntegral<uint16_t>());
        store32(aux.data() + 12, in.ConsumeIntegral<uint8_t>());
        break;
    default:
        break; // all zero
    }
    return aux;
}

Symbol makeSymbol(FuzzedDataProvider& in, size_t sections) {
    Symbol s;
    s.name = in.PickValueInArray(SymbolNames);
    s.longName = !s.name.empty() && in.ConsumeBool();
    s.value = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 0x70);
    s.section =
        static_cast<int16_t>(in.ConsumeIntegralInRange<int>(-2, static_cast<int>(sections)));
    s.storageClass = in.PickValueInArray(Classes);
    s.type = in.ConsumeBool() ? SymTypeFunction : 0;
    const auto aux = in.ConsumeIntegralInRange(0, 3) / 2;
    for (int k = 0; k < aux; ++k)
        s.aux.push_back(makeAux(in));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Object o;
    o.optionalHeaderSize = in.ConsumeBool() ? 0 : 28;
    const auto sections = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < sections; ++i)
        o.sections.push_back(makeSection(in));
    const auto symbols = in.ConsumeIntegralInRange(0, 14);
    size_t records = 0;
    for (int k = 0; k < symbols; ++k) {
        o.symbols.push_back(makeSymbol(in, sections));
        records += 1 + o.symbols.back().aux.size();
    }
    // Relocations name records of the table (a bad index is the plain
    // fuzzer's business).
    for (Section& s : o.sections) {
        if (records == 0)
            s.relocations.clear();
        for (Reloc& r : s.relocations)
            r.symbol %= static_cast<uint32_t>(records);
    }
    const auto strings = in.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < strings; ++k)
        o.extraStrings.push_back(in.ConsumeBool() ? "" : "unnamed");
    o.noStringTable = in.ConsumeIntegralInRange(0, 7) == 0;

    Built built = build(o);
    std::vector<uint8_t>& bytes = built.bytes;
    // Long names that share a string, or name a byte inside one.
    for (size_t k = 0, at = built.symbolTable; k < o.symbols.size() && in.ConsumeBool(); ++k) {
        const uint32_t other =
            in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(records));
        const size_t from = built.symbolTable + size_t{other} * CoffSymbol::Size;
        if (other < records && load32(bytes.data() + at) == 0 && load32(bytes.data() + from) == 0 &&
            load32(bytes.data() + from + 4) != 0)
            store32(bytes.data() + at + 4,
                    load32(bytes.data() + from + 4) + in.ConsumeIntegralInRange<uint32_t>(0, 2));
        at += (1 + o.symbols[k].aux.size()) * CoffSymbol::Size;
    }
    // A few bytes anywhere.
    const auto patches = in.ConsumeIntegralInRange(0, 3);
    for (int k = 0; k < patches && !bytes.empty(); ++k)
        bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] =
            in.ConsumeIntegral<uint8_t>();

    // With OBSNIP_FUZZ_WRITE_OBJECT=PATH the object is written there before
    // it is checked, so that a finding can also be kept as an object file,
    // which the object replays and the unit tests read.
    static const char* const writeTo = std::getenv("OBSNIP_FUZZ_WRITE_OBJECT");
    if (writeTo)
        std::ofstream(writeTo, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    obsnip::fuzz::checkWholeJob(bytes.data(), bytes.size());
    return 0;
}
