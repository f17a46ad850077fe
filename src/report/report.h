// What a run takes out of one object, for the people who read it: the code
// cut from each section, the relocations dropped, each symbol removed and
// why, and what in the object still points at the removed code.
//
// The counts come from the fate table the passes and the plan fill in any
// case, so every run has them. The whole report, collected only when asked
// for, reads the names from the image, which the passes leave as it was read.
#pragma once

#include "error/error.h"
#include "state/run_state.h"
#include "write/write.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace obsnip {

struct RemovalCounts {
    uint32_t sectionsCut = 0;
    uint64_t codeBytes = 0;   // raw data cut
    uint64_t relocations = 0; // relocation records dropped
    uint64_t symbols = 0;     // symbol records removed or left out, auxiliary records not counted

    RemovalCounts& operator+=(const RemovalCounts& other);
};

// After the passes and the plan (whose dropped records are in the fate table).
RemovalCounts countRemovals(const RunState& state);

enum class RemovalReason : uint8_t {
    ModuleSymbol,  // "initialization" or "Finalization" of a cut section
    Duplicate,     // a later record of a name its scope has already
    Unneeded,      // a helper ("HandleFinally") or undefined external only the cut code used
    DroppedName,   // a "MMMMMMMM" placeholder
    InRemovedCode, // defined in the code that was cut
};

// "module symbol", "duplicate", ...
const char* reasonText(RemovalReason reason);

// IMAGE_REL_I386_* types whose fixup holds an addend to the symbol's value.
constexpr uint16_t RelI386Dir32 = 0x0006;
constexpr uint16_t RelI386Dir32Nb = 0x0007;
constexpr uint16_t RelI386Rel32 = 0x0014;

struct ObjectReport {
    struct Cut {
        uint32_t section; // 1-based, as the symbol table numbers them
        std::string name;
        uint32_t cutStart, bytes;
        uint32_t relocationsDropped, relocations;
    };
    struct Removal {
        uint32_t record;
        std::string name; // as the input had it
        RemovalReason why;
        std::optional<uint32_t> keeper; // a duplicate's: the record that keeps the name
        // Of the external storage class, in a section or absolute: other
        // objects may have linked against it.
        bool externalDefinition = false;
    };
    // A kept relocation: its section (1-based) and VirtualAddress.
    struct Site {
        uint32_t section, offset;
    };
    // A removed record that the output still names, so it stays as a local
    // absolute symbol of value 0: what each reference resolves to now.
    struct StillNamed {
        uint32_t record;
        std::string name; // "$cutN"
        std::string was;  // the name it had
        std::vector<Site> relocations;
        std::vector<uint32_t> weakExternals; // records whose fallback it is
    };
    // A kept DIR32, DIR32NB or REL32 relocation whose target (the symbol's
    // value plus the addend at the fixup) lies in the removed code of a cut
    // section, from its cut start to the section's end: it names no removed
    // record, but points where no code is any more.
    struct IntoCut {
        Site site;
        uint16_t type;
        uint32_t symbol;
        std::string symbolName;
        uint32_t target;
        uint32_t cutSection; // 1-based
        uint32_t cutStart;
    };
    std::vector<Cut> cuts;
    std::vector<Removal> removals; // by record
    std::vector<StillNamed> stillNamed;
    std::vector<IntoCut> intoCut;
    RemovalCounts counts;
    uint64_t trailingBytes = 0; // after the input's last area: not in the output
};

// A library member's report.
struct MemberReport {
    std::string name;
    ObjectReport report;
};

// After the passes and the plan, before gatherOutput edits the records in
// place. A ReadFailure when raw data left in the file cannot be read.
Error collectReport(const RunState& state, const OutputPlan& plan, ObjectReport& report);

} // namespace obsnip
