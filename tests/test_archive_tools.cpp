// Libraries made and read by real tools: units assembled by llvm-mc put in a
// library by llvm-lib, llvm-ar, GNU ar and in the Microsoft format, trimmed,
// listed, read back and linked; and every mingw-w64 i686 library.
#include "archive/archive.h"
#include "archive_builder.h"
#include "coff_builder.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// "NAME in MEMBER" lines of the index as llvm-nm reads it.
std::vector<std::string> archiveMap(const fs::path& dir, const fs::path& archive) {
    const Shell r =
        shell(dir, std::string(OBSNIP_LLVM_NM) + " --print-armap " + archive.string(), "armap");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> map;
    // An index of no symbols (libm.a is one) prints no map at all.
    const size_t start = r.out.find("Archive map\n");
    if (start == std::string::npos)
        return map;
    // The header text is 12 characters with its newline, so the map proper starts at offset 12
    // only when nothing comes before it.
    EXPECT_EQ(start, 0u) << archive;
    std::istringstream in(r.out.substr(start + 12));
    std::string line;
    // A blank line closes the map. What llvm-nm prints after it is the symbol listing of the
    // members, which must not be taken for index lines.
    while (std::getline(in, line) && !line.empty())
        map.push_back(line);
    return map;
}

// The external definitions of each member as llvm-nm lists them, in member
// and symbol-table order, as "NAME in MEMBER" lines.
std::vector<std::string> definitions(const fs::path& dir, const fs::path& archive) {
    const Shell r = shell(dir,
                          std::string(OBSNIP_LLVM_NM) + " --extern-only --defined-only --no-sort " +
                              archive.string(),
                          "definitions");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::string member;
    for (const std::string& line : lines(r.out)) {
        // A line ending in a colon heads the symbols of one member, so "unit.obj:" sets the member
        // to "unit.obj" for the lines up to the next heading.
        if (line.back() == ':') {
            member = line.substr(0, line.size() - 1);
            continue;
        }
        std::istringstream fields(line);
        std::string value, type, name;
        // Defined symbols have three columns. "00000000 T _Scale" gives the name "_Scale"; an
        // undefined one has no value column and would shift the fields, which is why
        // --defined-only is needed.
        fields >> value >> type >> name;
        out.push_back(name + " in " + member);
    }
    return out;
}

// Defines the module symbols initialization and Finalization, each calling a helper that none of
// these sources defines. The library links only once those two routines and their calls are gone,
// while _Scale and the _Factor it multiplies by have to survive.
const char* const LongNameUnitSource = R"(
        .text
        .globl  _Scale
_Scale:
        movl    4(%esp), %eax
        imull   _Factor, %eax
        retl
        .globl  initialization
initialization:
        calll   _InitScale
        retl
        .globl  Finalization
Finalization:
        calll   _DoneScale
        retl
        .data
        .globl  _Factor
_Factor:
        .long   3
)";

// Has neither module symbol, so trimming has nothing to take out. The .comm line makes a common
// symbol: an external with section number 0 and its size, 16, as the value. An index builder that
// looks only at symbols with a section would miss it.
const char* const PlainSource = R"(
        .text
        .globl  _Unused
_Unused:
        retl
        .comm   _Shared, 16
)";

// The program that pulls members out of the library: the calls to _Compute and _Scale are
// undefined here, so the linker has to load a member for each. This object goes on the linker's
// command line and is not put in the library.
const char* const EntrySource = R"(
        .text
        .globl  _start
_start:
        pushl   $2
        calll   _Compute
        calll   _Scale
        addl    $4, %esp
        retl
        .globl  _Helper
_Helper:
        retl
)";

// The first three stand for a tool that writes the library. Microsoft has no tool of its own here:
// the test takes llvm-lib's output and rebuilds it in that layout.
enum class Maker { LlvmLib, LlvmAr, GnuAr, Microsoft };

struct MakerCase {
    const char* name;
    Maker maker;
    // Without the dot, which is added when the library name is formed.
    const char* extension;
};

// gtest finds this overload by argument-dependent lookup and prints the case by its name; without
// it a failure would show the raw bytes of the struct, pointers included.
void PrintTo(const MakerCase& c, std::ostream* os) {
    *os << c.name;
}

class UnitLibraries : public testing::TestWithParam<MakerCase> {
  protected:
    // The linkers are not asked for here, because the link step at the end passes over each one
    // that is missing and the other checks still run.
    void SetUp() override {
        if (!haveTool(OBSNIP_LLVM_MC) || !haveTool(OBSNIP_LLVM_NM) || !haveTool(OBSNIP_LLVM_AR) ||
            !haveTool(OBSNIP_LLVM_LIB) || !haveTool(OBSNIP_MINGW_AR))
            GTEST_SKIP() << "llvm-mc, llvm-nm, llvm-ar, llvm-lib or i686-w64-mingw32-ar is missing";
    }
    // Returns void because gtest's ASSERT macros need that. They leave this function only, not the
    // test that called it.
    void assemble(const std::string& source, const std::string& object) {
        // The stream is a temporary, so the source is flushed and closed at the end of this
        // statement, before the assembler opens the file.
        std::ofstream(dir / (object + ".s")) << source;
        const Shell r = shell(dir.path(), std::string(OBSNIP_LLVM_MC) +
                                              " -triple=i386-pc-win32 -filetype=obj -o " + object +
                                              " " + object + ".s");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // gtest builds a new fixture for each case, so fixed names such as "unit.obj" and "prog.exe"
    // do not meet those of another case.
    TempDir dir;
};

// Two units with module code (one under a name longer than fifteen
// characters) and an object without: each output member is what obsnip
// makes of the member alone, the tools list the same members, the index is
// exactly the output's external definitions, a second run changes nothing,
// and lld-link and GNU ld link a program against the trimmed library with
// nothing on stderr, where the untrimmed one lacks the module code's helpers.
TEST_P(UnitLibraries, TrimListLinkAndRunAgain) {
    const MakerCase& c = GetParam();
    std::ifstream example(OBSNIP_EXAMPLE_SOURCE);
    std::stringstream unit;
    unit << example.rdbuf();
    assemble(unit.str(), "unit.obj");
    assemble(LongNameUnitSource, "scale_unit_with_a_long_name.obj");
    assemble(PlainSource, "plain.obj");
    assemble(EntrySource, "entry.obj");
    // Also the order of the members in the library, which the index comparison further down relies
    // on.
    const std::string members = "unit.obj scale_unit_with_a_long_name.obj plain.obj";
    const std::string lib = std::string("units.") + c.extension;
    Shell made{};
    switch (c.maker) {
    case Maker::LlvmLib:
    case Maker::Microsoft:
        made = shell(dir.path(), std::string(OBSNIP_LLVM_LIB) + " /out:" + lib + " " + members);
        break;
    case Maker::LlvmAr:
        made = shell(dir.path(), std::string(OBSNIP_LLVM_AR) + " rcs " + lib + " " + members);
        break;
    case Maker::GnuAr:
        made = shell(dir.path(), std::string(OBSNIP_MINGW_AR) + " rcs " + lib + " " + members);
        break;
    }
    ASSERT_EQ(made.exitCode, 0) << made.err;
    if (c.maker == Maker::Microsoft) {
        // The same members and index in the Microsoft layout, which the
        // LLVM tools read and lld-link links against.
        const std::vector<ArEntry> entries = readEntries(readFile(dir / lib));
        std::vector<ArMember> ms;
        // The index "/" and the long-name table "//" are left out, since they belong to the
        // container and not to its contents. The symbol lists start empty and are filled from the
        // old index below.
        for (const ArEntry& e : entries)
            if (e.rawName != "/" && e.rawName != "//")
                ms.push_back({e.name, e.bytes, {}});
        // Maps the file offset of each member header to the member's position in ms. The loop must
        // skip the same entries as the one above, or positions would no longer agree; the map's
        // size before each insertion is the next position: 0, 1, 2.
        std::map<uint32_t, size_t> byHeader;
        for (const ArEntry& e : entries)
            if (e.rawName != "/" && e.rawName != "//")
                byHeader.emplace(e.header, byHeader.size());
        // Each index entry pairs a symbol with the header offset of the member defining it. An
        // offset that is no member's header makes at() throw, which fails the test.
        for (const auto& [name, header] : bigEndianIndex(entries[0]))
            ms[byHeader.at(header)].symbols.push_back(name);
        writeFile(dir / lib, buildArchive(ms, ArFormat::Microsoft));
    }

    const CommandResult r =
        runObsnipBinary({(dir / lib).string(), (dir / ("trimmed-" + lib)).string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The two units with module code count as trimmed and plain.obj as the one without, which
    // makes up the 3 members.
    EXPECT_EQ(r.output, Banner +
                            "\nArchive of 3 members: 2 trimmed, 1 without module code, 0 carried "
                            "over unchanged.\n\nProcess OK...!\n");
    const fs::path trimmed = dir / ("trimmed-" + lib);

    const std::string ar = std::string(OBSNIP_LLVM_AR);
    EXPECT_EQ(shell(dir.path(), ar + " t " + lib).out,
              shell(dir.path(), ar + " t " + trimmed.string()).out);
    // Both libraries hold members of the same names, so they are unpacked into separate
    // directories.
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    ASSERT_EQ(shell(dir / "in", ar + " x " + (dir / lib).string()).exitCode, 0);
    ASSERT_EQ(shell(dir / "out", ar + " x " + trimmed.string()).exitCode, 0);
    for (const std::string name : {"unit.obj", "scale_unit_with_a_long_name.obj", "plain.obj"}) {
        const fs::path alone = dir / ("alone-" + name);
        ASSERT_EQ(runObsnipBinary({(dir / "in" / name).string(), alone.string()}).exitCode, 0);
        EXPECT_EQ(readFile(dir / "out" / name), readFile(alone)) << name;
        // Without this check the comparison above would also hold if obsnip copied everything
        // unchanged. plain.obj is exempt, having nothing to trim.
        if (name != std::string("plain.obj")) {
            EXPECT_NE(readFile(dir / "out" / name), readFile(dir / "in" / name)) << name;
        }
    }

    std::vector<std::string> map = archiveMap(dir.path(), trimmed);
    std::vector<std::string> defined = definitions(dir.path(), trimmed);
    EXPECT_EQ(std::count(map.begin(), map.end(), "initialization in unit.obj"), 0);
    // The common symbol has to be indexed although it belongs to no section.
    EXPECT_EQ(std::count(map.begin(), map.end(), "_Shared in plain.obj"), 1);
    if (c.maker == Maker::Microsoft) { // the second linker member is sorted
        std::sort(map.begin(), map.end());
        std::sort(defined.begin(), defined.end());
    }
    // For the other three makers the order counts as well: the index has to follow the members,
    // and within a member its symbol table.
    EXPECT_EQ(map, defined);
    // Read before the second run, which is given the trimmed library as its only path.
    const std::vector<uint8_t> once = readFile(trimmed);
    ASSERT_EQ(runObsnipBinary({trimmed.string()}).exitCode, 0);
    EXPECT_EQ(readFile(trimmed), once);

    // Both commands name the same entry symbol: lld-link adds the leading underscore of 32-bit x86
    // C names itself, GNU ld takes the name as written. Default libraries are switched off, so a
    // symbol can come only from entry.obj or the library under test. Each string ends in a space
    // because the library's path is appended.
    const std::vector<std::string> linkers = {
        std::string(OBSNIP_LLD_LINK) +
            " /entry:start /subsystem:console /safeseh:no /nodefaultlib /out:prog.exe entry.obj ",
        std::string(OBSNIP_MINGW_LD) + " -m i386pe --entry=_start -nostdlib -o prog.exe entry.obj ",
    };
    for (const std::string& linker : linkers) {
        // The text up to the first space is the tool's path.
        if (!haveTool(linker.substr(0, linker.find(' ')).c_str()))
            continue;
        const Shell before = shell(dir.path(), linker + lib, "before");
        // Untrimmed, both units' module symbols clash and their helpers are missing.
        EXPECT_NE(before.exitCode, 0) << linker;
        // A nonzero exit alone could come from a bad command line. The symbol's name in the
        // message ties the failure to the module code.
        EXPECT_NE(before.err.find("initialization"), std::string::npos) << before.err;
        const Shell after = shell(dir.path(), linker + trimmed.string(), "after");
        EXPECT_EQ(after.exitCode, 0) << linker << "\n" << after.err;
        // An exit code of 0 still allows warnings, so stderr has to be empty too.
        EXPECT_EQ(after.err, "") << linker;
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, UnitLibraries,
                         testing::Values(MakerCase{"LlvmLib", Maker::LlvmLib, "lib"},
                                         MakerCase{"LlvmAr", Maker::LlvmAr, "a"},
                                         MakerCase{"GnuAr", Maker::GnuAr, "a"},
                                         MakerCase{"MicrosoftFormat", Maker::Microsoft, "lib"}),
                         [](const testing::TestParamInfo<MakerCase>& info) {
                             // Becomes the last part of the test's name, as in
                             // Makers/UnitLibraries.TrimListLinkAndRunAgain/GnuAr. gtest accepts
                             // only letters, digits and underscores here.
                             return std::string(info.param.name);
                         });

// An import library from llvm-dlltool: its short import members are carried
// over, and the index keeps listing both names of a code import and the one
// of a data import.
TEST(ImportLibraries, ShortImportMembersKeepTheirIndexEntries) {
    if (!haveTool(OBSNIP_LLVM_DLLTOOL) || !haveTool(OBSNIP_LLVM_NM))
        GTEST_SKIP() << "llvm-dlltool or llvm-nm is missing";
    TempDir dir;
    // One code export, with the @4 of a stdcall function taking four bytes of arguments, and one
    // data export. Each becomes one short import member.
    std::ofstream(dir / "kit.def") << "LIBRARY kit.dll\nEXPORTS\nKitFunc@4\nKitData DATA\n";
    const Shell made =
        shell(dir.path(), std::string(OBSNIP_LLVM_DLLTOOL) + " -m i386 -d kit.def -l libkit.a");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const CommandResult r =
        runObsnipBinary({(dir / "libkit.a").string(), (dir / "out.a").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The leading space keeps a count such as 12 from matching.
    EXPECT_NE(r.output.find(" 2 carried over unchanged."), std::string::npos) << r.output;
    EXPECT_EQ(archiveMap(dir.path(), dir / "out.a"), archiveMap(dir.path(), dir / "libkit.a"));
    const std::vector<ArEntry> in = readEntries(readFile(dir / "libkit.a")),
                               out = readEntries(readFile(dir / "out.a"));
    // Stops here if the counts differ, as the last entries would then not be the same member.
    ASSERT_EQ(in.size(), out.size());
    EXPECT_EQ(out.back().bytes, in.back().bytes);
}

// ---- The mingw-w64 i686 libraries --------------------------------------------

const fs::path MingwLibraries = "/usr/i686-w64-mingw32/lib";

// Every library: it is accepted; its members are what obsnip makes of each
// alone; llvm-ar lists the same members; the index is the one llvm-ar writes
// for the output's members ("llvm-ar s"); a second run changes nothing. Then
// a program linked against the trimmed libraries is the program linked
// against the originals, with GNU ld and with lld-link.
TEST(MingwLibraries, EveryLibraryTrimmedListedAndLinked) {
    // Only what the library checks need is asked for here; clang and the linkers are looked for
    // later, when those checks are done.
    if (!fs::is_directory(MingwLibraries) || !haveTool(OBSNIP_LLVM_AR) || !haveTool(OBSNIP_LLVM_NM))
        GTEST_SKIP() << "mingw-w64-i686-dev, llvm-ar or llvm-nm is missing";
    TempDir dir;
    // The outputs keep their file names in a directory of their own, so the link step can switch
    // between originals and trimmed libraries by changing the search path alone.
    fs::create_directories(dir / "trimmed");
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(MingwLibraries))
        if (entry.path().extension() == ".a")
            archives.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes the failures come out in the same
    // order on each run.
    std::sort(archives.begin(), archives.end());
    // Keeps the test from passing on a directory that holds next to nothing.
    ASSERT_GT(archives.size(), 100u);

    // One slot per library. A slot is written only by the thread that drew its index, so the
    // strings need no lock.
    std::vector<std::string> failures(archives.size());
    std::atomic<size_t> next{0}, members{0};
    const std::string ar = OBSNIP_LLVM_AR;
    auto work = [&] {
        // The atomic increment gives each index to exactly one thread. A thread stops when it
        // draws an index past the end, so slow libraries do not hold up the other threads.
        for (size_t k; (k = next++) < archives.size();) {
            const fs::path& in = archives[k];
            const fs::path out = dir / "trimmed" / in.filename();
            std::string& failure = failures[k];
            const CommandResult r = runObsnipBinary({in.string(), out.string()});
            if (r.exitCode != 0 || r.output.find("Process OK") == std::string::npos) {
                failure = in.string() + ": exit " + std::to_string(r.exitCode) + "\n" + r.output;
                continue;
            }
            const std::vector<uint8_t> bytes = readFile(out);
            const std::vector<ArEntry> before = readEntries(readFile(in)),
                                       after = readEntries(bytes);
            // The loop below pairs members by position, which makes sense only for equal counts.
            if (before.size() != after.size()) {
                failure = in.string() + ": another number of members";
                continue;
            }
            for (size_t m = 0; m < before.size() && failure.empty(); ++m) {
                // Leaves out the index, the long-name table and whatever is no i386 object. Short
                // import members begin with a zero word where an object has its machine, so they
                // drop out too. The size is tested first because load16 reads two bytes.
                if (before[m].rawName == "/" || before[m].rawName == "//" ||
                    before[m].bytes.size() < 2 || load16(before[m].bytes.data()) != MachineI386)
                    continue;
                ++members;
                // Calls the library function on the member's bytes directly, which avoids starting
                // a process for each of the thousands of members.
                const Processed alone = process(before[m].bytes);
                if (alone.error || alone.output != after[m].bytes)
                    failure = in.string() + ": member " + before[m].name + " is not as alone";
            }
            // Named after the library's index, since threads run their tools at the same time and
            // "again.a" would otherwise be shared.
            const fs::path work = dir.path() / "listed" / std::to_string(k);
            fs::create_directories(work);
            if (shell(work, ar + " t " + in.string()).out !=
                shell(work, ar + " t " + out.string()).out)
                failure = in.string() + ": llvm-ar lists other members";
            // "llvm-ar s" rewrites the archive it is given, so it works on a copy and the trimmed
            // library stays as obsnip wrote it.
            fs::copy_file(out, work / "again.a");
            shell(work, ar + " s again.a");
            if (archiveMap(work, out) != archiveMap(work, work / "again.a"))
                failure = in.string() + ": the index is not the one llvm-ar writes";
            // Compared with the bytes read before the other checks. This comes last because the
            // run may write to the library those checks read.
            if (runObsnipBinary({out.string()}).exitCode != 0 || readFile(out) != bytes)
                failure = in.string() + ": a second run changes it";
        }
    };
    onAllThreads(work);
    EXPECT_EQ(reportFailures(failures), 0u) << "of " << archives.size() << " libraries";
    // Shows that the member comparison really took place and that the filter above did not skip
    // nearly everything.
    EXPECT_GT(members, 10000u);

    if (!haveTool(OBSNIP_CLANG))
        return;
    // A program without C startup code that names functions from static and import libraries. The
    // text has 24 characters, so the exit code works out as llabs(-24) & 1 = 0. dllimport makes
    // the calls go through the __imp_ symbols, and start gets its underscore from the compiler.
    std::ofstream(dir / "prog.c") << R"(
        #include <stddef.h>
        __declspec(dllimport) void* __stdcall GetStdHandle(unsigned long);
        __declspec(dllimport) int __stdcall WriteFile(void*, const void*, unsigned long,
                                                      unsigned long*, void*);
        __declspec(dllimport) void __stdcall ExitProcess(unsigned);
        size_t strnlen(const char*, size_t);
        long long llabs(long long);
        size_t strlen(const char*);
        void start(void) {
            static const char text[] = "a trimmed library links\n";
            unsigned long written;
            WriteFile(GetStdHandle((unsigned long)-11), text, strnlen(text, 64), &written, 0);
            ExitProcess((unsigned)llabs(-(long long)strlen(text)) & 1);
        }
    )";
    const Shell cc = shell(dir.path(), std::string(OBSNIP_CLANG) +
                                           " --target=i686-w64-windows-gnu -O1 -fno-asynchronous-"
                                           "unwind-tables -c prog.c -o prog.o");
    ASSERT_EQ(cc.exitCode, 0) << cc.err;
    const std::string libs = " -lmingwex -lmsvcrt -lkernel32";
    struct Link {
        const char* tool;
        std::string original, trimmed;
    };
    // The executables are compared byte for byte, so the link time must stay out of them:
    // --no-insert-timestamp does this for GNU ld and /Brepro for lld-link. Both commands stop
    // where the library directory is to be appended.
    const std::string gnu = std::string(OBSNIP_MINGW_LD) +
                            " -m i386pe --no-insert-timestamp --entry=_start -nostdlib prog.o -L ";
    const std::string lld =
        std::string(OBSNIP_LLD_LINK) +
        " /entry:start /subsystem:console /safeseh:no /nodefaultlib /Brepro prog.o "
        "libmingwex.a libmsvcrt.a libkernel32.a /libpath:";
    // The two commands of a pair differ only in the library directory and the name of the output,
    // so a difference in the executables can come only from the libraries.
    const Link links[] = {
        {OBSNIP_MINGW_LD, gnu + MingwLibraries.string() + libs + " -o original.exe",
         gnu + (dir / "trimmed").string() + libs + " -o trimmed.exe"},
        {OBSNIP_LLD_LINK, lld + MingwLibraries.string() + " /out:original.exe",
         lld + (dir / "trimmed").string() + " /out:trimmed.exe"},
    };
    for (const Link& l : links) {
        if (!haveTool(l.tool))
            continue;
        const Shell a = shell(dir.path(), l.original, "original");
        const Shell b = shell(dir.path(), l.trimmed, "trimmed");
        ASSERT_EQ(a.exitCode, 0) << l.original << "\n" << a.err;
        ASSERT_EQ(b.exitCode, 0) << l.trimmed << "\n" << b.err;
        // Warnings are allowed here, provided the trimmed libraries cause the same ones as the
        // originals.
        EXPECT_EQ(b.err, a.err);
        // Both linkers write to the same two file names, so the comparison has to be made before
        // the next turn of the loop.
        EXPECT_EQ(readFile(dir / "trimmed.exe"), readFile(dir / "original.exe")) << l.tool;
    }
}

} // namespace
} // namespace obsnip::test
