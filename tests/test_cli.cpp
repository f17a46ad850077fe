// The command line through the real binary: messages, exit codes, which file
// is written, and that rejected runs leave every file as it was.
#include "coff_builder.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// The relocations name symbol table records, not elements of the list: the section symbol takes a
// second, auxiliary record, so _compute is record 2 and _System_HandleFinally is record 3. A
// symbol put in front of them shifts these numbers. The relocation at 0x30 lies where
// "initialization" begins, so trimming has something to take.
std::vector<uint8_t> sampleObject() {
    Object o;
    o.sections = {code(0x40, {{0x04, 2}, {0x30, 3}}), data(0x10)};
    o.symbols = {sectionSymbol(".text", 1, 0x40, 2), Symbol{"_compute", 0, 1},
                 Symbol{"_System_HandleFinally", 0, 0}, Symbol{"initialization", 0x30, 1},
                 Symbol{"Finalization", 0x38, 1}};
    return build(o).bytes;
}

// A file of another machine, large enough that only its first bytes are
// read to tell so.
std::vector<uint8_t> largeX64File() {
    std::vector<uint8_t> bytes(512 * 1024, 0xCC);
    bytes[0] = 0x64;
    bytes[1] = 0x86;
    return bytes;
}

// One run of the binary with what it must print, return and leave on disk. The placeholders let
// the table be written before a temporary directory exists.
struct CliCase {
    const char* name;
    std::vector<uint8_t> input; // written to "in.obj" unless empty and missing
    // Tells a missing file from an empty one, since both have an empty input: "MissingInput"
    // creates nothing and exits with 2, "EmptyFile" creates zero bytes and exits with 0.
    bool createInput;
    // An argument that is not exactly "@" is joined to the temporary directory, so "out.obj"
    // becomes a file inside it.
    std::vector<std::string> extraArgs; // after the input path; "@" stands for the temp dir
    int exitCode;
    std::string messages; // after the banner; "%s" stands for the input path
    // Looked at only when createInput is true.
    bool inputChanges;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

class Cli : public testing::TestWithParam<CliCase> {};

// Compares the whole output, not a part of it, so a stray line or a missing blank line fails the
// case too.
TEST_P(Cli, PrintsItsMessagesAndExitCode) {
    const CliCase& c = GetParam();
    TempDir dir;
    const fs::path input = dir / "in.obj";
    if (c.createInput)
        writeFile(input, c.input);
    std::vector<std::string> args = {input.string()};
    for (const std::string& a : c.extraArgs)
        args.push_back(a == "@" ? dir.path().string() : (dir / a).string());
    // "@" in the messages stands for the temporary directory too.
    const CommandResult r = runObsnipBinary(args);

    std::string expected = c.messages;
    // Only the first "%s" and the first "@" are replaced, so a message can hold one of each. For
    // "OutputParentMissing", "@/no/such/out.obj" becomes the full path the binary was given.
    if (auto at = expected.find("%s"); at != std::string::npos)
        expected.replace(at, 2, input.string());
    if (auto at = expected.find('@'); at != std::string::npos)
        expected.replace(at, 1, dir.path().string());
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, Banner + expected);
    // With no input created there is nothing to read back, and "MissingInput" ends its checks on
    // the input here.
    if (c.createInput) {
        if (c.inputChanges)
            EXPECT_NE(readFile(input), c.input);
        else
            EXPECT_EQ(readFile(input), c.input);
    }
    // Holds for failed writes as well: a run that could not put its output in place must still
    // have removed its temporary file.
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

// Starts with the blank line that parts it from the banner or from a warning, so it can be
// appended to either.
const std::string Ok = "\nProcess OK...!\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, Cli,
    testing::Values(
        CliCase{"MissingInput", {}, false, {}, 2, "\nError: %s not exists!\n", false},
        CliCase{"EmptyFile", {}, true, {}, 0, "\nError: Invalid file size!\n", false},
        CliCase{"OneByteFile", {0x4C}, true, {}, 0, "\nError: Invalid COFF format!\n", false},
        CliCase{"WrongMachine",
                {0x64, 0x86, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                true,
                {},
                0,
                "\nError: Invalid COFF format!\n",
                false},
        CliCase{"LargeWrongMachine",
                largeX64File(),
                true,
                {},
                0,
                "\nError: Invalid COFF format!\n",
                false},
        CliCase{"ShorterThanHeader",
                {0x4C, 0x01, 0, 0},
                true,
                {},
                3,
                "\nError: Malformed COFF file: the file is shorter than its file header!\n",
                false},
        CliCase{"ValidInPlace", sampleObject(), true, {}, 0, Ok, true},
        CliCase{"ValidToSecondPath", sampleObject(), true, {"out.obj"}, 0, Ok, false},
        CliCase{"ThreeArgumentsRewriteInPlace",
                sampleObject(),
                true,
                {"out.obj", "extra"},
                0,
                "\nWarning: arguments after the second are ignored!\n" + Ok,
                true},
        CliCase{"OutputIsADirectory",
                sampleObject(),
                true,
                {"@"},
                4,
                "\nError: Cannot write @: Is a directory!\n",
                false},
        CliCase{"OutputParentMissing",
                sampleObject(),
                true,
                {"no/such/out.obj"},
                4,
                "\nError: Cannot write @/no/such/out.obj: No such file or directory!\n",
                false}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// Even without an argument the banner is printed, but the exit code is 1, not 0.
TEST(Cli, NoArgumentPrintsTheBannerAlone) {
    const CommandResult r = runObsnipBinary({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, Banner);
}

TEST(Cli, HelpAndVersionAreOptionsBeforeThePaths) {
    // The version is the banner's first line with its line break, taken from Banner so that a new
    // version number needs no change here.
    const std::string version = Banner.substr(0, Banner.find('\n') + 1);
    EXPECT_EQ(runObsnipBinary({"--version"}).output, version);
    EXPECT_EQ(runObsnipBinary({"--version"}).exitCode, 0);
    const CommandResult help = runObsnipBinary({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind from position 0 matches only at the start, so this demands that the help opens with
    // the banner. It asserts, as the checks below would say little about a wrong text.
    ASSERT_EQ(help.output.rfind(Banner + "\n", 0), 0u) << help.output;
    for (const char* part :
         {"obsnip <input obj> <output obj>", "--version", "Exit codes", "--in-place",
          "--output-dir=DIR", "--dry-run", "--verbose", "--jobs=N", "--report=json", "--help"})
        EXPECT_NE(help.output.find(part), std::string::npos) << part;
    EXPECT_EQ(runObsnipBinary({"-h"}).output, help.output);
    EXPECT_EQ(runObsnipBinary({"-h"}).exitCode, 0);
    // Before the paths, with other arguments too.
    EXPECT_EQ(runObsnipBinary({"--help", "out.obj"}).output, help.output);
    // The option wins over the work asked for: x.obj does not exist, and the output holds no
    // complaint about it.
    EXPECT_EQ(runObsnipBinary({"-i", "--version", "x.obj"}).output, version);

    // After "--" they are paths.
    const CommandResult asPath = runObsnipBinary({"--", "--help"});
    // Exit code 2 is the one for a missing input, which shows that "--help" was looked up as a
    // file.
    EXPECT_EQ(asPath.exitCode, 2);
    EXPECT_EQ(asPath.output, Banner + "\nError: --help not exists!\n");
}

// The leading "./" keeps the argument from starting with a dash. The name must be relative for
// that, so the test enters the directory first. The working directory belongs to the whole process
// and is put back before any check, so that later tests do not inherit it.
TEST(Cli, AFileNamedLikeAnOptionIsReachedThroughItsPath) {
    TempDir dir;
    writeFile(dir / "--help", sampleObject());
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const CommandResult r = runObsnipBinary({"./--help"});
    fs::current_path(cwd);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, Banner + "\nProcess OK...!\n");
    EXPECT_NE(readFile(dir / "--help"), sampleObject());
}

// Three ways for a path to name no readable file, all answered alike with exit code 2: a
// directory, a file under a missing folder, and a name of 300 characters, beyond the 255 that
// common file systems allow.
TEST(Cli, DirectoriesAndMissingParentsDoNotExist) {
    TempDir dir;
    for (const std::string& path : {dir.path().string(), (dir / "missing/x.obj").string(),
                                    (dir / std::string(300, 'n')).string()}) {
        const CommandResult r = runObsnipBinary({path});
        EXPECT_EQ(r.exitCode, 2) << path;
        EXPECT_EQ(r.output, Banner + "\nError: " + path + " not exists!\n");
    }
}

// The output of the two-path run serves as the expected result of the in-place run, so both ways
// of writing must give the same bytes. With a third argument the second path is dropped too:
// in2.obj is rewritten and other.obj never appears.
TEST(Cli, SecondPathGetsTheOutputAndThreeArgumentsIgnoreTheRest) {
    TempDir dir;
    const std::vector<uint8_t> object = sampleObject();
    writeFile(dir / "in.obj", object);
    ASSERT_EQ(runObsnipBinary({(dir / "in.obj").string(), (dir / "out.obj").string()}).exitCode, 0);
    const std::vector<uint8_t> output = readFile(dir / "out.obj");
    EXPECT_LT(output.size(), object.size());

    writeFile(dir / "in2.obj", object);
    ASSERT_EQ(
        runObsnipBinary({(dir / "in2.obj").string(), (dir / "other.obj").string(), "x"}).exitCode,
        0);
    EXPECT_EQ(readFile(dir / "in2.obj"), output);
    EXPECT_FALSE(fs::exists(dir / "other.obj"));
}

TEST(Cli, PathsOfAnyLength) {
    TempDir dir;
    fs::path deep = dir.path();
    // Folders of 40 characters are stacked until the path reaches 300, so the path is long while
    // every single name stays within the usual limit for a name.
    while (deep.string().size() < 300)
        deep /= std::string(40, 'd');
    fs::create_directories(deep);
    const fs::path input = deep / "in.obj";
    const fs::path output = deep / (std::string(120, 'o') + ".obj");
    ASSERT_GT(output.string().size(), 300u);
    writeFile(input, sampleObject());
    const CommandResult r = runObsnipBinary({input.string(), output.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_TRUE(leftoverTemporaries(deep).empty());
}

// The size is 2^32 + 16, which would pass for 16 if it were cut to 32 bits. The first two bytes
// are the i386 machine number, so the run gets past the format check and has to judge the size.
TEST(Cli, FilesBeyondFourGibibytesAreMalformed) {
    TempDir dir;
    const fs::path input = dir / "huge.obj";
    writeFile(input, {0x4C, 0x01});
    std::error_code ec;
    fs::resize_file(input, (uint64_t{1} << 32) + 16, ec); // sparse: no disk space taken
    // Some file systems have no sparse files or no files of this size; that says nothing about the
    // binary, so the test is skipped there.
    if (ec)
        GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    const CommandResult r = runObsnipBinary({input.string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("Malformed COFF file: the file is larger than 4 GiB"),
              std::string::npos);
    // Comparing the size avoids reading 4 GiB back.
    EXPECT_EQ(fs::file_size(input), (uint64_t{1} << 32) + 16);
}

TEST(Cli, MalformedInputIsLeftAlone) {
    TempDir dir;
    std::vector<uint8_t> object = sampleObject();
    // 0x01000000 records of 18 bytes would need about 302 million bytes, far more than this small
    // object has.
    store32(object.data() + 12, 0x01000000); // NumberOfSymbols far past the end
    writeFile(dir / "in.obj", object);
    const CommandResult r = runObsnipBinary({(dir / "in.obj").string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output,
              Banner + "\nError: Malformed COFF file: the symbol table lies outside the file!\n");
    EXPECT_EQ(readFile(dir / "in.obj"), object);
}

} // namespace
} // namespace obsnip::test
