// Validation of the input image: every area is found and checked here, once,
// so that the passes and the writer can take views without further checks.
#include "coff/image.h"

#include "error/format.h"
#include "parallel/parallel.h"

#include <algorithm>
#include <string>

namespace obsnip {

namespace {

const char* areaTitle(AreaKind kind) {
    switch (kind) {
    case AreaKind::Headers:
        return "the headers";
    case AreaKind::RawData:
        return "raw data";
    case AreaKind::Relocations:
        return "relocation table";
    case AreaKind::Linenumbers:
        return "line-number table";
    case AreaKind::SymbolTable:
        return "the symbol table";
    case AreaKind::StringTable:
        return "the string table";
    }
    return "";
}

std::string describe(const Area& a) {
    if (a.kind == AreaKind::RawData || a.kind == AreaKind::Relocations ||
        a.kind == AreaKind::Linenumbers)
        return formatText("section %u %s", a.section + 1, areaTitle(a.kind));
    return areaTitle(a.kind);
}

// A table of `count` records of `recordSize` bytes at `pointer`, checked to lie
// inside a file of `fileSize` bytes (64-bit arithmetic: nothing wraps).
bool fits(uint64_t pointer, uint64_t count, uint64_t recordSize, uint64_t fileSize) {
    return pointer <= fileSize && count * recordSize <= fileSize - pointer;
}

// A section's relocation or line-number table: `count` records at `pointer`.
Error addSectionTable(CoffImage& state, uint64_t fileSize, uint32_t section, AreaKind kind,
                      uint32_t pointer, uint32_t count, size_t recordSize, const char* records) {
    if (count == 0)
        return {};
    if (pointer == 0)
        return Error::malformedObject(
            formatText("section %u has %s but no %s", section + 1, records, areaTitle(kind)));
    if (!fits(pointer, count, recordSize, fileSize))
        return Error::malformedObject(
            formatText("section %u %s lies outside the file", section + 1, areaTitle(kind)));
    state.areas.push_back({kind, section, pointer, static_cast<uint32_t>(count * recordSize)});
    return {};
}

Error validateSections(CoffImage& state, uint64_t fileSize) {
    for (uint32_t i = 0; i < state.numberOfSections; ++i) {
        CoffSectionHeader s = state.section(i);
        const uint32_t n = i + 1;
        if (s.Characteristics() & ScnLnkNRelocOvfl)
            return Error::malformedObject(formatText(
                "section %u uses the extended relocation count, which is not supported", n));
        if (s.PointerToRawData() != 0 && s.SizeOfRawData() != 0) {
            if (!fits(s.PointerToRawData(), s.SizeOfRawData(), 1, fileSize))
                return Error::malformedObject(
                    formatText("section %u raw data lies outside the file", n));
            state.areas.push_back({AreaKind::RawData, i, s.PointerToRawData(), s.SizeOfRawData()});
        }
        if (Error e =
                addSectionTable(state, fileSize, i, AreaKind::Relocations, s.PointerToRelocations(),
                                s.NumberOfRelocations(), CoffRelocation::Size, "relocations"))
            return e;
        if (Error e =
                addSectionTable(state, fileSize, i, AreaKind::Linenumbers, s.PointerToLinenumbers(),
                                s.NumberOfLinenumbers(), CoffLinenumber::Size, "line numbers"))
            return e;
    }
    return {};
}

Error validateSymbolAndStringTables(CoffImage& state, uint64_t fileSize) {
    CoffFileHeader h = state.fileHeader();
    const uint32_t pointer = h.PointerToSymbolTable();
    const uint32_t count = h.NumberOfSymbols();
    state.symbolTable = pointer;
    state.symbolCount = count;
    state.stringTableOffset = 0;
    state.stringTablePresent = false;
    state.stringTableSize = 0;
    if (pointer == 0) {
        if (count != 0)
            return Error::malformedObject(formatText(
                "the symbol table pointer is 0 but the file header counts %u symbols", count));
        return {}; // no symbol table, so no string table
    }
    if (!fits(pointer, count, CoffSymbol::Size, fileSize))
        return Error::malformedObject("the symbol table lies outside the file");
    if (count != 0)
        state.areas.push_back({AreaKind::SymbolTable, 0, pointer, count * 18u});

    const uint64_t tableStart = uint64_t{pointer} + uint64_t{count} * CoffSymbol::Size;
    state.stringTableOffset = static_cast<uint32_t>(tableStart);
    if (tableStart == fileSize)
        return {}; // the file ends with the symbol table: no string table
    if (fileSize - tableStart < StringTableSizeField)
        return Error::malformedObject(
            "the string table's size field is cut short by the end of the file");
    const uint8_t* table = state.inputImage.data() + tableStart;
    uint32_t size = load32(table);
    if (size > fileSize - tableStart)
        return Error::malformedObject("the string table runs past the end of the file");
    if (size < StringTableSizeField)
        size = StringTableSizeField; // a size below 4 is an empty table
    if (size > StringTableSizeField && table[size - 1] != 0)
        return Error::malformedObject("the last string of the string table lacks its NUL");
    state.stringTablePresent = true;
    state.stringTableSize = size;
    state.areas.push_back({AreaKind::StringTable, 0, static_cast<uint32_t>(tableStart), size});
    return {};
}

Error checkOverlaps(std::vector<Area>& areas) {
    std::sort(areas.begin(), areas.end(),
              [](const Area& a, const Area& b) { return a.start < b.start; });
    for (size_t i = 1; i < areas.size(); ++i)
        if (areas[i].start < areas[i - 1].end())
            return Error::malformedObject(describe(areas[i - 1]) + " overlaps " +
                                          describe(areas[i]));
    return {};
}

bool inStringTable(const CoffImage& image, uint32_t offset) {
    return image.stringTablePresent && offset >= StringTableSizeField &&
           offset < image.stringTableSize;
}

// One record's long name checked: about 2 ns; one step of the walk over the
// auxiliary records (mostly reading the table from memory): about 3 ns.
constexpr ItemCost LongNameCost{2}, WalkCost{3};

// Records are walked in parts of whole units, so no two workers write the
// same word of isAuxiliary.
constexpr uint32_t WalkUnit = 64;

// Where the walk over the auxiliary records goes from `from` (a record it
// takes for a symbol, not an auxiliary record) until it reaches `to` or a
// record whose auxiliary records run past the end of the table (`bad`).
struct Walk {
    uint32_t next;             // the first record at or past `to` the walk reaches
    uint32_t bad = UINT32_MAX; // the record whose auxiliary records run past the end
};

Walk walkRecords(const CoffImage& state, uint32_t count, uint32_t from, uint32_t to) {
    uint32_t i = from;
    while (i < to) {
        const uint32_t aux = state.symbol(i).NumberOfAuxSymbols();
        if (aux > count - 1 - i)
            return {i, i};
        i += 1 + aux;
    }
    return {i};
}

// The records before the first whose auxiliary records run past the end of
// the table (all of them when none does), with their auxiliary records
// marked in isAuxiliary, on `workers` threads: each part of the table is first
// walked from its first record as if that were a symbol; the walk that really
// enters the part (where the part before it ends) meets that walk within a
// few records, as each record says how many follow it, and from there on
// goes the same way; the records are then marked on all threads.
uint32_t walkAuxiliaryRecords(CoffImage& state, uint32_t count, unsigned workers) {
    const uint32_t units = count / WalkUnit + 1;
    auto first = [&](size_t unit) {
        return static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t{unit} * WalkUnit));
    };
    const unsigned chunks = chunkCount(workers);
    std::vector<uint32_t> start(chunks + 1);
    for (unsigned k = 0; k <= chunks; ++k)
        start[k] = first(size_t{units} * k / chunks);
    // Each part walked from its first record.
    std::vector<Walk> guess(chunks, Walk{0});
    forChunks(workers, chunks, [&](unsigned, size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            guess[k] = walkRecords(state, count, start[k], start[k + 1]);
    });
    // The walk that really enters each part, in order: where it meets the
    // part's own walk, it goes on as that one did.
    std::vector<uint32_t> entry(chunks, count);
    uint32_t at = 0, walked = count;
    for (unsigned k = 0; k < chunks && walked == count; ++k) {
        entry[k] = at;
        uint32_t mine = start[k];
        Walk walk{at};
        while (walk.next < start[k + 1]) {
            while (mine < walk.next && mine < start[k + 1])
                mine += 1 + state.symbol(mine).NumberOfAuxSymbols();
            if (mine == walk.next) {
                walk = guess[k];
                break;
            }
            walk = walkRecords(state, count, walk.next, std::min(mine, start[k + 1]));
            if (walk.bad != UINT32_MAX)
                break;
        }
        if (walk.bad != UINT32_MAX)
            walked = walk.bad;
        at = walk.next;
    }
    // Each part's records marked, from where the real walk enters it; the
    // records before that belong to the last record of a part before.
    forChunks(workers, chunks, [&](unsigned, size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            const uint32_t stop = std::min(start[k + 1], walked);
            uint32_t i = start[k];
            for (; i < std::min(entry[k], stop); ++i)
                state.isAuxiliary.set(i);
            for (i = entry[k]; i < stop;) {
                const uint32_t aux = state.symbol(i).NumberOfAuxSymbols();
                for (uint32_t j = i + 1; j <= i + aux && j < stop; ++j)
                    state.isAuxiliary.set(j);
                i += 1 + aux;
            }
        }
    });
    return walked;
}

Error auxiliaryRunsPast(uint32_t i) {
    return Error::malformedObject(
        formatText("the auxiliary records of symbol %u run past the end of the symbol table", i));
}

Error longNameOutside(uint32_t i) {
    return Error::malformedObject(
        formatText("the long name of symbol %u lies outside the string table", i));
}

// The long names of the records before `walked` (where the walk over the
// auxiliary records stopped), on up to `threads` threads; the first record
// that fails either check is the one reported.
Error checkLongNames(const CoffImage& state, uint32_t count, uint32_t walked, unsigned threads) {
    const unsigned workers = workersFor(threads, walked, LongNameCost);
    std::vector<uint32_t> firstBad(chunkCount(workers), UINT32_MAX);
    forChunks(workers, walked, [&](unsigned k, size_t from, size_t to) {
        for (size_t at = from; at < to; ++at) {
            const auto i = static_cast<uint32_t>(at);
            if (state.isAuxiliary[i])
                continue;
            const CoffSymbol sym = state.symbol(i);
            if (sym.hasLongName() && !inStringTable(state, sym.Offset())) {
                firstBad[k] = i;
                return;
            }
        }
    });
    for (const uint32_t i : firstBad)
        if (i != UINT32_MAX)
            return longNameOutside(i);
    if (walked < count)
        return auxiliaryRunsPast(walked);
    return {};
}

// The auxiliary records and the long names: on one thread in one walk that
// checks both; on several, the walk first, then the long names. The first
// record that fails either check is the one reported either way.
Error validateSymbols(CoffImage& state, unsigned threads) {
    const uint32_t count = state.fileHeader().NumberOfSymbols();
    state.isAuxiliary.assign(count);
    if (const unsigned walkers = workersFor(threads, count, WalkCost); walkers > 1)
        return checkLongNames(state, count, walkAuxiliaryRecords(state, count, walkers), threads);
    for (uint32_t i = 0; i < count; ++i) {
        const CoffSymbol sym = state.symbol(i);
        const uint32_t aux = sym.NumberOfAuxSymbols();
        if (aux > count - 1 - i)
            return auxiliaryRunsPast(i);
        if (sym.hasLongName() && !inStringTable(state, sym.Offset()))
            return longNameOutside(i);
        for (uint32_t k = 1; k <= aux; ++k)
            state.isAuxiliary.set(i + k);
        i += aux;
    }
    return {};
}

Error validateReferences(CoffImage& state) {
    const uint32_t count = state.fileHeader().NumberOfSymbols();
    for (uint32_t i = 0; i < state.numberOfSections; ++i) {
        CoffSectionHeader s = state.section(i);
        if (auto offset = sectionNameOffset(s); offset && !inStringTable(state, *offset))
            return Error::malformedObject(
                formatText("the name of section %u lies outside the string table", i + 1));
        for (uint32_t j = 0; j < s.NumberOfRelocations(); ++j) {
            const uint32_t index = state.relocation(s, j).SymbolTableIndex();
            if (index >= count)
                return Error::malformedObject(
                    formatText("relocation %u of section %u names symbol %u, past the end of the "
                               "symbol table",
                               j, i + 1, index));
        }
    }
    return {};
}

Error findFault(CoffImage& state, unsigned threads) {
    const uint64_t fileSize = state.inputImage.size();
    state.areas.clear();
    state.isAuxiliary.clear();
    if (fileSize < CoffFileHeader::Size)
        return Error::malformedObject("the file is shorter than its file header");
    if (fileSize > UINT32_MAX)
        return Error::malformedObject(
            "the file is larger than 4 GiB - 1 bytes, which COFF cannot address");
    state.inputSize = static_cast<uint32_t>(fileSize);

    CoffFileHeader h = state.fileHeader();
    const uint64_t sectionTable = CoffFileHeader::Size + uint64_t{h.SizeOfOptionalHeader()};
    if (sectionTable > fileSize)
        return Error::malformedObject("the optional header runs past the end of the file");
    if (!fits(sectionTable, h.NumberOfSections(), CoffSectionHeader::Size, fileSize))
        return Error::malformedObject("the section header table runs past the end of the file");
    state.sectionTable = static_cast<uint32_t>(sectionTable);
    state.numberOfSections = h.NumberOfSections();
    state.areas.push_back({AreaKind::Headers, 0, 0,
                           static_cast<uint32_t>(sectionTable + 40u * h.NumberOfSections())});

    if (Error e = validateSections(state, fileSize))
        return e;
    if (Error e = validateSymbolAndStringTables(state, fileSize))
        return e;
    if (Error e = checkOverlaps(state.areas))
        return e;
    if (Error e = validateSymbols(state, threads))
        return e;
    return validateReferences(state);
}

} // namespace

Error validateImage(CoffImage& image, unsigned threads) {
    return findFault(image, threads);
}

} // namespace obsnip
