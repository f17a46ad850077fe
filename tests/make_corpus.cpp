// Writes the fuzzers' seed objects, made with the fixture builder, into a
// directory, and their seed libraries into another: make_corpus DIR [ARCHIVE_DIR].
#include "archive_builder.h"
#include "coff_builder.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace obsnip::test;

namespace {

Object unit() {
    Object o = typicalUnit();
    o.sections.push_back(Section{".bss", BssFlags, {}, 0x40, {}, {}});
    o.symbols.push_back(Symbol{"_compute", 0, 1});
    o.symbols.push_back(Symbol{"MMMMMMMM", 0, 1});
    return o;
}

void save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void save(const std::string& dir, const std::string& name, const Object& o) {
    save(dir, name, build(o).bytes);
}

// Small libraries of every layout and member kind: units with module code,
// a long member name, an object without module code, import entries, text.
void saveArchives(const std::string& dir) {
    const std::vector<uint8_t> u = build(unit()).bytes;
    Object plain;
    plain.sections = {code(0x10), data(0x8)};
    plain.symbols = {Symbol{"_plain", 0, 1}, Symbol{"_common", 4, 0}, Symbol{"_plain", 4, 1}};
    const std::vector<uint8_t> p = build(plain).bytes;
    const std::vector<ArMember> members = {
        {"unit.obj", u, {"_compute", "initialization", "Finalization"}},
        {"a_unit_with_a_long_name.obj", u, {"_compute"}},
        {"plain.obj", p, {"_plain", "_common"}},
        {"kit.dll",
         shortImport("_KitFunc@4", "kit.dll", false),
         {"__imp__KitFunc@4", "_KitFunc@4"}},
        {"notes.txt", {'t', 'e', 'x', 't'}, {"_from_index"}},
    };
    save(dir, "gnu.a", buildArchive(members, ArFormat::Gnu));
    save(dir, "microsoft.lib", buildArchive(members, ArFormat::Microsoft));
    save(dir, "no-index.a", buildArchive({members[0], members[2]}, ArFormat::GnuWithoutIndex));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DIR [ARCHIVE_DIR]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    save(dir, "unit.obj", unit());

    Object o = unit();
    o.optionalHeaderSize = 28;
    o.sections[0].linenumbers = {{4, 0}, {0x10, 3}, {0x1D0, 9}};
    o.symbols.push_back(weakExternal("_weak_alias", 4));
    o.sections[1].name = ".data$long_section_name";
    save(dir, "aux-lines-long-section.obj", o);

    o = unit();
    Section second = code(0x40, {{0x08, 5}, {0x30, 5}});
    second.name = ".text$b";
    o.sections.push_back(second);
    o.symbols.push_back(Symbol{"initialization", 0x20, 4});
    o.symbols.push_back(Symbol{"", 3, 1, ClassStatic});
    o.extraStrings = {"", "unnamed"};
    save(dir, "two-code-sections.obj", o);

    o = unit();
    o.symbols.resize(6);
    o.sections[1].relocations[1].symbol = 4;
    save(dir, "no-module-symbols.obj", o);

    // Defined past the cut: a function with its auxiliary record, a static
    // that .data points at, a label at the cut start, an "MMMMMMMM" record.
    o = unit();
    o.symbols.push_back(
        Symbol{"_after_function", 0x1E8, 1, ClassExternal, obsnip::SymTypeFunction, {AuxRecord{}}});
    o.symbols.push_back(Symbol{"_static_after", 0x1F0, 1, ClassStatic});
    o.symbols.push_back(Symbol{"_code_end", 0x1C0, 1});
    o.symbols.push_back(Symbol{"MMMMMMMM", 0x1F8, 1, ClassStatic});
    o.sections[1].relocations[0].symbol = 14;
    save(dir, "defined-past-the-cut.obj", o);

    o = Object{};
    o.sections = {data(16)};
    o.noSymbolTable = true;
    save(dir, "no-symbol-table.obj", o);
    if (argc == 3)
        saveArchives(argv[2]);
    return 0;
}
