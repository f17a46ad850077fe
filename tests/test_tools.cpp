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

// ---- Kept references to removed module code --------------------------------

// A C unit whose module code is its last two functions; a debug build keeps
// .debug$S relocations that name them. Leaf functions only, so their bytes do
// not depend on where the linker puts them.
const char* const DebugUnitSource = R"(
void initialization(void) __asm__("initialization");
void Finalization(void) __asm__("Finalization");
static int state;
int compute(int x) { return x * 3 + state; }
void initialization(void) { state = 1; }
void Finalization(void) { state = 0; }
)";

const char* const DebugEntrySource = R"(
int compute(int x);
int start(void) { return compute(2); }
)";

struct KeptReferenceCase {
    const char* name;
    // Assembly added to the bundled example, or C flags for the debug unit.
    const char* addedSource;
    const char* cflags;
};

void PrintTo(const KeptReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptReferences : public RealTools, public testing::WithParamInterface<KeptReferenceCase> {};

// Kept data or debug information that points at removed module code links
// with every linker, whether it writes a symbol table or not, and resolves
// to 0: the removed records it names are absolute locals with names of their
// own. Built with a section per function, the module code was the COMDAT
// symbol of its section, which is then an ordinary section. Each link says
// nothing, keeps the code before the cut as it was, and a second run
// changes nothing.
TEST_P(KeptReferences, LinkWithEveryLinker) {
    const KeptReferenceCase& c = GetParam();
    if (!haveTool(OBSNIP_MINGW_LD) || !haveTool(OBSNIP_LLD_LINK) || !haveTool(OBSNIP_LD_LLD) ||
        !haveTool(OBSNIP_LLVM_OBJCOPY) || (c.cflags && !haveTool(OBSNIP_CLANG)))
        GTEST_SKIP() << "a linker, clang or llvm-objcopy is missing";
    std::string function = "_Compute";
    if (c.cflags) {
        function = "_compute";
        std::ofstream(dir / "unit.c") << DebugUnitSource;
        std::ofstream(dir / "entry.c") << DebugEntrySource;
        for (const char* unit : {"unit", "entry"}) {
            const std::string u = unit;
            const Shell cc =
                shell(dir.path(), std::string(OBSNIP_CLANG) + " --target=i686-pc-windows-msvc " +
                                      c.cflags + " -c " + u + ".c -o " + u + ".obj");
            ASSERT_EQ(cc.exitCode, 0) << cc.err;
        }
        ASSERT_NE(relocations(dir, dir / "unit.obj").size(), 0u);
    } else {
        assemble(dir, unitSource() + c.addedSource, "unit.obj");
        assemble(dir, EntrySource, "entry.obj");
        assemble(dir, ModuleHelpersSource, "helpers.obj");
    }
    ASSERT_EQ(
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()}).exitCode, 0);
    const std::vector<uint8_t> trimmed = readFile(dir / "trimmed.obj");
    // Something kept still names the removed module code.
    const Shell nm = shell(dir.path(), std::string(OBSNIP_LLVM_NM) + " -a trimmed.obj", "nm");
    EXPECT_NE(nm.out.find(" a $cut0"), std::string::npos) << nm.out;

    // Each linker, and whether its program has a symbol table to find the
    // function in and sections llvm-objcopy can copy.
    struct Link {
        std::string name, command;
        bool readable;
    };
    const std::string lld = std::string(OBSNIP_LLD_LINK) +
                            " /entry:start /subsystem:console /safeseh:no /nodefaultlib ";
    const std::vector<Link> linkers = {
        {"gnu", std::string(OBSNIP_MINGW_LD) + " -m i386pe --entry=_start -nostdlib -o ", true},
        {"lld", lld + "/out:", false},
        {"lldsymtab", lld + "/debug:symtab /out:", true},
        {"llddwarf", lld + "/debug:dwarf /out:", false},
        {"mingwlld", std::string(OBSNIP_LD_LLD) + " -m i386pe --entry=_start -o ", false},
        {"mingwlldnodwarf", std::string(OBSNIP_LD_LLD) + " -m i386pe -S --entry=_start -o ", true},
    };
    // The function's bytes in a linked program, up to the module code.
    auto code = [&](const std::string& exe) {
        const Shell r =
            shell(dir.path(), std::string(OBSNIP_LLVM_OBJCOPY) +
                                  " -O binary --only-section=.text " + exe + " " + exe + ".bin");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> text = readFile(dir / (exe + ".bin"));
        const Shell base = shell(dir.path(), std::string(OBSNIP_LLVM_OBJDUMP) + " -h " + exe);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(base.out, m, std::regex(R"(\.text\s+[0-9a-f]+ ([0-9a-f]+))")))
            << base.out;
        const uint32_t at = symbolValue(dir, dir / exe, function) -
                            static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
        const size_t length = 8; // the start of the function: no relocation there
        EXPECT_LE(at + length, text.size()) << exe;
        if (at + length > text.size())
            return std::vector<uint8_t>();
        return std::vector<uint8_t>(text.begin() + at, text.begin() + at + length);
    };
    for (const auto& [name, command, readable] : linkers) {
        const std::string full = name + "-full.exe", cut = name + ".exe";
        const std::string extra = c.cflags ? "" : " helpers.obj";
        const Shell before =
            shell(dir.path(), command + full + " entry.obj unit.obj" + extra, name + "-full");
        ASSERT_EQ(before.exitCode, 0) << name << "\n" << before.err;
        const Shell after = shell(dir.path(), command + cut + " entry.obj trimmed.obj", name);
        EXPECT_EQ(after.exitCode, 0) << name << "\n" << after.err;
        EXPECT_EQ(after.err, "") << name;
        if (after.exitCode == 0 && readable) {
            EXPECT_EQ(code(cut), code(full)) << name;
        }
    }

    ASSERT_EQ(runObsnipBinary({(dir / "trimmed.obj").string()}).exitCode, 0);
    EXPECT_EQ(readFile(dir / "trimmed.obj"), trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Units, KeptReferences,
    testing::Values(
        KeptReferenceCase{"DataPointsAtInitialization",
                          "        .data\n_InitTable:\n        .long   initialization\n", nullptr},
        KeptReferenceCase{"DataPointsAtBoth",
                          "        .data\n_ModuleTable:\n        .long   Finalization\n"
                          "        .long   initialization\n",
                          nullptr},
        KeptReferenceCase{"CodeViewDebugBuild", nullptr, "-O2 -g -gcodeview"},
        KeptReferenceCase{"FunctionSectionsDebugBuild", nullptr,
                          "-O0 -g -gcodeview -ffunction-sections"}),
    [](const testing::TestParamInfo<KeptReferenceCase>& info) {
        return std::string(info.param.name);
    });

// ---- What was defined in the removed code -----------------------------------

// A unit whose code section holds, in this order, _Eps_Value, `beforeModule`,
// the module code, then `afterModule`; `data` is its data section.
std::string pastTheCutUnit(const std::string& valueOperand, const std::string& beforeModule,
                           const std::string& afterModule, const std::string& data = "") {
    return "        .text\n"
           "        .globl  _Eps_Value\n"
           "_Eps_Value:\n"
           "        movl    " +
           valueOperand + ", %eax\n" + "        retl\n" + beforeModule +
           "        .globl  initialization\n"
           "initialization:\n"
           "        calll   _System_RegisterUnit\n"
           "        retl\n"
           "        .globl  Finalization\n"
           "Finalization:\n"
           "        calll   _System_HandleFinally\n"
           "        retl\n" +
           afterModule + (data.empty() ? "" : "        .data\n" + data);
}

const char* const EpsAfter = "        .globl  _Eps_After\n"
                             "_Eps_After:\n"
                             "        movl    $2, %eax\n"
                             "        calll   _Eps_Helper\n"
                             "        retl\n";

const char* const EpsStatic = "_Eps_Static:\n"
                              "        movl    $3, %eax\n"
                              "        retl\n";

std::string twelveGlobals() {
    std::string source;
    for (int k = 0; k < 12; ++k)
        source += "        .globl  _Eps_After" + std::to_string(k) + "\n_Eps_After" +
                  std::to_string(k) + ":\n        incl    %eax\n";
    return source + "        retl\n";
}

struct PastTheCutCase {
    const char* name;
    std::string source;
    std::vector<std::string> removed; // the messages' names
    std::string more;                 // the count line's text, if any
    std::vector<std::string> nmLines; // lines `llvm-nm -a` shows for the output
    std::vector<std::string> gone;    // names it no longer shows
};

void PrintTo(const PastTheCutCase& c, std::ostream* os) {
    *os << c.name;
}

class RemovedWithTheCode : public RealTools, public testing::WithParamInterface<PastTheCutCase> {};

// Exactly the messages, the symbols the output keeps and lacks, and a second
// run changes nothing and says nothing more.
TEST_P(RemovedWithTheCode, GoesWithTheCodeAndTheUserIsTold) {
    const PastTheCutCase& c = GetParam();
    assemble(dir, c.source, "unit.obj");
    const CommandResult r =
        runObsnipBinary({(dir / "unit.obj").string(), (dir / "trimmed.obj").string()});
    ASSERT_EQ(r.exitCode, 0);
    std::string expected = Banner;
    for (const std::string& name : c.removed)
        expected += "\nWarning: " + name + " was removed with the module code!\n";
    if (!c.more.empty())
        expected += "\nWarning: " + c.more + "!\n";
    EXPECT_EQ(r.output, expected + "\nProcess OK...!\n");

    const Shell nm = shell(dir.path(), std::string(OBSNIP_LLVM_NM) + " -a trimmed.obj", "nm");
    EXPECT_EQ(nm.exitCode, 0) << nm.err;
    const std::vector<std::string> shown = lines(nm.out);
    for (const std::string& line : c.nmLines)
        EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line << "\n"
                                                                            << nm.out;
    for (const std::string& name : c.gone)
        EXPECT_EQ(nm.out.find(name), std::string::npos) << name << "\n" << nm.out;

    const std::vector<uint8_t> trimmed = readFile(dir / "trimmed.obj");
    // No module symbol is left: the second run warns only of that.
    EXPECT_EQ(runObsnipBinary({(dir / "trimmed.obj").string()}).output,
              Banner + "\nWarning: Module symbols not found!\n\nProcess OK...!\n");
    EXPECT_EQ(readFile(dir / "trimmed.obj"), trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Units, RemovedWithTheCode,
    testing::Values(
        PastTheCutCase{"GlobalFunction",
                       pastTheCutUnit("$1", "", EpsAfter),
                       {"_Eps_After"},
                       "",
                       {"00000000 T _Eps_Value"},
                       {"_Eps_After", "_Eps_Helper", "HandleFinally", "RegisterUnit"}},
        // Named by what stays, it resolves to 0 as "$cut0".
        PastTheCutCase{
            "StaticThatKeptDataPointsAt",
            pastTheCutUnit("$1", "", EpsStatic, "_Eps_Table:\n        .long _Eps_Static\n"),
            {"_Eps_Static"},
            "",
            {"00000000 a $cut0", "00000000 d _Eps_Table"},
            {"_Eps_Static"}},
        PastTheCutCase{"StaticThatKeptCodePointsAt",
                       pastTheCutUnit("$_Eps_Static", "", EpsStatic),
                       {"_Eps_Static"},
                       "",
                       {"00000000 a $cut0"},
                       {"_Eps_Static"}},
        // A label inside the removed code that nothing names: no message.
        PastTheCutCase{
            "StaticNothingNames", pastTheCutUnit("$1", "", EpsStatic), {}, "", {}, {"_Eps_Static"}},
        // Exactly at the cut start it names the section's new end.
        PastTheCutCase{"LabelAtTheCutStart",
                       pastTheCutUnit("$1", "        .globl  _Eps_End\n_Eps_End:\n", ""),
                       {},
                       "",
                       {"00000006 T _Eps_End"},
                       {}},
        PastTheCutCase{"MoreThanTen",
                       pastTheCutUnit("$1", "", twelveGlobals()),
                       {"_Eps_After0", "_Eps_After1", "_Eps_After2", "_Eps_After3", "_Eps_After4",
                        "_Eps_After5", "_Eps_After6", "_Eps_After7", "_Eps_After8", "_Eps_After9"},
                       "2 more symbols were removed with the module code",
                       {},
                       {"_Eps_After"}}),
    [](const testing::TestParamInfo<PastTheCutCase>& info) {
        return std::string(info.param.name);
    });

// A program that calls the function after the module code no longer links
// against the trimmed unit: the linker names what is missing, instead of
// placing the call past the end of the unit's code. The code before the
// module code still links.
TEST_F(RealTools, ACallIntoTheRemovedCodeNoLongerLinks) {
    if (!haveTool(OBSNIP_MINGW_LD) || !haveTool(OBSNIP_LLD_LINK))
        GTEST_SKIP() << "GNU ld or lld-link is missing";
    assemble(dir, pastTheCutUnit("$1", "", EpsAfter), "after.obj");
    ASSERT_EQ(
        runObsnipBinary({(dir / "after.obj").string(), (dir / "after.t.obj").string()}).exitCode,
        0);
    const std::string entry = "        .text\n        .globl  _start\n_start:\n        calll   ";
    assemble(dir, entry + "_Eps_After\n        retl\n", "calls_after.obj");
    assemble(dir, entry + "_Eps_Value\n        retl\n", "calls_value.obj");
    struct Linker {
        std::string command, missing;
    };
    const Linker linkers[] = {
        {std::string(OBSNIP_LLD_LINK) +
             " /entry:start /subsystem:console /safeseh:no /nodefaultlib /out:",
         "undefined symbol: _Eps_After"},
        {std::string(OBSNIP_MINGW_LD) + " -m i386pe --entry=_start -nostdlib -o ",
         "undefined reference to `Eps_After'"},
    };
    for (const Linker& l : linkers) {
        const Shell after = shell(dir.path(), l.command + "a.exe calls_after.obj after.t.obj");
        EXPECT_NE(after.exitCode, 0) << l.command;
        EXPECT_NE((after.out + after.err).find(l.missing), std::string::npos)
            << l.command << "\n"
            << after.out << after.err;
        const Shell value = shell(dir.path(), l.command + "v.exe calls_value.obj after.t.obj");
        EXPECT_EQ(value.exitCode, 0) << l.command << "\n" << value.err;
        EXPECT_EQ(value.err, "") << l.command;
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
