// Writes the fuzzer's seed objects, made with the fixture builder, into a
// directory: make_corpus DIR.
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

void save(const std::string& dir, const std::string& name, const Object& o) {
    const std::vector<uint8_t> bytes = build(o).bytes;
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    save(dir, "unit.obj", unit());

    Object o = unit();
    o.optionalHeaderSize = 28;
    o.sections[0].linenumbers = {{4, 0}, {0x10, 3}, {0x1D0, 9}};
    o.symbols.push_back(Symbol{"_weak_alias", 0, 0, 105, 0, {weakExternalAux(4)}});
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

    o = Object{};
    o.sections = {data(16)};
    o.noSymbolTable = true;
    save(dir, "no-symbol-table.obj", o);
    return 0;
}
