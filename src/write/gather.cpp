// Laying the output out as pieces: each area of the input in file order, at
// its output position, with zeros for the gaps between areas.
#include "write/write.h"

#include "write/areas.h"

#include "parallel/parallel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace obsnip {

namespace {

// One record rewritten (its string offset looked up, its auxiliary record):
// about 15 ns.
constexpr ItemCost RecordCost{15};

class Builder {
  public:
    explicit Builder(OutputPieces& out) : out_(out) {}

    void add(Piece::Source source, uint32_t offset, uint32_t size) {
        if (size == 0)
            return;
        if (!out_.pieces.empty()) {
            Piece& last = out_.pieces.back();
            if (last.source == source &&
                (source == Piece::Source::Zeros || last.offset + last.size == offset)) {
                last.size += size;
                out_.size += size;
                return;
            }
        }
        out_.pieces.push_back({source, offset, size});
        out_.size += size;
    }
    void image(uint32_t offset, uint32_t size) { add(Piece::Source::Image, offset, size); }
    void zeros(uint32_t size) { add(Piece::Source::Zeros, 0, size); }
    // Room for `size` new bytes, added as the next piece.
    uint8_t* owned(uint32_t size) {
        const auto at = static_cast<uint32_t>(out_.owned.size());
        out_.owned.resize(at + size);
        add(Piece::Source::Owned, at, size);
        return out_.owned.data() + at;
    }
    uint32_t size() const { return out_.size; }

  private:
    OutputPieces& out_;
};

// A symbol index as the output has it: a duplicate's resolved to the record
// that keeps its name, then moved past the dropped symbol records.
void retarget(const RunState& state, const OutputPlan& plan, uint8_t* field) {
    store32(field, plan.newIndex(state.fates.resolve(load32(field))));
}

// The relocations a section keeps, retargeted. In place when the dropped
// ones are the table's last records (a table ordered by address, as
// assemblers write it), else compacted into new bytes.
void gatherRelocations(RunState& state, const OutputPlan& plan, uint32_t s, Builder& out) {
    const CoffSectionHeader header = state.image.section(s);
    const SectionCut& cut = state.cuts[s];
    const uint32_t count = header.NumberOfRelocations();
    const uint32_t kept = count - cut.removedRelocations;
    const bool renumbering = !plan.droppedSymbols.empty() || state.fates.anyRedirect();
    bool suffix = true;
    for (uint32_t j = 0; j < kept && suffix; ++j)
        suffix = !cut.drops(j);
    if (suffix) {
        if (renumbering)
            for (uint32_t j = 0; j < kept; ++j)
                retarget(state, plan, state.image.relocation(header, j).data() + 4);
        out.image(header.PointerToRelocations(), kept * CoffRelocation::Size);
        return;
    }
    uint8_t* to = out.owned(kept * CoffRelocation::Size);
    for (uint32_t j = 0; j < count; ++j) {
        if (cut.drops(j))
            continue;
        std::memcpy(to, state.image.relocation(header, j).data(), CoffRelocation::Size);
        if (renumbering)
            retarget(state, plan, to + 4);
        to += CoffRelocation::Size;
    }
}

void gatherLinenumbers(RunState& state, const OutputPlan& plan, uint32_t s, Builder& out) {
    const CoffSectionHeader header = state.image.section(s);
    if (!plan.droppedSymbols.empty() || state.fates.anyRedirect())
        for (uint32_t j = 0; j < header.NumberOfLinenumbers(); ++j) {
            CoffLinenumber line = state.image.linenumber(header, j);
            if (line.Linenumber() == 0)
                retarget(state, plan, line.data());
        }
    out.image(header.PointerToLinenumbers(), header.NumberOfLinenumbers() * CoffLinenumber::Size);
}

// The first auxiliary record of a kept record: its symbol indices follow the
// records left out (a weak external's fallback names a duplicate's keeper),
// and a function definition's line-number position moves with its table.
void rewriteAuxiliary(const RunState& state, const OutputPlan& plan, const CoffSymbol& primary,
                      uint8_t* aux) {
    const AuxIndexFields fields = auxIndexFields(primary);
    const bool weak = primary.StorageClass() == SymClassWeakExternal;
    if (!plan.droppedSymbols.empty() || (weak && state.fates.anyRedirect()))
        for (uint8_t k = 0; k < fields.count; ++k) {
            uint8_t* field = aux + fields.offset[k];
            if (load32(field) == 0 && fields.zeroIsNone)
                continue;
            if (weak)
                retarget(state, plan, field);
            else
                store32(field, plan.newIndex(load32(field)));
        }
    if (primary.isFunctionDefinition()) {
        CoffAuxFunctionDefinition function(aux);
        if (const uint32_t lines = function.PointerToLinenumber(); lines != 0)
            function.setPointerToLinenumber(plan.moved(state, lines));
    }
}

// A section definition's auxiliary record as the cut left it.
void editDefinition(RunState& state, const DefinitionEdit& edit) {
    CoffAuxSectionDefinition aux(state.image.symbol(edit.record + 1).data());
    if (edit.cut) {
        aux.setLength(edit.length);
        aux.setNumberOfRelocations(edit.relocations);
        if (edit.newCheckSum)
            aux.setCheckSum(edit.checkSum);
    }
    if (edit.dissolved) {
        aux.setSelection(0);
        aux.setNumber(0);
    }
}

// The symbol records, edited in place on all cores (the removed form in a
// slot that is not kept; a kept record's long-name offset and first
// auxiliary record), then the $cutN records and the section definitions the
// cut changed, and written as the runs between the records left out.
void gatherSymbols(RunState& state, const OutputPlan& plan, Builder& out) {
    const std::vector<uint32_t>& dropped = plan.droppedSymbols;
    const Fate* const fates = state.fates.table();
    forChunks(workersFor(state.threads, state.image.symbolCount, RecordCost),
              state.image.symbolCount, [&](unsigned, size_t from, size_t to) {
                  auto next = std::lower_bound(dropped.begin(), dropped.end(), from);
                  size_t hint = 0;
                  for (size_t at = from; at < to; ++at) {
                      const auto i = static_cast<uint32_t>(at);
                      if (next != dropped.end() && *next == i) {
                          ++next;
                          continue;
                      }
                      if (!FateTable::isKept(fates, i)) {
                          state.image.symbol(i).setRemoved();
                          continue;
                      }
                      if (state.image.isAuxiliary[i])
                          continue;
                      CoffSymbol sym = state.image.symbol(i);
                      if (sym.hasLongName())
                          sym.setOffset(plan.newOffset(state, sym.Offset(), hint));
                      if (sym.NumberOfAuxSymbols() > 0)
                          rewriteAuxiliary(state, plan, sym, state.image.symbol(i + 1).data());
                  }
              });
    // A definition that is itself gone (defined in the removed code) keeps
    // the removed form in its auxiliary slot: the edit is for a kept record.
    for (const DefinitionEdit& edit : state.definitionEdits)
        if (state.fates.kept(edit.record))
            editDefinition(state, edit);
    for (size_t k = 0; k < plan.namedRemoved.size(); ++k)
        state.image.symbol(plan.namedRemoved[k]).setRemovedNamed(plan.namedRemovedNames[k]);
    uint32_t from = 0;
    for (uint32_t slot : dropped) {
        out.image(state.image.symbolTable + from * CoffSymbol::Size,
                  (slot - from) * CoffSymbol::Size);
        from = slot + 1;
    }
    out.image(state.image.symbolTable + from * CoffSymbol::Size,
              (state.image.symbolCount - from) * CoffSymbol::Size);
}

// The rebuilt string table: a new size field, the runs of strings that stay
// (back to back in the input too), and the empty string an all-zero name
// field needs when no other string stays.
void gatherStrings(const RunState& state, const OutputPlan& plan, Builder& out) {
    if (!plan.writesStringTable)
        return;
    const uint32_t start = out.size();
    store32(out.owned(StringTableSizeField), plan.stringTableSize);
    // The runs of strings that stay: the table between the ranges that leave.
    const StringCatalogue& cat = state.catalogue;
    if (cat.count() > 0) {
        uint32_t from = cat.offset(0);
        for (const OutputPlan::LeftOutRange& range : plan.leftOutStrings) {
            out.image(state.image.stringTableOffset + from, range.start - from);
            from = range.end;
        }
        out.image(state.image.stringTableOffset + from, cat.offset(cat.count()) - from);
    }
    out.zeros(plan.stringTableSize - (out.size() - start));
}

// Rewrites a "/nnn" section name for the string's output offset. The new
// offset is never larger than the old one, so it fits the same 7 digits.
void writeSectionNameOffset(uint8_t* name, uint32_t offset) {
    char text[16] = {'/'}; // "/" and at most ten digits, NUL-padded
    std::to_chars(text + 1, text + sizeof text, offset);
    std::memcpy(name, text, CoffSectionHeader::NameSize);
}

// The file header and the section headers, in place: they never move.
void editHeaders(RunState& state, const OutputPlan& plan) {
    size_t hint = 0;
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s) {
        CoffSectionHeader out = state.image.section(s);
        std::array<uint8_t, CoffSectionHeader::Size> original;
        std::memcpy(original.data(), out.data(), original.size());
        const CoffSectionHeader in(original.data());
        const SectionCut& cut = state.cuts[s];

        if (auto offset = sectionNameOffset(in))
            writeSectionNameOffset(out.data(), plan.newOffset(state, *offset, hint));
        if (s < state.comdatDissolved.size() && state.comdatDissolved[s])
            out.setCharacteristics(in.Characteristics() & ~ScnLnkComdat);
        if (in.PointerToRawData() != 0 && in.SizeOfRawData() != 0)
            out.setPointerToRawData(plan.movedArea(state, in.PointerToRawData()));
        out.setSizeOfRawData(in.SizeOfRawData() - cut.cutSize);
        if (in.PointerToRelocations() != 0) {
            out.setPointerToRelocations(plan.movedArea(state, in.PointerToRelocations()));
            out.setNumberOfRelocations(
                static_cast<uint16_t>(in.NumberOfRelocations() - cut.removedRelocations));
        }
        if (in.PointerToLinenumbers() != 0)
            out.setPointerToLinenumbers(plan.moved(state, in.PointerToLinenumbers()));
    }
    CoffFileHeader header = state.image.fileHeader();
    if (header.PointerToSymbolTable() != 0) {
        header.setPointerToSymbolTable(plan.moved(state, header.PointerToSymbolTable()));
        header.setNumberOfSymbols(plan.writtenSymbols);
    }
}

} // namespace

std::vector<PlacedRawData> rawDataBeforeTables(const RunState& state) {
    std::vector<PlacedRawData> placed;
    if (!state.image.rawDataInFile)
        return placed;
    // Before the tables an area loses only what the cut takes from it.
    uint32_t removed = 0;
    for (const Area& area : state.image.areas) {
        if (area.kind == AreaKind::SymbolTable || area.kind == AreaKind::StringTable)
            break;
        const uint32_t kept = keptBytes(state, area);
        if (area.kind == AreaKind::RawData && kept > 0)
            placed.push_back({{Piece::Source::File, area.start, kept}, area.start - removed});
        removed += area.size - kept;
    }
    return placed;
}

Error gatherOutput(RunState& state, OutputPieces& output) {
    OutputPlan plan;
    if (Error e = planOutput(state, plan))
        return e;
    output = gatherOutput(state, plan);
    return {};
}

OutputPieces gatherOutput(RunState& state, const OutputPlan& plan, const RawDataPlaced& placed) {
    OutputPieces output;
    // A piece or two an area, and the string table's size field: one
    // allocation for most objects.
    output.pieces.reserve(2 * state.image.areas.size() + 4);
    Builder out(output);
    for (size_t k = 0; k < state.image.areas.size(); ++k) {
        const Area& area = state.image.areas[k];
        if (areaLeftEmpty(state, area))
            continue; // nor the gap before it: the next area's takes it in
        const auto start =
            static_cast<uint32_t>(area.start - (k == 0 ? 0 : plan.removedThrough[k - 1]));
        if (start < out.size())
            throw std::logic_error("output areas out of order");
        out.zeros(start - out.size()); // the gap before the area
        switch (area.kind) {
        case AreaKind::Headers:
            out.image(0, area.size);
            break;
        case AreaKind::RawData: {
            const uint32_t kept = keptBytes(state, area);
            const Piece piece{!state.image.rawDataInFile ? Piece::Source::Image
                                                         : Piece::Source::File,
                              area.start, kept};
            if (placed && piece.source == Piece::Source::File && kept > 0)
                placed(piece, out.size());
            out.add(piece.source, piece.offset, piece.size);
            break;
        }
        case AreaKind::Relocations:
            gatherRelocations(state, plan, area.section, out);
            break;
        case AreaKind::Linenumbers:
            gatherLinenumbers(state, plan, area.section, out);
            break;
        case AreaKind::SymbolTable:
            gatherSymbols(state, plan, out);
            if (!state.catalogue.present())
                gatherStrings(state, plan, out); // a table the input lacked
            break;
        case AreaKind::StringTable:
            gatherStrings(state, plan, out);
            break;
        }
    }
    if (plan.outputSize < out.size())
        throw std::logic_error("output larger than planned");
    out.zeros(plan.outputSize - out.size()); // up to a symbol table of no records
    editHeaders(state, plan);
    return output;
}

} // namespace obsnip
