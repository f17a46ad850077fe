// The string catalogue: the input's string table as a list of strings in
// table order, the rule that resolves a symbol's name, and the record of which
// strings lost the symbol that named them.
//
// Strings are never copied: a name is a view into the input image, whose
// string table no pass edits. New offsets are worked out once, when the
// output is planned, from the strings that stay (see planOutput in write/).
#pragma once

#include "coff/image.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace obsnip {

struct StringCatalogue {
    const char* table = nullptr; // the input's string table, size field first; null when absent
    uint32_t size = 0;           // its bytes, size field included (4 when it holds no string)
    // Where each string starts (from the start of the table, so the first is
    // at 4), in table order, then `size`: the strings lie back to back, so
    // string k is offsets[k + 1] - offsets[k] bytes long with its NUL.
    RecordList<uint32_t> offsets;
    RecordList<uint8_t> released; // per string: a removed record named it
    size_t hint = 0;              // last string found by removeString

    bool present() const { return table != nullptr; }
    size_t count() const { return released.size(); }
    uint32_t offset(size_t k) const { return offsets[k]; }
    uint32_t length(size_t k) const { return offsets[k + 1] - offsets[k]; }
};

// Fills the catalogue from the image's string table, on up to `threads`
// threads. The table has been validated: every string ends with a NUL
// inside the table.
void buildCatalogue(StringCatalogue& catalogue, const CoffImage& image, unsigned threads = 1);

// The string that holds the byte at `offset`, or -1 when no string does
// (offsets below 4 or past the table).
int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset);

// The same, trying first the string after the one at `hint` and then that
// one (records name their strings mostly in table order); `hint` is left at
// the answer.
inline int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset, size_t& hint) {
    // The one after the hint first: the next record with a long name names
    // the next string far more often than the same one again.
    const size_t count = catalogue.count();
    const uint32_t* const starts = catalogue.offsets.data();
    if (hint + 1 < count && offset - starts[hint + 1] < starts[hint + 2] - starts[hint + 1])
        return static_cast<int64_t>(++hint);
    if (hint < count && offset - starts[hint] < starts[hint + 1] - starts[hint])
        return static_cast<int64_t>(hint);
    const int64_t i = findEntryIndex(catalogue, offset);
    if (i >= 0)
        hint = static_cast<size_t>(i);
    return i;
}

// Marks the string that holds the byte at `offset` (the Offset a removed
// record with a long name held) as released; it changes no byte and moves no
// string. Called right after such a record was removed. The string leaves
// the table only when the output is planned (planOutput), and only if no
// kept reference (the long name of a record that stays, a "/nnn" section
// name) names a byte of it; the later strings then move down in the output.
void removeString(StringCatalogue& catalogue, uint32_t offset);

// The same with a hint of the caller's (as for findEntryIndex), for removals
// on several threads at once: two that release one string both mark it.
void removeString(StringCatalogue& catalogue, uint32_t offset, size_t& hint);

// The name of a symbol record: the inline name when its first byte is not 0;
// else, when Offset is not 0, the text from Offset to the next NUL in the
// string table; else the empty name (so a removed record has the empty name).
std::string_view symbolName(const StringCatalogue& catalogue, const CoffSymbol& symbol);

// The same, a long name's length worked out from the catalogue (its string
// found as findEntryIndex finds it with `hint`), not by reading its bytes:
// a name ends where the string that holds its first byte does.
inline std::string_view symbolName(const StringCatalogue& catalogue, const CoffSymbol& symbol,
                                   size_t& hint) {
    if (symbol.data()[0] != 0 || symbol.Offset() == 0)
        return symbolName(catalogue, symbol);
    const uint32_t offset = symbol.Offset();
    const int64_t e = findEntryIndex(catalogue, offset, hint);
    if (e < 0)
        return {};
    const uint32_t end = catalogue.offsets[static_cast<size_t>(e) + 1] - 1; // its NUL
    return {catalogue.table + offset, end - offset};
}

} // namespace obsnip
