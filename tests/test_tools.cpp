// Objects made by a real assembler, read back by llvm-readobj and linked by
// GNU ld for i386 PE, before and after obsnip.
#include "run_binary.h"

#include "coff/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

void assemble(const TempDir& dir, const std::string& source, const std::string& object) {
    std::ofstream(dir / (object + ".s")) << source;
    const Shell r =
        shell(dir.path(), std::string(OBSNIP_LLVM_MC) + " -triple=i386-pc-win32 -filetype=obj -o " +
                              (dir / object).string() + " " + (dir / (object + ".s")).string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The relocations llvm-readobj lists, as "section: offset type symbol" lines.
std::vector<std::string> relocations(const TempDir& dir, const fs::path& object) {
    const Shell r =
        shell(dir.path(), std::string(OBSNIP_LLVM_READOBJ) + " --relocations " + object.string());
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines;
    std::string section;
    std::istringstream in(r.out);
    const std::regex sectionLine(R"(Section \(\d+\) (\S+) \{)");
    const std::regex relocLine(R"(^\s*(0x[0-9A-F]+) (\S+) (\S+) \(\d+\))");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, sectionLine))
            section = m[1];
        else if (std::regex_search(line, m, relocLine))
            lines.push_back(section + ": " + m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return lines;
}

uint32_t symbolValue(const TempDir& dir, const fs::path& file, const std::string& name) {
    const Shell r = shell(dir.path(), std::string(OBSNIP_LLVM_NM) + " " + file.string());
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string value, type, symbol;
        if (fields >> value >> type >> symbol && symbol == name) // undefined ones have no value
            return static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
    ADD_FAILURE() << name << " not found in " << file;
    return 0;
}

// The unit is the bundled example (examples/example.s): normal code, then the
// module code calling _RegisterUnit and _System_HandleFinally at its end.
std::string unitSource() {
    std::ifstream in(OBSNIP_EXAMPLE_SOURCE);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << OBSNIP_EXAMPLE_SOURCE;
    return ss.str();
}

// A second unit: its module code calls helpers that nothing else defines,
// one with a long name, and "Finalization" comes before "initialization".
const char* const HelperUnitSource = R"(
        .text
        .globl  _Compute
_Compute:
        pushl   %ebp
        movl    %esp, %ebp
        calll   _Helper
        movl    _State, %eax
        popl    %ebp
        retl
        .globl  Finalization
Finalization:
        calll   _UnitFinalizationHelperWithALongName
        retl
        .globl  initialization
initialization:
        pushl   $_State
        calll   _InitHelper
        addl    $4, %esp
        retl
        .data
_State:
        .long   3
)";

const char* const EntrySource = R"(
        .text
        .globl  _start
_start:
        calll   _Compute
        retl
        .globl  _Helper
_Helper:
        retl
)";

// Definitions of what the module code of the units calls.
const char* const ModuleHelpersSource = R"(
        .text
        .globl  _RegisterUnit
_RegisterUnit:
        .globl  _System_HandleFinally
_System_HandleFinally:
        .globl  _InitHelper
_InitHelper:
        .globl  _UnitFinalizationHelperWithALongName
_UnitFinalizationHelperWithALongName:
        retl
)";

class RealTools : public testing::Test {
  protected:
    void SetUp() override {
        if (!haveTool(OBSNIP_LLVM_MC) || !haveTool(OBSNIP_LLVM_READOBJ) ||
            !haveTool(OBSNIP_LLVM_NM))
            GTEST_SKIP() << "llvm-mc, llvm-readobj or llvm-nm is missing";
    }
    TempDir dir;
};

TEST_F(RealTools, ObjectWithoutModuleCodePassesThroughUnchanged) {
    assemble(dir, EntrySource, "plain.obj");
    const std::vector<uint8_t> before = readFile(dir / "plain.obj");
    const CommandResult r =
        runObsnipBinary({(dir / "plain.obj").string(), (dir / "out.obj").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, Banner + "\nWarning: Module symbols not found!\n\nProcess OK...!\n");
    EXPECT_EQ(readFile(dir / "out.obj"), before);
    const std::string readobj =
        std::string(OBSNIP_LLVM_READOBJ) + " --sections --relocations --symbols ";
    const Shell a = shell(dir.path(), readobj + (dir / "plain.obj").string());
    const Shell b = shell(dir.path(), readobj + (dir / "out.obj").string());
    EXPECT_EQ(b.exitCode, 0);
    EXPECT_EQ(b.err, "");
    auto withoutFileName = [](const std::string& s) { return s.substr(s.find("Format:")); };
    EXPECT_EQ(withoutFileName(a.out), withoutFileName(b.out));
}

TEST_F(RealTools, TrimmedUnitReadsBackAndKeepsItsRelocations) {
    assemble(dir, unitSource(), "unit.obj");
    const uint32_t cutStart = std::min(symbolValue(dir, dir / "unit.obj", "initialization"),
                                       symbolValue(dir, dir / "unit.obj", "Finalization"));
    const CommandResult r =
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const Shell read = shell(dir.path(), std::string(OBSNIP_LLVM_READOBJ) +
                                             " --sections --relocations --symbols " +
                                             (dir / "trimmed.obj").string());
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.err, "");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(read.out, m, std::regex(R"(Name: \.text[^}]*?RawDataSize: (\d+))")));
    EXPECT_EQ(std::stoul(m[1]), cutStart);

    std::vector<std::string> expected;
    for (const std::string& line : relocations(dir, dir / "unit.obj")) {
        const bool text = line.rfind(".text: ", 0) == 0;
        if (!text || std::stoul(line.substr(7), nullptr, 16) < cutStart)
            expected.push_back(line);
    }
    EXPECT_EQ(relocations(dir, dir / "trimmed.obj"), expected);
    EXPECT_EQ(read.out.find("HandleFinally"), std::string::npos);
    EXPECT_EQ(read.out.find("initialization"), std::string::npos);
}

// GNU ld; lld-link writing a symbol table; ld.lld in its MinGW mode, which
// writes one unless told -s (the llvm-mingw toolchain's linker; -S leaves
// out the DWARF, which llvm-objcopy cannot copy from).
enum class Linker { Gnu, Lld, LldMingw };

struct LinkCase {
    const char* name;
    Linker linker;
    bool helperUnit; // the second unit instead of the bundled example
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class Links : public RealTools, public testing::WithParamInterface<LinkCase> {
  protected:
    Shell link(const std::string& out, const std::vector<std::string>& objects) {
        std::ostringstream command;
        switch (GetParam().linker) {
        case Linker::Gnu:
            command << OBSNIP_MINGW_LD << " -m i386pe --entry=_start -nostdlib -o " << (dir / out);
            break;
        case Linker::Lld:
            command << OBSNIP_LLD_LINK
                    << " /entry:start /subsystem:console /safeseh:no /nodefaultlib /debug:symtab"
                    << " /out:" << (dir / out);
            break;
        case Linker::LldMingw:
            command << OBSNIP_LD_LLD << " -m i386pe -S --entry=_start -o " << (dir / out);
            break;
        }
        for (const std::string& o : objects)
            command << " " << (dir / o);
        return shell(dir.path(), command.str());
    }
    // The linked program's .text.
    std::vector<uint8_t> text(const std::string& exe) {
        const Shell r = shell(
            dir.path(), std::string(OBSNIP_LLVM_OBJCOPY) + " -O binary --only-section=.text " +
                            (dir / exe).string() + " " + (dir / (exe + ".bin")).string());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return readFile(dir / (exe + ".bin"));
    }
};

// The trimmed unit links with nothing but the program's own code: no
// HandleFinally, no helper of the module code, no warning; what it keeps is
// the same code as the untrimmed unit linked with stubs for the helpers.
TEST_P(Links, TrimmedUnitLinksAloneAndKeepsItsCode) {
    const Linker which = GetParam().linker;
    const char* linker = which == Linker::Gnu   ? OBSNIP_MINGW_LD
                         : which == Linker::Lld ? OBSNIP_LLD_LINK
                                                : OBSNIP_LD_LLD;
    if (!haveTool(linker) || !haveTool(OBSNIP_LLVM_OBJCOPY))
        GTEST_SKIP() << "the linker or llvm-objcopy is missing";
    assemble(dir, GetParam().helperUnit ? HelperUnitSource : unitSource(), "unit.obj");
    assemble(dir, EntrySource, "entry.obj");
    assemble(dir, ModuleHelpersSource, "helpers.obj");
    ASSERT_EQ(
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()}).exitCode, 0);
    const uint32_t cutStart = std::min(symbolValue(dir, dir / "unit.obj", "initialization"),
                                       symbolValue(dir, dir / "unit.obj", "Finalization"));

    const Shell untrimmedAlone = link("a.exe", {"entry.obj", "unit.obj"});
    EXPECT_NE(untrimmedAlone.exitCode, 0);
    EXPECT_NE(untrimmedAlone.err.find(GetParam().helperUnit ? "InitHelper" : "RegisterUnit"),
              std::string::npos)
        << untrimmedAlone.err;
    const Shell untrimmed = link("full.exe", {"entry.obj", "unit.obj", "helpers.obj"});
    ASSERT_EQ(untrimmed.exitCode, 0) << untrimmed.err;
    const Shell trimmed = link("trimmed.exe", {"entry.obj", "trimmed.obj"});
    ASSERT_EQ(trimmed.exitCode, 0) << trimmed.err;
    EXPECT_EQ(trimmed.err, "");
    EXPECT_EQ(trimmed.out, "");

    const uint32_t base = symbolValue(dir, dir / "trimmed.exe", "_start");
    const uint32_t compute = symbolValue(dir, dir / "trimmed.exe", "_Compute") - base;
    EXPECT_EQ(compute, symbolValue(dir, dir / "full.exe", "_Compute") - base);
    const std::vector<uint8_t> full = text("full.exe"), cut = text("trimmed.exe");
    ASSERT_GE(full.size(), compute + cutStart);
    ASSERT_GE(cut.size(), compute + cutStart);
    EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + compute + cutStart),
              std::vector<uint8_t>(cut.begin(), cut.begin() + compute + cutStart));
}

INSTANTIATE_TEST_SUITE_P(
    Linkers, Links,
    testing::Values(LinkCase{"ExampleWithGnuLd", Linker::Gnu, false},
                    LinkCase{"ExampleWithLldLink", Linker::Lld, false},
                    LinkCase{"HelperUnitWithGnuLd", Linker::Gnu, true},
                    LinkCase{"HelperUnitWithLldLink", Linker::Lld, true},
                    LinkCase{"ExampleWithLdLldMingw", Linker::LldMingw, false}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Units whose trimmed form keeps no long name (the bundled example, the
// helper unit) and one that keeps some.
struct EmptyNamesCase {
    const char* name;
    std::string (*source)();
};

void PrintTo(const EmptyNamesCase& c, std::ostream* os) {
    *os << c.name;
}

class RemovedRecords : public RealTools, public testing::WithParamInterface<EmptyNamesCase> {};

// Every removed record reads as an empty name in LLVM's and GNU's readers
// (none shows a name made of the string table's size bytes), and a second
// run changes nothing.
TEST_P(RemovedRecords, ReadAsEmptyNamesInEveryReader) {
    if (!haveTool(OBSNIP_LLVM_OBJDUMP) || !haveTool(OBSNIP_MINGW_NM))
        GTEST_SKIP() << "llvm-objdump or i686-w64-mingw32-nm is missing";
    assemble(dir, GetParam().source(), "unit.obj");
    ASSERT_EQ(
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()}).exitCode, 0);
    std::vector<uint8_t> trimmed = readFile(dir / "trimmed.obj");
    const uint32_t table = load32(trimmed.data() + 8), count = load32(trimmed.data() + 12);
    size_t removed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const CoffSymbol sym(trimmed.data() + table + size_t{i} * CoffSymbol::Size);
        removed += sym.isRemoved();
        i += sym.NumberOfAuxSymbols();
    }
    ASSERT_GT(removed, 0u);

    struct Reader {
        std::string command;
        std::regex emptyName; // a line that lists a symbol without a name
    };
    const std::vector<Reader> readers = {
        {std::string(OBSNIP_LLVM_NM) + " -a", std::regex(R"(^[0-9a-f]{8} \S $)")},
        {std::string(OBSNIP_MINGW_NM) + " -a", std::regex(R"(^[0-9a-f]{8} \S $)")},
        {std::string(OBSNIP_LLVM_OBJDUMP) + " -t",
         std::regex(R"(^\[ *\d+\]\(sec.* 0x[0-9a-f]{8} $)")},
        {std::string(OBSNIP_LLVM_READOBJ) + " --symbols", std::regex(R"(^ *Name: $)")},
    };
    for (const Reader& reader : readers) {
        const Shell r = shell(dir.path(), reader.command + " " + (dir / "trimmed.obj").string());
        EXPECT_EQ(r.exitCode, 0) << reader.command;
        EXPECT_EQ(r.err, "") << reader.command;
        size_t empty = 0;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            empty += std::regex_search(line, reader.emptyName);
        EXPECT_EQ(empty, removed) << reader.command << "\n" << r.out;
        EXPECT_TRUE(std::none_of(r.out.begin(), r.out.end(),
                                 [](char c) { return c > 0 && c < ' ' && c != '\n' && c != '\t'; }))
            << reader.command << " shows a control character\n"
            << r.out;
    }

    ASSERT_EQ(runObsnipBinary({(dir / "trimmed.obj").string()}).exitCode, 0);
    EXPECT_EQ(readFile(dir / "trimmed.obj"), trimmed);
}

std::string longNamesUnitSource() {
    std::string source = unitSource();
    for (size_t at = 0; (at = source.find("_Compute", at)) != std::string::npos; at += 8)
        source.insert(at + 8, "WithALongName");
    return source;
}

INSTANTIATE_TEST_SUITE_P(
    Units, RemovedRecords,
    testing::Values(EmptyNamesCase{"Example", unitSource},
                    EmptyNamesCase{"HelperUnit", [] { return std::string(HelperUnitSource); }},
                    EmptyNamesCase{"UnitThatKeepsLongNames", longNamesUnitSource}),
    [](const testing::TestParamInfo<EmptyNamesCase>& info) {
        return std::string(info.param.name);
    });

// A pointer in kept data to removed module code links, as a pointer to 0:
// the removed record it names is absolute, where the other removed records
// have no section and no linker would resolve a reference to them.
TEST_F(RealTools, DataThatPointsAtRemovedModuleCodeLinks) {
    if (!haveTool(OBSNIP_MINGW_LD) || !haveTool(OBSNIP_LLD_LINK))
        GTEST_SKIP() << "GNU ld or lld-link is missing";
    assemble(dir, unitSource() + "        .data\n_InitTable:\n        .long   initialization\n",
             "unit.obj");
    assemble(dir, EntrySource, "entry.obj");
    ASSERT_EQ(
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()}).exitCode, 0);
    const std::string objects = (dir / "entry.obj").string() + " " + (dir / "trimmed.obj").string();
    for (const std::string& command :
         {std::string(OBSNIP_MINGW_LD) + " -m i386pe --entry=_start -nostdlib -o " +
              (dir / "gnu.exe").string() + " " + objects,
          std::string(OBSNIP_LLD_LINK) +
              " /entry:start /subsystem:console /safeseh:no /nodefaultlib /out:" +
              (dir / "lld.exe").string() + " " + objects}) {
        const Shell r = shell(dir.path(), command);
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
        EXPECT_EQ(r.err, "") << command;
    }
}

// The cut section's checksum is what the assembler writes for the same code
// without the module part.
TEST_F(RealTools, ChecksumOfTheCutSectionMatchesTheAssemblers) {
    std::string source = unitSource();
    const size_t from = source.find("        .globl  initialization");
    const size_t to = source.find("        .data");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    assemble(dir, source, "unit.obj");
    std::string plain = source;
    plain.erase(from, to - from);
    assemble(dir, plain, "plain.obj");
    ASSERT_EQ(
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()}).exitCode, 0);
    auto checksums = [&](const std::string& object) {
        const Shell r = shell(dir.path(), std::string(OBSNIP_LLVM_READOBJ) + " --symbols " +
                                              (dir / object).string());
        std::vector<std::string> sums;
        const std::regex sum(R"(Checksum: (0x[0-9A-F]+))");
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), sum), end; it != end; ++it)
            sums.push_back((*it)[1]);
        return sums;
    };
    const std::vector<std::string> expected = checksums("plain.obj");
    ASSERT_EQ(expected.size(), 3u); // .text, .data, .bss
    EXPECT_NE(checksums("unit.obj")[0], expected[0]);
    EXPECT_EQ(checksums("trimmed.obj"), expected);
}

} // namespace
} // namespace obsnip::test
