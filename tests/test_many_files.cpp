// The many-file forms through the real binary: -i and -d over objects and
// libraries, good and bad, one line each in argument order, errors on
// standard error, the exit code of the first failing file, every result the
// bytes a run on the file alone writes; the report; what is refused; an
// unchanged file left alone; a FIFO turned away.
#include "archive_builder.h"
#include "coff_builder.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// The binary, quoted for the shell, and a space.
std::string binary() {
    // The path is put in single quotes so that spaces in it survive the shell. The trailing space
    // lets callers append arguments directly, and the FIFO and large-library tests put a timeout
    // command in front of the result.
    std::string quoted = "'";
    quoted.append(OBSNIP_BINARY).append("' ");
    return quoted;
}

// The command runs inside the temporary folder, so tests pass bare names such as unit.obj and the
// messages repeat exactly those. The arguments reach the shell unquoted, so a name with a space or
// a shell character would be split or interpreted.
Shell obsnip(const TempDir& dir, const std::string& args) {
    return shell(dir.path(), binary() + args, "obsnip");
}

// The literals in the tests below (64 bytes, 2 relocations, 4 symbols, cut at 0x1C0) follow from
// what typicalUnit() holds, so a change there has to be carried into them. Several tests also
// compare a file with a second call of this function, which needs the builder to give the same
// bytes every time.
std::vector<uint8_t> unitObject() {
    return build(typicalUnit()).bytes;
}

// Code, but no module symbols: the object goes out as it came in.
std::vector<uint8_t> plainObject() {
    Object o;
    o.sections = {code(0x40, {{0x04, 2}}), data(0x10)};
    // Section number 0 makes _other an undefined external, while _compute is defined in section 1.
    // Neither is taken for a module symbol, so the run reports "no module symbols".
    o.symbols = {sectionSymbol(".text", 1, 0x40, 1), Symbol{"_compute", 0, 1},
                 Symbol{"_other", 0, 0}};
    return build(o).bytes;
}

std::vector<uint8_t> malformedObject() {
    // Starting from the good object leaves the symbol count as the one fault. At 18 bytes a
    // record, 0x01000000 symbols would need about 288 MiB, so the run ends with "the symbol table
    // lies outside the file" and exit code 3.
    std::vector<uint8_t> bytes = plainObject();
    store32(bytes.data() + 12, 0x01000000); // NumberOfSymbols far past the end
    return bytes;
}

std::vector<uint8_t> x64Object() {
    // Twenty bytes are exactly one COFF file header. The machine field is little-endian, so 0x64
    // 0x86 reads as 0x8664, and the file is refused for its machine with exit code 5.
    std::vector<uint8_t> bytes(20, 0);
    bytes[0] = 0x64;
    bytes[1] = 0x86;
    return bytes;
}

// One byte per character with no terminator. For "hello, world" the first two bytes, 'h' (0x68)
// and 'e' (0x65), read as the little-endian machine 0x6568, which is the value MixedErr expects.
std::vector<uint8_t> text(const std::string& words) {
    return {words.begin(), words.end()};
}

// The name serves both as the path below the temporary folder and as the argument, so it is also
// the text that begins the file's report line.
struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Objects and libraries of every kind, in this order on the command line.
std::vector<Input> mixedInputs() {
    // The first four are processed and the last four fail, which is why MixedOut and MixedErr have
    // four lines each. bad.obj stands before the other failing files, so its code 3 is the exit
    // code of the whole run; the three after it would give 5. Reordering or adding an entry means
    // changing both texts and the count in the single-run comparison.
    return {{"unit.obj", unitObject()},
            {"plain.obj", plainObject()},
            {"lib.a", buildArchive({{"unit.obj", unitObject(), {"_compute"}},
                                    {"plain.obj", plainObject(), {"_compute"}}},
                                   ArFormat::Gnu)},
            {"plain.lib",
             buildArchive({{"plain.obj", plainObject(), {"_compute"}}}, ArFormat::Microsoft)},
            {"bad.obj", malformedObject()},
            {"empty.obj", {}},
            {"notes.txt", text("hello, world")},
            {"x64.obj", x64Object()}};
}

const std::string MixedOut = "unit.obj: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n"
                             "plain.obj: no module symbols\n"
                             "lib.a: trimmed (1 of 2 members; 64 bytes, 2 relocations, 4 symbols "
                             "removed)\n"
                             "plain.lib: no module symbols (1 member)\n";
// Errors keep argument order among themselves too. A failing file gets its line here and none in
// MixedOut.
const std::string MixedErr =
    "obsnip: bad.obj: Malformed COFF file: the symbol table lies outside the file\n"
    "obsnip: empty.obj: Invalid file size: the file is empty\n"
    "obsnip: notes.txt: Invalid COFF format: machine 0x6568 (unknown), not 0x14C (i386)\n"
    "obsnip: x64.obj: Invalid COFF format: machine 0x8664 (x86-64), not 0x14C (i386)\n";

// Every name gets a space in front, so the result can be appended straight to an option string
// such as "-d out".
std::string names(const std::vector<Input>& inputs, const std::string& folder = "") {
    std::string line;
    for (const Input& in : inputs)
        line.append(" ").append(folder).append(in.name);
    return line;
}

// What `obsnip IN OUT` writes for each input it processes, by name.
std::map<std::string, std::vector<uint8_t>> singleRuns(const std::vector<Input>& inputs) {
    // A folder of its own keeps these runs apart from the caller's files, which may already have
    // been trimmed in place. The inputs are written again from the bytes in memory.
    TempDir dir;
    std::map<std::string, std::vector<uint8_t>> outputs;
    for (const Input& in : inputs) {
        writeFile(dir / in.name, in.bytes);
        const Shell r = obsnip(dir, in.name + " single-" + in.name);
        // A refused input leaves no output file and so gets no entry. Callers read a missing key
        // as "this file must fail".
        if (fs::exists(dir / ("single-" + in.name)))
            outputs[in.name] = readFile(dir / ("single-" + in.name));
    }
    return outputs;
}

TEST(ManyFiles, OutputDirHoldsWhatSingleRunsWrite) {
    TempDir dir;
    const std::vector<Input> inputs = mixedInputs();
    for (const Input& in : inputs)
        writeFile(dir / in.name, in.bytes);
    // The output folder has to exist before the run; -d does not create it, as the test with the
    // folder "nowhere" shows.
    fs::create_directory(dir / "out");
    const Shell r = obsnip(dir, "-d out" + names(inputs));
    EXPECT_EQ(r.exitCode, 3); // bad.obj is the first to fail
    EXPECT_EQ(r.out, MixedOut);
    EXPECT_EQ(r.err, MixedErr);
    const auto single = singleRuns(inputs);
    // Without this count, single runs that all failed would give an empty map, and the loop below
    // would then merely check that the outputs are absent.
    ASSERT_EQ(single.size(), 4u);
    for (const Input& in : inputs) {
        // With -d the inputs must stay as they were, for processed and failing files alike. Output
        // is then compared byte for byte where a single run produced some, and must not exist
        // where it did not.
        EXPECT_EQ(readFile(dir / in.name), in.bytes) << in.name << " changed";
        if (single.count(in.name))
            EXPECT_EQ(readFile(dir / "out" / in.name), single.at(in.name)) << in.name;
        else
            EXPECT_FALSE(fs::exists(dir / "out" / in.name)) << in.name;
    }
    EXPECT_TRUE(leftoverTemporaries(dir / "out").empty());
}

TEST(ManyFiles, InPlaceHoldsWhatSingleRunsWrite) {
    TempDir dir;
    const std::vector<Input> inputs = mixedInputs();
    for (const Input& in : inputs)
        writeFile(dir / in.name, in.bytes);
    const Shell r = obsnip(dir, "-i -j 3" + names(inputs));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, MixedOut);
    EXPECT_EQ(r.err, MixedErr);
    const auto single = singleRuns(inputs);
    // A processed file must now hold what its single run wrote, and a failing one must still hold
    // its input bytes.
    for (const Input& in : inputs)
        EXPECT_EQ(readFile(dir / in.name), single.count(in.name) ? single.at(in.name) : in.bytes)
            << in.name;
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

TEST(ManyFiles, DryRunWritesNothingAndTellsTheSame) {
    TempDir dir;
    const std::vector<Input> inputs = mixedInputs();
    for (const Input& in : inputs)
        writeFile(dir / in.name, in.bytes);
    // The reports still say "trimmed" with the same counts as a real run, so the whole job is
    // computed and just the writing is left out.
    const Shell r = obsnip(dir, "-n" + names(inputs));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, MixedOut);
    EXPECT_EQ(r.err, MixedErr);
    for (const Input& in : inputs)
        EXPECT_EQ(readFile(dir / in.name), in.bytes) << in.name;
}

// The exit code is the first failing file's, in argument order, however
// many files run at once.
struct FirstFailureCase {
    // Becomes the test's name suffix, so it must be unique within the list and made of letters,
    // digits or underscores.
    const char* name;
    std::vector<std::string> files; // of mixedInputs, or missing
    int exitCode;
};

class FirstFailure : public testing::TestWithParam<FirstFailureCase> {};

TEST_P(FirstFailure, GivesTheExitCode) {
    TempDir dir;
    for (const Input& in : mixedInputs())
        writeFile(dir / in.name, in.bytes);
    // Gives the Directory case a folder to name as an input. The name gone.obj is deliberately
    // never created.
    fs::create_directory(dir / "folder");
    std::string line;
    for (const std::string& f : GetParam().files)
        line.append(" ").append(f);
    // One thread and eight must agree: with eight, a later file can fail sooner in time, yet the
    // earlier argument still decides.
    for (const char* jobs : {"-j1", "-j8"}) {
        const Shell r = obsnip(dir, std::string("-n ") + jobs + line);
        EXPECT_EQ(r.exitCode, GetParam().exitCode) << jobs << "\n" << r.err;
    }
}

// The cases rule out picking the lowest or the highest code: MalformedFirst expects 3 although a 5
// follows, and EmptyFirst expects 5 although a 3 follows. A missing file and a directory both give
// 2.
INSTANTIATE_TEST_SUITE_P(
    Orders, FirstFailure,
    testing::Values(FirstFailureCase{"AllGood", {"unit.obj", "plain.obj", "lib.a"}, 0},
                    FirstFailureCase{"Missing", {"unit.obj", "gone.obj", "bad.obj"}, 2},
                    FirstFailureCase{"Directory", {"folder", "bad.obj"}, 2},
                    FirstFailureCase{"MalformedFirst", {"bad.obj", "empty.obj"}, 3},
                    FirstFailureCase{"EmptyFirst", {"plain.obj", "empty.obj", "bad.obj"}, 5},
                    FirstFailureCase{"OtherMachineFirst", {"x64.obj", "gone.obj"}, 5}),
    [](const testing::TestParamInfo<FirstFailureCase>& info) {
        return std::string(info.param.name);
    });

TEST(ManyFiles, OneLinePerFileInArgumentOrderOnManyThreads) {
    TempDir dir;
    std::string line, expected;
    // Every third file, starting with u0.obj, is the plain one, so 20 lines say "no module
    // symbols" and 40 say "trimmed". Mixing the two kinds makes a line in the wrong place show in
    // the text, beyond the file name. The longest name, u59.obj, fits the buffer with room to
    // spare.
    for (int k = 0; k < 60; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "u%d.obj", k);
        writeFile(dir / name, k % 3 ? unitObject() : plainObject());
        line.append(" ").append(name);
        expected +=
            std::string(name) + (k % 3 ? ": trimmed (64 bytes, 2 relocations, 4 symbols removed)\n"
                                       : ": no module symbols\n");
    }
    const Shell r = obsnip(dir, "-i -j 7" + line);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST(ManyFiles, TheVerboseReportSaysWhatWentAndWhy) {
    TempDir dir;
    Object o = typicalUnit();
    o.symbols.push_back(Symbol{"_compute", 0x20, 1});  // 10: a duplicate of 4
    o.symbols.push_back(Symbol{"MMMMMMMM", 0, 0});     // 11
    o.symbols.push_back(Symbol{"_tail", 0x1D0, 1, 3}); // 12: defined in the cut code
    // The object is built first and patched afterwards, because the offset of the second section's
    // raw data is known only once the builder has laid out the file.
    Built b = build(o);
    // The first data relocation (DIR32 to _compute at 0xC) stores 0x1C0:
    // its target lies in the removed code.
    store32(b.bytes.data() + b.rawData[1], 0x1C0);
    writeFile(dir / "unit.obj", b.bytes);
    const Shell r = obsnip(dir, "-v -n unit.obj");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The count is 7: the usual four (symbols 6 to 9) and the three added here. Symbol 9 is
    // counted although its record stays under the name $cut0, because a relocation in section 2
    // still names it. The last line adds the stored 0x1C0 to the value 0xC of _compute, giving
    // 0x1CC, which is 12 bytes past the cut start.
    EXPECT_EQ(r.out,
              "unit.obj: trimmed (64 bytes, 2 relocations, 7 symbols removed)\n"
              "  section 1 (.text): cut at 0x1C0, 64 bytes, 2 of 5 relocations dropped\n"
              "  symbol 6 _external_b: helper or unneeded external\n"
              "  symbol 7 _System_HandleFinallyThunk: helper or unneeded external\n"
              "  symbol 8 initialization: module symbol\n"
              "  symbol 9 Finalization: module symbol\n"
              "  symbol 10 _compute: duplicate of symbol 4\n"
              "  symbol 11 MMMMMMMM: MMMMMMMM\n"
              "  symbol 12 _tail: defined in the removed code\n"
              "  symbol 9 stays as $cut0 (was Finalization), value 0, named by section 2 "
              "relocation at 0x10\n"
              "  section 2 relocation at 0x0 (DIR32 to symbol 4 _compute): target 0x1CC lies in "
              "the code cut from section 1 at 0x1C0\n");

    // The JSON report is one line per file and gives numbers in decimal: offset 16 is 0x10, target
    // 460 is 0x1CC and cutStart 448 is 0x1C0. "written" is false because of -n.
    const Shell json = obsnip(dir, "--report=json -n unit.obj");
    EXPECT_EQ(json.exitCode, 0);
    ASSERT_EQ(lines(json.out).size(), 1u);
    for (const char* part :
         {"{\"file\":\"unit.obj\",\"status\":\"trimmed\",\"bytes\":64,\"relocations\":2,"
          "\"symbols\":7,\"written\":false",
          "{\"record\":10,\"name\":\"_compute\",\"reason\":\"duplicate\",\"keeper\":4}",
          "\"stillNamed\":[{\"record\":9,\"name\":\"$cut0\",\"was\":\"Finalization\","
          "\"relocations\":[{\"section\":2,\"offset\":16}],\"weakExternals\":[]}]",
          "\"intoCut\":[{\"section\":2,\"offset\":0,\"type\":\"DIR32\",\"symbol\":4,"
          "\"symbolName\":\"_compute\",\"target\":460,\"cutSection\":1,\"cutStart\":448}]"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
}

TEST(ManyFiles, ASymbolRemovedForTwoReasonsCountsOnce) {
    // The HandleFinally helper is defined past the cut start, and the
    // dropped relocation at 0x1F4 used it: the code took it, once.
    Object o = typicalUnit();
    // Index 5 in the builder's list is record 7 in the file, since auxiliary records take numbers
    // of their own in a COFF symbol table. The value 0x1F0 lies 0x30 bytes past the cut at 0x1C0,
    // so the symbol now falls in the removed code.
    o.symbols[5].section = 1;
    o.symbols[5].value = 0x1F0;
    TempDir dir;
    writeFile(dir / "unit.obj", build(o).bytes);
    const Shell r = obsnip(dir, "-v -n unit.obj");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // rfind with position 0 matches just at the start of the text, so this checks the first line
    // without fixing the rest. The total stays at 4, as for the unaltered unit.
    EXPECT_EQ(r.out.rfind("unit.obj: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n", 0),
              0u)
        << r.out;
    const std::string line = "  symbol 7 _System_HandleFinallyThunk: defined in the removed code\n";
    const size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    // The search resumes after the line already found, so a second entry for symbol 7 with another
    // reason would fail the test.
    EXPECT_EQ(r.out.find("symbol 7 ", at + line.size()), std::string::npos) << r.out;
}

TEST(ManyFiles, TheReportOfALibraryNamesItsMembers) {
    TempDir dir;
    writeFile(dir / "lib.a", buildArchive({{"plain.obj", plainObject(), {"_compute"}},
                                           {"unit.obj", unitObject(), {"_compute"}}},
                                          ArFormat::Gnu));
    const Shell r = obsnip(dir, "-v -n lib.a");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The text stops after "members; " since the member's own line, checked next, carries the
    // counts.
    EXPECT_NE(r.out.find("lib.a: trimmed (1 of 2 members; "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  member unit.obj: trimmed (64 bytes, 2 relocations, 4 symbols "
                         "removed)\n    section 1 (.text): cut at 0x1C0"),
              std::string::npos)
        << r.out;
    // A member with nothing to report is left out of the verbose text, though it still counts in
    // "1 of 2 members".
    EXPECT_EQ(r.out.find("member plain.obj"), std::string::npos) << r.out;
}

// Bytes after an object's last area are not written: the verbose report and
// the JSON say how many, also when nothing else changes and for a library's
// member; an object without such bytes has no such line.
TEST(ManyFiles, TheReportTellsTrailingBytesDropped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t trailing;
        bool library;
    };
    // The vector is taken by value, so the caller gets a lengthened copy and the filler lies after
    // everything the object's headers refer to.
    auto withTail = [](std::vector<uint8_t> bytes, size_t n) {
        bytes.insert(bytes.end(), n, 0xCC);
        return bytes;
    };
    const std::vector<Case> cases = {
        {"plain.obj", withTail(plainObject(), 16), 16, false},
        {"unit.obj", withTail(unitObject(), 3), 3, false},
        {"whole.obj", unitObject(), 0, false},
        {"lib.a",
         buildArchive({{"plain.obj", withTail(plainObject(), 16), {"_compute"}}}, ArFormat::Gnu),
         16, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / c.name, c.bytes);
        const std::string line =
            std::to_string(c.trailing) + " bytes after the last area dropped\n";
        const Shell text = obsnip(dir, std::string("-v -n ") + c.name);
        EXPECT_EQ(text.exitCode, 0) << c.name << "\n" << text.err;
        const size_t at = text.out.find(line);
        // Both sides are truth values: the line must be there when bytes trail and absent when
        // none do. For whole.obj this means that no "0 bytes after the last area dropped" is
        // printed.
        EXPECT_EQ(at != std::string::npos, c.trailing != 0) << c.name << "\n" << text.out;
        if (c.library) {
            EXPECT_NE(text.out.find("\n  member plain.obj: 0 symbols removed\n    " + line),
                      std::string::npos)
                << text.out;
        }
        const Shell json = obsnip(dir, std::string("--report=json -n ") + c.name);
        EXPECT_EQ(json.exitCode, 0) << c.name;
        // Unlike the text report, the JSON carries the field also when the count is 0.
        EXPECT_NE(json.out.find("\"trailingBytes\":" + std::to_string(c.trailing)),
                  std::string::npos)
            << c.name << "\n"
            << json.out;
        if (!c.library) { // and the bytes are indeed not written
            // This run comes last because it rewrites the file, while the two before it use -n and
            // need the original bytes.
            ASSERT_EQ(obsnip(dir, std::string("-i ") + c.name).exitCode, 0) << c.name;
            const std::vector<uint8_t> out = readFile(dir / c.name);
            // An upper bound rather than an exact size, because unit.obj loses its cut code,
            // relocations and symbols as well as the 3 trailing bytes.
            EXPECT_LE(out.size() + c.trailing, c.bytes.size()) << c.name;
        }
    }
}

// Refused command lines write nothing, print a short usage text on
// standard error and exit 1.
TEST(ManyFiles, RefusedCommandLinesTouchNothing) {
    for (const char* args :
         {"-x unit.obj", "--frobnicate unit.obj", "-i -d out unit.obj", "-v unit.obj", "-i",
          "-j 0 -i unit.obj", "-d", "--in-place=1 unit.obj", "-iz unit.obj"}) {
        // A fresh folder for every command line, so that one wrongly accepted cannot change what
        // the next one finds.
        TempDir dir;
        writeFile(dir / "unit.obj", unitObject());
        fs::create_directory(dir / "out");
        const Shell r = obsnip(dir, args);
        EXPECT_EQ(r.exitCode, 1) << args;
        EXPECT_EQ(r.out, "") << args;
        // The message must begin the error text, with the usage somewhere after it; its wording is
        // left open.
        EXPECT_EQ(r.err.rfind("obsnip: ", 0), 0u) << args << ": " << r.err;
        EXPECT_NE(r.err.find("Usage: obsnip"), std::string::npos) << args;
        EXPECT_EQ(readFile(dir / "unit.obj"), unitObject()) << args;
        EXPECT_TRUE(fs::is_empty(dir / "out")) << args;
    }
}

TEST(ManyFiles, SameFileNamesForOneFolderAreRefusedBeforeAnyWrite) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directory(dir / "out");
    // first.obj clashes with nothing and comes first on the command line. A run that found the
    // clash only on reaching b/x.obj would already have written out/first.obj, and the check for
    // an empty folder would fail.
    writeFile(dir / "first.obj", unitObject());
    writeFile(dir / "a/x.obj", unitObject());
    writeFile(dir / "b/x.obj", plainObject());
    const Shell r = obsnip(dir, "-d out first.obj a/x.obj b/x.obj");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "obsnip: a/x.obj and b/x.obj would both be written to out/x.obj\n");
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A missing output folder is a failure to write, exit code 4, not a refused command line with
    // code 1.
    const Shell missing = obsnip(dir, "-d nowhere first.obj");
    EXPECT_EQ(missing.exitCode, 4);
    EXPECT_EQ(missing.err, "obsnip: nowhere: No such directory\n");
    EXPECT_EQ(readFile(dir / "first.obj"), unitObject());
}

// An output that would be its own input: -d into the input's own folder,
// or -i given one file by two names. Both refused before any file is
// touched, since the inputs of -d stay as they are and two threads would
// trim one file at once.
TEST(ManyFiles, AnInputItsOwnOutputIsRefusedBeforeAnyWrite) {
    struct Case {
        const char* args;
        const char* err;
    };
    // The last two cases name one file by different spellings, once through "./" and once through
    // a symbolic link, so comparing the argument strings would not find them. In the first two, a
    // harmless or earlier file stands beside the clash to show that nothing is written before the
    // refusal.
    for (const Case& c : {
             Case{"-d . first.obj unit.obj",
                  "obsnip: first.obj would be written over itself in . (-i trims in place)\n"},
             Case{"-d sub first.obj sub/unit.obj",
                  "obsnip: sub/unit.obj would be written over itself in sub (-i trims in "
                  "place)\n"},
             Case{"-i unit.obj ./unit.obj", "obsnip: unit.obj and ./unit.obj are the same file\n"},
             Case{"-i unit.obj link.obj", "obsnip: unit.obj and link.obj are the same file\n"},
         }) {
        TempDir dir;
        fs::create_directory(dir / "sub");
        writeFile(dir / "first.obj", unitObject());
        writeFile(dir / "unit.obj", unitObject());
        writeFile(dir / "sub/unit.obj", unitObject());
        // The link target is relative to the folder holding the link, so it resolves to this
        // folder's unit.obj.
        fs::create_symlink("unit.obj", dir / "link.obj");
        const Shell r = obsnip(dir, c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        for (const char* name : {"first.obj", "unit.obj", "sub/unit.obj"})
            EXPECT_EQ(readFile(dir / name), unitObject()) << c.args << ": " << name;
    }
}

TEST(ManyFiles, DoubleDashEndsTheOptions) {
    TempDir dir;
    writeFile(dir / "-unit.obj", unitObject());
    // A file named like a real option shows that after "--" even that word is taken as a path.
    writeFile(dir / "--help", unitObject());
    const Shell r = obsnip(dir, "-i -- -unit.obj --help");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "-unit.obj: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n"
                     "--help: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n");
    EXPECT_NE(readFile(dir / "-unit.obj"), unitObject());

    // The one-file form takes "--" too, and is the one-file form still.
    writeFile(dir / "-single.obj", unitObject());
    const CommandResult single = runObsnipBinary({"--", (dir / "-single.obj").string()});
    // The banner and "Process OK...!" mark the one-file form; the many-file form would print a
    // "trimmed" line instead.
    EXPECT_EQ(single.exitCode, 0);
    EXPECT_EQ(single.output, Banner + "\nProcess OK...!\n");
}

struct Stamp {
    ino_t inode;
    struct timespec mtime;
};

// A non-fatal EXPECT is used since gtest's ASSERT macros need a function returning void. stat
// follows symbolic links, so the stamp is that of the target.
Stamp stampOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
}

// An hour ago, so a rewrite would show.
void ageFile(const fs::path& p) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    // utimes takes the access time first and the modification time second; both are set to the
    // same past moment.
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(utimes(p.c_str(), times), 0);
}

TEST(ManyFiles, AnUnchangedFileKeepsItsInodeAndTime) {
    const std::vector<Input> unchanged = {
        {"plain.obj", plainObject()},
        {"plain.lib",
         buildArchive({{"plain.obj", plainObject(), {"_compute"}}}, ArFormat::Microsoft)}};
    for (const Input& in : unchanged)
        for (const char* form : {"-i", "-i -v", "(one file)"}) {
            TempDir dir;
            writeFile(dir / in.name, in.bytes);
            ageFile(dir / in.name);
            const Stamp before = stampOf(dir / in.name);
            const bool single = std::string(form) == "(one file)";
            const Shell r = obsnip(dir, single ? in.name : std::string(form) + " " + in.name);
            EXPECT_EQ(r.exitCode, 0) << in.name << " " << form << ": " << r.err;
            if (single) {
                EXPECT_NE(r.out.find("\nProcess OK...!\n"), std::string::npos) << r.out;
            }
            // Both checks are needed: replacing the file by a renamed copy would change the inode,
            // while writing into it would keep the inode but change the time.
            const Stamp after = stampOf(dir / in.name);
            EXPECT_EQ(after.inode, before.inode) << in.name << " " << form;
            EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << in.name << " " << form;
            EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << in.name << " " << form;
            EXPECT_EQ(readFile(dir / in.name), in.bytes);
        }

    // A file that changes is replaced; with two paths the output is always
    // written, also when it equals the input.
    TempDir dir;
    writeFile(dir / "unit.obj", unitObject());
    ageFile(dir / "unit.obj");
    const Stamp before = stampOf(dir / "unit.obj");
    ASSERT_EQ(obsnip(dir, "-i unit.obj").exitCode, 0);
    // Comparing whole seconds is enough, as the old time lies an hour back.
    EXPECT_NE(stampOf(dir / "unit.obj").mtime.tv_sec, before.mtime.tv_sec);
    writeFile(dir / "plain.obj", plainObject());
    writeFile(dir / "copy.obj", plainObject());
    ageFile(dir / "copy.obj");
    const Stamp copy = stampOf(dir / "copy.obj");
    // copy.obj already holds the very bytes the run will produce, so the new time alone shows that
    // it was written.
    ASSERT_EQ(obsnip(dir, "plain.obj copy.obj").exitCode, 0);
    EXPECT_NE(stampOf(dir / "copy.obj").mtime.tv_sec, copy.mtime.tv_sec);
    EXPECT_EQ(readFile(dir / "copy.obj"), plainObject());
}

TEST(ManyFiles, AFifoIsTurnedAwayWithoutWaiting) {
    TempDir dir;
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and here
    // none ever does.
    ASSERT_EQ(mkfifo((dir / "pipe.obj").c_str(), 0600), 0);
    writeFile(dir / "unit.obj", unitObject());
    // A run that waited for a writer would be ended by timeout (exit 124).
    const Shell many =
        shell(dir.path(), "timeout 20 " + binary() + "-i pipe.obj unit.obj", "fifo-many");
    EXPECT_EQ(many.exitCode, 4);
    EXPECT_EQ(many.err, "obsnip: pipe.obj: Cannot read pipe.obj: not a regular file\n");
    // The failure of the first argument does not stop the run: unit.obj is still trimmed and
    // reported.
    EXPECT_EQ(many.out, "unit.obj: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n");
    const Shell single = shell(dir.path(), "timeout 20 " + binary() + "pipe.obj", "fifo-single");
    EXPECT_EQ(single.exitCode, 4);
    EXPECT_EQ(single.out, Banner + "\nError: Cannot read pipe.obj: not a regular file!\n");
    // A character device is turned away like the FIFO, also under -n, where nothing would be
    // written.
    const Shell device = obsnip(dir, "-n /dev/null");
    EXPECT_EQ(device.exitCode, 4);
    EXPECT_EQ(device.err, "obsnip: /dev/null: Cannot read /dev/null: not a regular file\n");
}

} // namespace
} // namespace obsnip::test

namespace obsnip::test {
namespace {

// Libraries of a megabyte and more are read where they lie, on threads of
// their own; several side by side in one run give what each alone gives.
TEST(ManyFiles, LargeLibrariesSideBySideGiveWhatEachAloneGives) {
    const fs::path mingw = "/usr/i686-w64-mingw32/lib";
    const std::vector<std::string> libs = {"libmincore.a", "libmingwex.a",  "libntdll.a",
                                           "libucrt.a",    "libkernel32.a", "libmsvcrt.a"};
    // One missing library skips the whole test, before anything is copied.
    for (const std::string& lib : libs)
        if (!fs::exists(mingw / lib))
            GTEST_SKIP() << "the mingw-w64 i686 libraries are not installed";
    TempDir dir;
    fs::create_directory(dir / "out");
    std::string line;
    for (const std::string& lib : libs) {
        // The libraries are copied so that the runs work on relative names inside the temporary
        // folder and the installed files stay out of it.
        fs::copy_file(mingw / lib, dir / lib);
        line.append(" ").append(lib);
    }
    const Shell many = shell(dir.path(), "timeout 120 " + binary() + "-d out" + line, "large");
    ASSERT_EQ(many.exitCode, 0) << many.err;
    EXPECT_EQ(lines(many.out).size(), libs.size()) << many.out;
    for (const std::string& lib : libs) {
        // alone.a is reused for every library. The exit code is asserted before the comparison, so
        // a failed run cannot leave the previous library's output to be compared.
        const Shell alone = obsnip(dir, lib + " alone.a");
        ASSERT_EQ(alone.exitCode, 0) << lib << ": " << alone.out;
        EXPECT_EQ(readFile(dir / "out" / lib), readFile(dir / "alone.a")) << lib;
    }
}

} // namespace
} // namespace obsnip::test
