// The output image: file header, optional header, sections, symbol table
// and the rebuilt string table.
#include "write/write.h"

#include <cstring>

namespace obsnip {

namespace {

// The first auxiliary record of a kept record: its symbol indices follow the
// records left out, and a function definition's line-number position moves
// with its table.
void rewriteAuxiliary(const RunState& state, const OutputPlan& plan, const CoffSymbol& primary,
                      uint8_t* aux) {
    const AuxIndexFields fields = auxIndexFields(primary);
    if (!plan.droppedSymbols.empty())
        for (uint8_t k = 0; k < fields.count; ++k) {
            uint8_t* field = aux + fields.offset[k];
            if (const uint32_t index = load32(field); index != 0 || !fields.zeroIsNone)
                store32(field, plan.newIndex(index));
        }
    if (primary.isFunctionDefinition()) {
        CoffAuxFunctionDefinition function(aux);
        if (const uint32_t lines = function.PointerToLinenumber(); lines != 0)
            function.setPointerToLinenumber(plan.moved(state, lines));
    }
}

} // namespace

void writeSymbols(RunState& state, const OutputPlan& plan, uint32_t& position) {
    uint8_t* const image = state.outputImage.data();
    auto dropped = plan.droppedSymbols.begin();
    uint32_t owner = UINT32_MAX; // the record whose first auxiliary record comes next
    state.writtenSymbols = 0;
    for (uint32_t i = 0; i < state.symbolCount; ++i) {
        if (dropped != plan.droppedSymbols.end() && *dropped == i) {
            ++dropped;
            continue;
        }
        uint8_t* out = image + position;
        std::memcpy(out, state.symbol(i).data(), CoffSymbol::Size);
        position += CoffSymbol::Size;
        ++state.writtenSymbols;
        if (state.isAuxiliary[i]) {
            if (owner + 1 == i)
                rewriteAuxiliary(state, plan, state.symbol(owner), out);
            continue;
        }
        CoffSymbol sym(out);
        if (sym.hasLongName())
            sym.setOffset(plan.newOffset(state, sym.Offset()));
        owner = i;
    }
}

void writeStringTable(RunState& state, const OutputPlan& plan, uint32_t& position) {
    const StringCatalogue& cat = state.catalogue;
    if (!plan.writesStringTable)
        return;
    uint8_t* const image = state.outputImage.data();
    store32(image + position, plan.stringTableSize);
    position += StringTableSizeField;
    const uint8_t* table = state.inputImage.data() + state.stringTableOffset;
    // Runs of strings that stay together are copied as one block.
    size_t e = 0;
    while (e < cat.entries.size()) {
        if (plan.newStringOffset[e] == OutputPlan::Released) {
            ++e;
            continue;
        }
        const size_t first = e;
        uint32_t bytes = 0;
        for (; e < cat.entries.size() && plan.newStringOffset[e] != OutputPlan::Released; ++e)
            bytes += cat.entries[e].length;
        std::memcpy(image + position, table + cat.entries[first].offset, bytes);
        position += bytes;
    }
}

void buildOutputImage(RunState& state) {
    const OutputPlan plan = planOutput(state);
    state.outputImage = ByteBuffer::zeroed(plan.outputSize);
    uint8_t* const image = state.outputImage.data();

    // File header, optional header (all of it: the tool interprets none of
    // it), and the section headers, rewritten below.
    std::memcpy(image, state.inputImage.data(), state.sectionTable);
    writeSections(state, plan);

    CoffFileHeader header(image);
    const uint32_t symbolTable = state.fileHeader().PointerToSymbolTable();
    if (symbolTable == 0)
        return; // no symbol table and so no string table
    uint32_t position = plan.moved(state, symbolTable);
    header.setPointerToSymbolTable(position);
    writeSymbols(state, plan, position);
    header.setNumberOfSymbols(state.writtenSymbols);
    writeStringTable(state, plan, position);
}

int writeOutput(RunState& state, const std::string& path) {
    buildOutputImage(state);
    const int error = replaceFile(path, state.outputImage.span());
    state.outputImage.reset();
    return error;
}

} // namespace obsnip
