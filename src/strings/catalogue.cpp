#include "strings/catalogue.h"

#include "coff/run_state.h"

#include <algorithm>
#include <cstring>

namespace obsnip {

namespace {

const char* tableBytes(const RunState& state) {
    return reinterpret_cast<const char*>(state.inputImage.data()) + state.stringTableOffset;
}

} // namespace

void buildCatalogue(RunState& state) {
    StringCatalogue& cat = state.catalogue;
    cat.entries.clear();
    cat.released.clear();
    if (!cat.present || cat.size <= StringTableSizeField)
        return;
    const char* table = tableBytes(state);
    const char* end = table + cat.size;
    // Validation made sure the last byte is a NUL, so every scan below stops
    // inside the table; counting first sizes the list exactly.
    cat.entries.reserve(static_cast<size_t>(std::count(table + StringTableSizeField, end, '\0')));
    for (const char* p = table + StringTableSizeField; p < end;) {
        const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        const auto length = static_cast<uint32_t>(nul - p + 1);
        cat.entries.push_back({static_cast<uint32_t>(p - table), length});
        p += length;
    }
    cat.released.assign(cat.entries.size(), 0);
}

int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset) {
    const auto& e = catalogue.entries;
    auto it = std::upper_bound(e.begin(), e.end(), offset,
                               [](uint32_t off, const StringEntry& s) { return off < s.offset; });
    if (it == e.begin())
        return -1;
    --it;
    if (offset - it->offset >= it->length)
        return -1;
    return it - e.begin();
}

int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset, size_t& hint) {
    const auto& e = catalogue.entries;
    for (size_t k = hint; k < e.size() && k <= hint + 1; ++k)
        if (offset - e[k].offset < e[k].length)
            return static_cast<int64_t>(hint = k);
    int64_t i = findEntryIndex(catalogue, offset);
    if (i >= 0)
        hint = static_cast<size_t>(i);
    return i;
}

void removeString(RunState& state, uint32_t offset) {
    if (int64_t i = findEntryIndex(state.catalogue, offset, state.catalogue.hint); i >= 0)
        state.catalogue.released[static_cast<size_t>(i)] = 1;
}

std::string_view symbolName(const RunState& state, const CoffSymbol& symbol) {
    if (symbol.data()[0] != 0)
        return symbol.ShortName();
    const uint32_t offset = symbol.Offset();
    if (offset == 0)
        return {};
    // Validation keeps every long name of a symbol inside the table, whose
    // last byte is a NUL; a record built later (tests) may still point past it.
    const StringCatalogue& cat = state.catalogue;
    if (!cat.present || offset < StringTableSizeField || offset >= cat.size)
        return {};
    const char* p = tableBytes(state) + offset;
    return {p, std::strlen(p)};
}

} // namespace obsnip
