// The module code cut: each code section loses everything from the lowest
// value of its own "initialization" and "Finalization" symbols to the end of
// its raw data, the relocations of that range, and the symbols that only
// those relocations needed.
#include "prune/prune.h"

#include "checksum/crc32.h"
#include "error/format.h"
#include "parallel/parallel.h"
#include "parallel/workspace.h"
#include "platform/failure.h"

#include <algorithm>
#include <optional>

namespace obsnip {

namespace {

// An undefined external: what the removed code called or read elsewhere.
// Common symbols (undefined with a Value, the size) define storage and stay.
bool isUndefinedExternal(const CoffSymbol& sym) {
    return sym.StorageClass() == SymClassExternal && sym.SectionNumber() == SymUndefined &&
           sym.Value() == 0 && !hasDroppedName(sym);
}

// The record an index names: a kept record's auxiliary slot stands for the
// record it belongs to. Every slot of a removed record is a record of its own
// (a later run reads them so).
uint32_t primaryRecord(const RunState& state, uint32_t index) {
    if (!state.image.isAuxiliary[index])
        return index; // without reading the record: mostly a cache miss
    const uint32_t owner = state.image.owningRecord(index);
    return state.removedSlot(owner) ? index : owner;
}

bool isWeakExternal(const CoffSymbol& sym) {
    return sym.StorageClass() == SymClassWeakExternal && sym.NumberOfAuxSymbols() > 0;
}

// A symbol that a dropped relocation used goes when nothing that stays needs
// it: no kept relocation in any section uses it and no weak external that
// stays falls back to it. A weak external among the candidates stays only
// when something needs it, so its fallback counts only then. A weak external
// named "MMMMMMMM" counts: the writer keeps it when something names it.
// What names them is asked of the reference index, built here, once the cut
// has decided which relocations stay, with the candidates watched.
void settleReferencedSymbols(RunState& state, std::vector<uint32_t>& candidates) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    buildReferenceIndex(state, candidates);
    std::vector<bool> stillUsed(candidates.size(), false);
    auto candidate = [&](uint32_t record) -> std::optional<size_t> {
        auto it = std::lower_bound(candidates.begin(), candidates.end(), record);
        if (it == candidates.end() || *it != record)
            return std::nullopt;
        return static_cast<size_t>(it - candidates.begin());
    };
    auto fallback = [&](uint32_t weak) {
        return state.fates.resolve(
            CoffAuxWeakExternal(state.image.symbol(weak + 1).data()).TagIndex());
    };
    if (candidates.empty())
        return;
    // What the kept relocations and the weak externals that stay name
    // (a weak external among the candidates counts only once it stays).
    std::vector<uint32_t> named;
    for (const Reference& r : state.references.references)
        if (r.from == Reference::From::Relocation || !candidate(r.entry))
            named.push_back(r.slot);
    while (!named.empty()) {
        const uint32_t index = named.back();
        named.pop_back();
        if (index >= state.image.symbolCount)
            continue;
        const uint32_t record = primaryRecord(state, index);
        const std::optional<size_t> k = candidate(record);
        if (!k || stillUsed[*k])
            continue;
        stillUsed[*k] = true;
        if (state.fates.kept(record) && isWeakExternal(state.image.symbol(record)))
            named.push_back(fallback(record));
    }
    // One the cut took with the code already keeps that fate.
    for (size_t k = 0; k < candidates.size(); ++k)
        if (!stillUsed[k] && !state.removedSlot(candidates[k]))
            removeSymbol(state, candidates[k], Fate::Unneeded);
}

// A COMDAT section is known to linkers by its COMDAT symbol: the first record
// after the section's definition that has its section number. When that
// record leaves (module code, a helper only the module code used), lld-link
// and ld.lld no longer know the section, and reject every section associated
// with it. Such a section, and the sections associated with it, become
// ordinary sections: they are linked as they are, like the code before them.
struct ComdatLeaders {
    std::vector<uint32_t> definition; // per section: its definition record, or None
    std::vector<uint32_t> leader;     // per section: its COMDAT symbol, or None
    static constexpr uint32_t None = UINT32_MAX;
};

ComdatLeaders findComdatLeaders(const RunState& state) {
    ComdatLeaders found;
    bool any = false;
    for (uint32_t s = 0; s < state.image.numberOfSections && !any; ++s)
        any = (state.image.section(s).Characteristics() & ScnLnkComdat) != 0;
    if (!any)
        return found;
    found.definition.assign(state.image.numberOfSections, ComdatLeaders::None);
    found.leader.assign(state.image.numberOfSections, ComdatLeaders::None);
    std::vector<bool> pending(state.image.numberOfSections, false);
    const Fate* const fates = state.fates.table();
    for (uint32_t i = 0; i < state.image.symbolCount; ++i) {
        if (state.image.isAuxiliary[i] || !FateTable::isKept(fates, i))
            continue;
        const CoffSymbol sym = state.image.symbol(i);
        const int32_t number = sym.SectionNumber();
        if (number < 1 || number > state.image.numberOfSections)
            continue;
        const auto s = static_cast<uint32_t>(number - 1);
        if ((state.image.section(s).Characteristics() & ScnLnkComdat) == 0)
            continue;
        if (sym.StorageClass() == SymClassStatic && sym.NumberOfAuxSymbols() > 0) {
            // A section definition (a second one for the section is no leader).
            if (found.definition[s] == ComdatLeaders::None) {
                found.definition[s] = i;
                pending[s] =
                    CoffAuxSectionDefinition(state.image.symbol(i + 1).data()).Selection() !=
                    ComdatSelectAssociative;
            }
        } else if (pending[s]) {
            found.leader[s] = i;
            pending[s] = false;
        }
    }
    return found;
}

void dissolveLeaderlessComdats(RunState& state, const ComdatLeaders& comdats) {
    std::vector<uint32_t> dissolve;
    for (uint32_t s = 0; s < comdats.leader.size(); ++s)
        if (comdats.leader[s] != ComdatLeaders::None && state.removedSlot(comdats.leader[s]))
            dissolve.push_back(s);
    if (dissolve.empty())
        return;
    // The sections associated with each section, to follow chains of them.
    std::vector<std::vector<uint32_t>> associated(state.image.numberOfSections);
    for (uint32_t t = 0; t < state.image.numberOfSections; ++t)
        if (const uint32_t definition = comdats.definition[t]; definition != ComdatLeaders::None) {
            const CoffAuxSectionDefinition aux(state.image.symbol(definition + 1).data());
            if (aux.Selection() == ComdatSelectAssociative && aux.Number() >= 1 &&
                aux.Number() <= state.image.numberOfSections)
                associated[aux.Number() - 1u].push_back(t);
        }
    while (!dissolve.empty()) {
        const uint32_t s = dissolve.back();
        dissolve.pop_back();
        if ((state.image.section(s).Characteristics() & ScnLnkComdat) == 0 ||
            state.comdatDissolved[s])
            continue; // done already, or never a COMDAT
        state.comdatDissolved[s] = true;
        if (comdats.definition[s] != ComdatLeaders::None)
            state.definitionEdits.push_back({.record = comdats.definition[s], .dissolved = true});
        dissolve.insert(dissolve.end(), associated[s].begin(), associated[s].end());
    }
}

std::string_view sectionName(const RunState& state, const CoffSectionHeader& header) {
    if (auto offset = sectionNameOffset(header)) {
        // Validation keeps "/nnn" inside the table, which ends with a NUL.
        const char* p = reinterpret_cast<const char*>(state.image.inputImage.data()) +
                        state.image.stringTableOffset + *offset;
        return {p, std::char_traits<char>::length(p)};
    }
    return header.Name();
}

// One byte of raw data summed: about 0.1 ns (0.3 ns where the processor
// lacks carry-less multiplication), and about 0.1 ns more to read it first
// from the system's cache of the file.
constexpr ItemCost ChecksumByteCost{0.2};

// Raw data left in the file is read in blocks of this many bytes per worker,
// into the workspace, so the section is never brought into the image.
constexpr size_t ChecksumBlock = 256 * 1024;

// On one thread, raw data left in a file held off writers is summed where
// the system's cache of the file holds it, mapped a window at a time over
// its place in the image, not copied out first (a large code section's sum
// took 16 MB of reads); a window is given back before the next is mapped,
// so the process's resident size grows by one window at most. Mapping on
// several threads at once would have them wait for each other's changes to
// the address space.
constexpr size_t MappedChecksumAtLeast = size_t{1} << 20;
constexpr size_t ChecksumWindow = size_t{1} << 20;

// The sum of input bytes [from, to), `crc` the sum before them, read into
// `block` (ChecksumBlock bytes) a block at a time; false where a read failed
// (told in `failure`).
bool sumRead(const RunState& state, uint64_t from, uint64_t to, uint8_t* block, uint32_t& crc,
             platform::SystemError& failure) {
    for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ChecksumBlock, to - at));
        if ((failure = state.image.readInput(block, n, at)))
            return false;
        crc = crc32Update(crc, block, n);
        at += n;
    }
    return true;
}

// The same on one thread, the whole pages inside [from, to) mapped a window
// at a time (mapFileInto), the rest read.
bool sumMapped(const RunState& state, uint64_t from, uint64_t to, uint8_t* block, uint32_t& crc,
               platform::SystemError& failure) {
    const uint64_t page = platform::pageSize();
    uint8_t* const image = state.image.inputImage.data();
    const uint64_t first = (from + page - 1) / page * page, last = to / page * page;
    uint64_t at = from;
    if (last > first) {
        if (!sumRead(state, from, first, block, crc, failure))
            return false;
        for (at = first; at < last;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(ChecksumWindow, last - at));
            if (!platform::mapFileInto(state.image.inputFile, at, image + at, n))
                break; // the rest is read
            platform::populateMappedPages(image + at, n);
            crc = crc32Update(crc, image + at, n);
            platform::unmapFileFrom(image + at, n);
            at += n;
        }
    }
    return sumRead(state, at, to, block, crc, failure);
}

// The checksum of the first `size` bytes of a section's raw data, as a
// section definition holds it (sectionSum). The sum of a concatenation
// follows from those of its parts (crc32Combine), so long sections are
// summed on all cores. Raw data left in the input file is read from there
// (CoffImage::readInput, or mapped: sumMapped), never brought into the
// image.
Error sectionChecksum(const RunState& state, uint32_t section, uint32_t size, uint32_t& sum) {
    const uint32_t start = state.image.section(section).PointerToRawData();
    const bool inImage = !state.image.rawDataInFile;
    const unsigned workers = workersFor(state.threads, size, ChecksumByteCost);
    if (!inImage && workers == 1 && state.image.rawDataMappable && size >= MappedChecksumAtLeast) {
        Scratch scratch(Scratch::room<uint8_t>(ChecksumBlock));
        uint32_t crc = SectionSumStart;
        platform::SystemError failure = 0;
        if (!sumMapped(state, start, uint64_t{start} + size,
                       scratch.take<uint8_t>(ChecksumBlock).data(), crc, failure))
            return platform::systemFailure(ErrorKind::ReadFailure, failure);
        sum = sectionSum(crc);
        return {};
    }
    std::optional<Scratch> scratch;
    std::span<uint8_t> blocks;
    if (!inImage) {
        scratch.emplace(Scratch::room<uint8_t>(ChecksumBlock * workers));
        blocks = scratch->take<uint8_t>(ChecksumBlock * workers);
    }
    const unsigned chunks = chunkCount(workers);
    std::vector<uint32_t> parts(chunks);
    std::vector<size_t> lengths(chunks);
    std::vector<platform::SystemError> failures(chunks, 0);
    forChunksOnThreads(workers, size, [&](unsigned thread, unsigned k, size_t from, size_t to) {
        uint32_t crc = SectionSumStart;
        if (inImage) {
            crc = crc32Update(crc, state.image.inputImage.data() + start + from, to - from);
        } else if (!sumRead(state, start + from, start + to, blocks.data() + thread * ChecksumBlock,
                            crc, failures[k])) {
            return;
        }
        parts[k] = sectionSum(crc);
        lengths[k] = to - from;
    });
    for (const platform::SystemError failure : failures)
        if (failure)
            return platform::systemFailure(ErrorKind::ReadFailure, failure);
    sum = parts[0];
    for (unsigned k = 1; k < chunks; ++k)
        sum = crc32Combine(sum, parts[k], lengths[k]);
    return {};
}

// Assemblers give each section a static symbol of the section's name with one
// auxiliary record that repeats the section's size, relocation count and
// checksum; linkers read those, so a cut section's record must follow the cut.
// The edits are listed for the writer, merged with the dissolved COMDATs'
// (state.definitionEdits, one a record, ascending).
Error updateSectionDefinitions(RunState& state) {
    std::vector<DefinitionEdit>& edits = state.definitionEdits;
    for (uint32_t i : state.sectionSymbols) {
        if (!state.fates.kept(i))
            continue;
        const CoffSymbol sym = state.image.symbol(i);
        const int32_t number = sym.SectionNumber();
        if (sym.StorageClass() != SymClassStatic || sym.NumberOfAuxSymbols() != 1 ||
            sym.Value() != 0 || number < 1 || number > state.image.numberOfSections)
            continue;
        const SectionCut& cut = state.cuts[static_cast<uint32_t>(number - 1)];
        CoffSectionHeader header = state.image.section(static_cast<uint32_t>(number - 1));
        if (!cut.cut || symbolName(state.catalogue, sym) != sectionName(state, header))
            continue;
        const CoffAuxSectionDefinition aux(state.image.symbol(i + 1).data());
        DefinitionEdit edit{.record = i, .cut = true};
        edit.length = header.SizeOfRawData() - cut.cutSize;
        edit.relocations =
            static_cast<uint16_t>(header.NumberOfRelocations() - cut.removedRelocations);
        if (aux.CheckSum() != 0 && header.PointerToRawData() != 0) {
            edit.newCheckSum = true;
            if (Error e = sectionChecksum(state, static_cast<uint32_t>(number - 1), edit.length,
                                          edit.checkSum))
                return e;
        }
        edits.push_back(edit);
    }
    std::sort(edits.begin(), edits.end(),
              [](const DefinitionEdit& a, const DefinitionEdit& b) { return a.record < b.record; });
    size_t kept = 0;
    for (size_t k = 0; k < edits.size(); ++k) {
        if (kept > 0 && edits[kept - 1].record == edits[k].record) {
            DefinitionEdit& into = edits[kept - 1];
            const bool dissolved = into.dissolved || edits[k].dissolved;
            if (edits[k].cut)
                into = edits[k];
            into.dissolved = dissolved;
        } else {
            edits[kept++] = edits[k];
        }
    }
    edits.resize(kept);
    return {};
}

// One record's section number and Value looked at: about 2 ns.
constexpr ItemCost DefinitionCost{2};

// What a cut section defines past its cut start lay in the removed code, so
// it goes with it, as a module symbol does: a record left there would be
// defined past the section's new end, and other objects would link against
// bytes that are gone. A record whose Value is the cut start names the new
// end, a place that is still there, and stays. Records named "MMMMMMMM" keep
// their own rule (the writer leaves them out unless something refers to
// them).
void removeDefinitionsInRemovedCode(RunState& state) {
    // Per section number, what a Value must exceed: the cut start of a cut
    // section, else UINT32_MAX, which no Value exceeds.
    std::vector<uint32_t> limit(size_t{state.image.numberOfSections} + 1, UINT32_MAX);
    bool anyCut = false;
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s)
        if (state.cuts[s].cut) {
            limit[s + 1] = state.cuts[s].cutStart;
            anyCut = true;
        }
    if (!anyCut)
        return;
    // Over ranges of records on all cores, the lists joined in table order.
    const unsigned workers = workersFor(state.threads, state.image.symbolCount, DefinitionCost);
    const Fate* const fates = state.fates.table();
    std::vector<std::vector<uint32_t>> found(chunkCount(workers));
    forChunks(workers, state.image.symbolCount, [&](unsigned k, size_t from, size_t to) {
        for (size_t at = from; at < to; ++at) {
            const auto i = static_cast<uint32_t>(at);
            const CoffSymbol sym = state.image.symbol(i);
            const int32_t number = sym.SectionNumber();
            if (number >= 1 && number <= state.image.numberOfSections &&
                sym.Value() > limit[static_cast<size_t>(number)] && !state.image.isAuxiliary[i] &&
                FateTable::isKept(fates, i) && !hasDroppedName(sym))
                found[k].push_back(i);
        }
    });
    std::vector<uint32_t> records;
    for (const std::vector<uint32_t>& part : found)
        records.insert(records.end(), part.begin(), part.end());
    removeSymbols(state, records, Fate::InRemovedCode);
}

} // namespace

uint32_t dropRelocations(RunState& state, uint32_t section, uint32_t lower, uint32_t upper,
                         std::vector<uint32_t>& unneeded) {
    CoffSectionHeader header = state.image.section(section);
    SectionCut& cut = state.cuts[section];
    cut.removed.assign(header.NumberOfRelocations(), false);
    uint32_t removed = 0;
    for (uint32_t j = 0; j < header.NumberOfRelocations(); ++j) {
        CoffRelocation r = state.image.relocation(header, j);
        if (r.VirtualAddress() < lower || r.VirtualAddress() > upper)
            continue;
        const uint32_t index = state.fates.resolve(r.SymbolTableIndex());
        if (index < state.image.symbolCount && !state.image.isAuxiliary[index] &&
            state.fates.kept(index)) {
            const CoffSymbol sym = state.image.symbol(index);
            if (isUndefinedExternal(sym) ||
                symbolName(state.catalogue, sym).find(HandleFinallyName) != std::string_view::npos)
                unneeded.push_back(index);
        }
        cut.removed[j] = true;
        ++removed;
    }
    return removed;
}

Error cutCodeSection(RunState& state, uint32_t section, std::span<const uint32_t> moduleSymbols,
                     std::vector<uint32_t>& unneeded) {
    uint32_t cutStart = UINT32_MAX;
    bool found = false;
    for (uint32_t index : moduleSymbols) {
        CoffSymbol sym = state.image.symbol(index);
        // Removed already (by an earlier section's cut), or of another
        // section, undefined or absolute: no module code of this section.
        if (!state.fates.kept(index) || sym.SectionNumber() != static_cast<int32_t>(section + 1))
            continue;
        found = true;
        cutStart = std::min(cutStart, sym.Value());
        removeSymbol(state, index, Fate::ModuleSymbol);
    }
    if (!found)
        return {};

    CoffSectionHeader header = state.image.section(section);
    if (cutStart > header.SizeOfRawData())
        return Error::malformedObject(
            formatText("the module code of section %u starts at 0x%X, past the end of its 0x%X "
                       "bytes of raw data",
                       section + 1, cutStart, header.SizeOfRawData()));
    SectionCut& cut = state.cuts[section];
    cut.cut = true;
    cut.cutStart = cutStart;
    cut.cutSize = header.SizeOfRawData() - cutStart;
    cut.removedRelocations =
        dropRelocations(state, section, cutStart, header.SizeOfRawData(), unneeded);
    return {};
}

Error cutModuleCode(RunState& state) {
    bool hasCode = false, anyCut = false;
    std::vector<uint32_t> unneeded;
    const ComdatLeaders comdats = findComdatLeaders(state);
    for (uint32_t s = 0; s < state.image.numberOfSections; ++s) {
        if (!isCodeSection(state.image.section(s)))
            continue;
        hasCode = true;
        if (Error e = cutCodeSection(state, s, state.moduleSymbols, unneeded))
            return e;
        anyCut = anyCut || state.cuts[s].cut;
    }
    state.moduleSymbolsMissing = hasCode && !anyCut;
    removeDefinitionsInRemovedCode(state);
    settleReferencedSymbols(state, unneeded);
    dissolveLeaderlessComdats(state, comdats);
    return updateSectionDefinitions(state);
}

std::vector<std::string> removedWithCodeWarnings(const RunState& state,
                                                 std::span<const uint32_t> namedRemoved) {
    std::vector<std::string> warnings;
    if (std::none_of(state.cuts.begin(), state.cuts.end(),
                     [](const SectionCut& c) { return c.cut; }))
        return warnings; // nothing was defined in removed code
    size_t more = 0;
    state.fates.forEachOf(Fate::InRemovedCode, [&](uint32_t i) {
        const CoffSymbol sym = state.image.symbol(i);
        auto it = std::lower_bound(namedRemoved.begin(), namedRemoved.end(), i);
        const bool namedInOutput = it != namedRemoved.end() && state.image.owningRecord(*it) == i;
        if (sym.StorageClass() != SymClassExternal && !namedInOutput)
            return; // a label inside the removed code
        const std::string_view name = symbolName(state.catalogue, sym);
        if (name == InitializationName || name == FinalizationName ||
            name.find(HandleFinallyName) != std::string::npos)
            return; // removing them is what the tool is for
        if (warnings.size() < MaxRemovedWithCodeWarnings)
            warnings.push_back(printableName(name) + " was removed with the module code");
        else
            ++more;
    });
    if (more > 0)
        warnings.push_back(std::to_string(more) +
                           " more symbols were removed with the module code");
    return warnings;
}

} // namespace obsnip
