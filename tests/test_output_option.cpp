// -o FILE: the one input's result written to a path of its own, as a build
// edge wants it: the option form's line, messages and exit codes; an output
// that already holds the result left untouched; what is refused touches
// nothing.
#include "archive_builder.h"
#include "coff_builder.h"
#include "file_stamp.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/time.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

Shell obsnip(const TempDir& dir, const std::string& args) {
    return shell(dir.path(), std::string("'") + OBSNIP_BINARY + "' " + args, "obsnip");
}

std::vector<uint8_t> unitObject() {
    return build(typicalUnit()).bytes;
}

std::vector<uint8_t> plainObject() {
    return build(plainUnit()).bytes;
}

std::vector<uint8_t> unitLibrary() {
    return buildArchive(
        {{"unit.obj", unitObject(), {"_compute"}}, {"plain.obj", plainObject(), {"_compute"}}},
        ArFormat::Gnu);
}

struct OutputCase {
    const char* name;
    std::string args; // the input is in.obj (or in.a), in the folder "src"
    bool library;
    int exitCode;
    std::string out, err;
    bool written;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputFile : public testing::TestWithParam<OutputCase> {};

// The result is the bytes the classic form writes for the input, or none.
TEST_P(OutputFile, WritesWhatTheClassicFormWrites) {
    const OutputCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    const std::string in = c.library ? "src/in.a" : "src/in.obj";
    const std::vector<uint8_t> bytes = c.library ? unitLibrary() : unitObject();
    writeFile(dir / in, bytes);
    const Shell r = obsnip(dir, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(dir / in), bytes);
    ASSERT_EQ(fs::exists(dir / "out/unit.obj"), c.written);
    if (c.written) {
        ASSERT_EQ(obsnip(dir, in + " classic").exitCode, 0);
        EXPECT_EQ(readFile(dir / "out/unit.obj"), readFile(dir / "classic"));
    }
    EXPECT_TRUE(leftoverTemporaries(dir / "out").empty());
}

const std::string Trimmed = "src/in.obj: trimmed (64 bytes, 2 relocations, 4 symbols removed)\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, OutputFile,
    testing::Values(
        OutputCase{"Short", "-o out/unit.obj src/in.obj", false, 0, Trimmed, "", true},
        OutputCase{"Attached", "-oout/unit.obj src/in.obj", false, 0, Trimmed, "", true},
        OutputCase{"Long", "--output=out/unit.obj src/in.obj", false, 0, Trimmed, "", true},
        OutputCase{"LongApart", "--output out/unit.obj src/in.obj", false, 0, Trimmed, "", true},
        OutputCase{"Verbose", "-v -o out/unit.obj src/in.obj", false, 0,
                   Trimmed +
                       "  section 1 (.text): cut at 0x1C0, 64 bytes, 2 of 5 relocations dropped\n"
                       "  symbol 6 _external_b: helper or unneeded external\n"
                       "  symbol 7 _System_HandleFinallyThunk: helper or unneeded external\n"
                       "  symbol 8 initialization: module symbol\n"
                       "  symbol 9 Finalization: module symbol\n"
                       "  symbol 9 stays as $cut0 (was Finalization), value 0, named by section 2 "
                       "relocation at 0x10\n",
                   "", true},
        OutputCase{"Library", "-o out/unit.obj src/in.a", true, 0,
                   "src/in.a: trimmed (1 of 2 members; 64 bytes, 2 relocations, 4 symbols "
                   "removed)\n",
                   "", true},
        OutputCase{"DryRun", "-n -o out/unit.obj src/in.obj", false, 0,
                   "src/in.obj: would be trimmed (64 bytes, 2 relocations, 4 symbols removed)\n",
                   "", false},
        OutputCase{"Missing", "-o out/unit.obj src/gone.obj", false, 2, "",
                   "obsnip: src/gone.obj: No such file or directory\n", false},
        OutputCase{"NoFolder", "-o out/sub/unit.obj src/in.obj", false, 4, "",
                   "obsnip: src/in.obj: Cannot write out/sub/unit.obj: No such file or "
                   "directory\n",
                   false}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(OutputFile, TheJsonReportSaysWhetherItWrote) {
    TempDir dir;
    writeFile(dir / "in.obj", unitObject());
    for (const char* written : {"true", "false"}) {
        // The first run writes unit.obj; after it, unit.obj holds the result.
        const Shell json = obsnip(dir, "--report=json -o unit.obj in.obj");
        ASSERT_EQ(json.exitCode, 0) << json.err;
        EXPECT_EQ(json.out.rfind(std::string("{\"file\":\"in.obj\",\"status\":\"trimmed\","
                                             "\"bytes\":64,\"relocations\":2,\"symbols\":4,"
                                             "\"written\":") +
                                     written,
                                 0),
                  0u)
            << json.out;
    }
}

// A build tool that goes by times (Ninja's restat, make) sees no change
// when the output already holds the result; any other output is replaced.
TEST(OutputFile, AnOutputThatHoldsTheResultKeepsItsInodeAndTime) {
    struct Case {
        const char* input;
        std::vector<uint8_t> bytes;
        size_t rawData; // a byte of kept code in the output, or 0
    };
    // Large enough that its raw data is copied from the input file, not
    // read: the kept code is compared where the input has it.
    const Built large =
        build(Object{.sections = {code(0x60000, {{0x0C, 2}, {0x50010, 2}}), data(0x10)},
                     .symbols = {sectionSymbol(".text", 1, 0x60000, 2), Symbol{"_compute", 0, 1},
                                 Symbol{"_other", 0, 0}, Symbol{"initialization", 0x50000, 1}}});
    for (const Case& c : {Case{"in.obj", unitObject(), 0}, Case{"plain.obj", plainObject(), 0},
                          Case{"large.obj", large.bytes, large.rawData[0] + 0x40000},
                          Case{"in.a", unitLibrary(), 0}}) {
        TempDir dir;
        writeFile(dir / c.input, c.bytes);
        ASSERT_EQ(obsnip(dir, std::string("-o out ") + c.input).exitCode, 0) << c.input;
        const std::vector<uint8_t> result = readFile(dir / "out");
        ageFile(dir / "out");
        const Stamp before = stampOf(dir / "out");
        const Shell again = obsnip(dir, std::string("-o out ") + c.input);
        EXPECT_EQ(again.exitCode, 0) << c.input << ": " << again.err;
        const Stamp after = stampOf(dir / "out");
        EXPECT_EQ(after.inode, before.inode) << c.input;
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << c.input;
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << c.input;

        // One byte different (in the raw data the output copies from the
        // input, or further on), or one byte longer: written anew.
        for (const size_t change : {c.rawData, result.size() / 2, result.size()}) {
            if (change == 0)
                continue;
            std::vector<uint8_t> stale = result;
            if (change == result.size())
                stale.push_back(0);
            else
                stale[change] ^= 1;
            writeFile(dir / "out", stale);
            ageFile(dir / "out");
            const Stamp old = stampOf(dir / "out");
            ASSERT_EQ(obsnip(dir, std::string("-o out ") + c.input).exitCode, 0) << c.input;
            EXPECT_EQ(readFile(dir / "out"), result) << c.input << " changed at " << change;
            EXPECT_NE(stampOf(dir / "out").mtime.tv_sec, old.mtime.tv_sec) << c.input;
        }
    }
}

// Refused before anything is read or written: usage on standard error,
// exit 1.
TEST(OutputFile, RefusedCommandLinesTouchNothing) {
    struct Case {
        const char* args;
        const char* error;
    };
    for (const Case& c : {
             Case{"-o out.obj in.obj other.obj", "-o takes exactly one input file, not 2"},
             Case{"-o out.obj -i in.obj", "-o and -i cannot be given together"},
             Case{"-d folder -o out.obj in.obj", "-o and -d cannot be given together"},
             Case{"-o", "option '-o' needs a file name"},
             Case{"--output= in.obj", "the output file is an empty name"},
             Case{"-o out.obj", "no input files"},
         }) {
        TempDir dir;
        writeFile(dir / "in.obj", unitObject());
        writeFile(dir / "other.obj", unitObject());
        fs::create_directory(dir / "folder");
        const Shell r = obsnip(dir, c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err.rfind(std::string("obsnip: ") + c.error + "\nUsage: obsnip", 0), 0u)
            << c.args << ": " << r.err;
        EXPECT_EQ(readFile(dir / "in.obj"), unitObject()) << c.args;
        EXPECT_EQ(readFile(dir / "other.obj"), unitObject()) << c.args;
        EXPECT_FALSE(fs::exists(dir / "out.obj")) << c.args;
        EXPECT_TRUE(fs::is_empty(dir / "folder")) << c.args;
    }
}

// The output naming the input, by any spelling, is refused as -d refuses
// an input in its own folder: nothing is read or written.
TEST(OutputFile, TheInputAsItsOwnOutputIsRefused) {
    for (const char* args : {"-o in.obj in.obj", "-o ./in.obj in.obj", "-o link.obj in.obj"}) {
        TempDir dir;
        writeFile(dir / "in.obj", unitObject());
        fs::create_symlink("in.obj", dir / "link.obj");
        const Shell r = obsnip(dir, args);
        EXPECT_EQ(r.exitCode, 1) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("would be written over itself"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(dir / "in.obj"), unitObject()) << args;
    }
}

} // namespace
} // namespace obsnip::test
