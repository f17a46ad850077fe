// Fixtures and checks shared by the pruning, module cut and removed-record
// tests: the typical unit, the cut pass on it, and the records of an output.
#pragma once
#include "coff_builder.h"
#include "run_binary.h"

#include "job/job.h"
#include "prune/prune.h"
#include "write/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace obsnip::test {

// Removed by a pass (its fate), or in the removed form in the input.
inline bool isRemoved(const RunState& state, uint32_t index) {
    return state.removedSlot(index);
}

inline std::vector<bool> removed(const RunState& state) {
    std::vector<bool> z;
    for (uint32_t i = 0; i < state.image.symbolCount; ++i)
        z.push_back(isRemoved(state, i));
    return z;
}

inline std::vector<uint8_t> released(const RunState& state) {
    return {state.catalogue.released.begin(), state.catalogue.released.end()};
}

// Record indices of the typical unit (the section symbols have an auxiliary
// record each), and the entries of its symbol list.
constexpr uint32_t HandleFinallyIndex = 7;
constexpr size_t HandleFinallyEntry = 5, InitializationEntry = 6, FinalizationEntry = 7;

inline Object unit(uint32_t initialization, uint32_t finalization) {
    return typicalUnit(initialization, finalization);
}

struct CutResult {
    std::optional<std::string> error;
    SectionCut cut;
    RunState state;
};

inline CutResult cut(const Object& o) {
    CutResult r;
    r.state = loadState(build(o).bytes);
    pruneDuplicateSymbols(r.state);
    r.error = message(cutModuleCode(r.state));
    if (!r.state.cuts.empty())
        r.cut = r.state.cuts[0];
    return r;
}

inline bool isNamedRemoved(std::vector<uint8_t>& image, uint32_t index, const std::string& name) {
    CoffSymbol sym = symbolRecord(image, index);
    return nameOf(image, index) == name && sym.Value() == 0 && sym.SectionNumber() == -1 &&
           sym.Type() == 0 && sym.StorageClass() == ClassStatic && sym.NumberOfAuxSymbols() == 0;
}

inline bool isDebugRemoved(std::vector<uint8_t>& image, uint32_t index) {
    return symbolRecord(image, index).isRemoved() &&
           symbolRecord(image, index).SectionNumber() == -2;
}

// The output, and that a second run gives it again.
inline std::vector<uint8_t> settled(const Object& o) {
    Processed first = process(build(o).bytes);
    EXPECT_EQ(first.error, std::nullopt);
    Processed second = process(first.output);
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(second.output, first.output) << "a second run changes the output";
    return first.output;
}

inline AuxRecord comdatAux(uint32_t length, uint8_t selection, uint16_t number = 0) {
    AuxRecord aux{};
    store32(aux.data(), length);
    store16(aux.data() + 12, number);
    aux[14] = selection;
    return aux;
}

// Each function in a section of its own (-ffunction-sections): "_f" in
// section 1, "initialization" as the COMDAT symbol of section 2, and a
// .debug$S section 3 associated with section 2.
inline Object functionSections() {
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

} // namespace obsnip::test
