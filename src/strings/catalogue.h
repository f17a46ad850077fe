// The string catalogue: the input's string table as a list of strings in
// table order, the rule that resolves a symbol's name, and the record of which
// strings lost the symbol that named them.
//
// Strings are never copied: a name is a view into the input image, whose
// string table no pass edits. New offsets are worked out once, when the
// output is written, from the strings that stay (see planOutput in write/).
#pragma once

#include "coff/records.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace obsnip {

struct RunState;

struct StringEntry {
    uint32_t offset; // from the start of the table, size field included: the first string is at 4
    uint32_t length; // characters plus the NUL
};

struct StringCatalogue {
    bool present = false; // the input has a string table
    uint32_t size = 0;    // the table's bytes, size field included (4 when it holds no string)
    std::vector<StringEntry> entries;
    std::vector<uint8_t> released; // per entry: a zeroed record named it
    size_t hint = 0;               // last entry found by removeString
};

// Fills state.catalogue from the input's string table. The table has been
// validated: every string ends with a NUL inside the table.
void buildCatalogue(RunState& state);

// The entry whose string holds the byte at `offset`, or -1 when no string
// does (offsets below 4 or past the table).
int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset);

// The same, trying first the entry at `hint` and the one after it (records
// name their strings mostly in table order); `hint` is left at the answer.
int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset, size_t& hint);

// Called right after a record with a long name was zeroed, with the Offset it
// held: the string it named (at its start or inside it) may leave the table,
// unless a record that stays still names it.
void removeString(RunState& state, uint32_t offset);

// The name of a symbol record: the inline name when its first byte is not 0;
// else, when Offset is not 0, the text from Offset to the next NUL in the
// string table; else the empty name (so a zeroed record has the empty name).
std::string_view symbolName(const RunState& state, const CoffSymbol& symbol);

} // namespace obsnip
