// The command line read into what a run is to do: which form, which
// options, which paths, and what is refused.
#include "cli/options.h"

#include <gtest/gtest.h>

namespace obsnip {
namespace {

using Form = Options::Form;

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    // Expected, when the line is accepted.
    Form form = Form::Single;
    bool inPlace = false;
    std::optional<std::string> outputDir;
    std::optional<std::string> outputFile;
    // A dry run is enough for the many-file form, as {"-n", "a"} shows, whereas {"-v", "a"} is
    // refused because nothing says where the output goes.
    bool dryRun = false, verbose = false;
    // Choosing Json also turns verbose on: the row for --report=json expects verbose true though
    // its line has no -v.
    ReportFormat report = ReportFormat::Text;
    // Zero means no count was given; it cannot come from the line, since -j0 is refused. The last
    // count wins, so "-j", "2", "--jobs=5" gives 5, and in a bundle the rest of the argument is
    // the number: -ivj3 is -i, -v and 3 jobs.
    unsigned jobs = 0;
    // Options end at the first path or at a leading "--", which is itself dropped. After a path
    // even "--" is kept: {"-i", "a", "-v", "--", "b"} gives the paths a, -v, -- and b. Help and
    // version leave this empty, even with a path on the line.
    std::vector<std::string> paths;
    // Expected words of the refusal, when refused.
    const char* refused = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionsCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionParsing : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionParsing, ReadsTheLine) {
    const OptionsCase& c = GetParam();
    const ParsedOptions parsed = parseOptions(c.args);
    if (c.refused) {
        ASSERT_TRUE(parsed.error.has_value());
        EXPECT_NE(parsed.error->find(c.refused), std::string::npos) << *parsed.error;
        return;
    }
    ASSERT_FALSE(parsed.error.has_value()) << *parsed.error;
    const Options& o = parsed.options;
    EXPECT_EQ(o.form, c.form);
    EXPECT_EQ(o.inPlace, c.inPlace);
    EXPECT_EQ(o.outputDir, c.outputDir);
    EXPECT_EQ(o.outputFile, c.outputFile);
    EXPECT_EQ(o.dryRun, c.dryRun);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(o.report, c.report);
    EXPECT_EQ(o.jobs, c.jobs);
    EXPECT_EQ(o.paths, c.paths);
}

using Paths = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Lines, OptionParsing,
    testing::Values(
        // The one-file form: no option, whatever the paths.
        OptionsCase{.name = "NothingAtAll", .args = {}},
        OptionsCase{.name = "OnePath", .args = {"a.obj"}, .paths = Paths{"a.obj"}},
        OptionsCase{.name = "ThreePaths", .args = {"a", "b", "c"}, .paths = Paths{"a", "b", "c"}},
        OptionsCase{.name = "DashIsAPath", .args = {"-"}, .paths = Paths{"-"}},
        OptionsCase{.name = "DoubleDashAlone", .args = {"--", "-x.obj"}, .paths = Paths{"-x.obj"}},
        OptionsCase{.name = "AfterDoubleDashNothingIsAnOption",
                    .args = {"a.obj", "--", "-i"},
                    .paths = Paths{"a.obj", "-i"}},
        // Help and version, also with other options or paths.
        OptionsCase{.name = "ShortHelp", .args = {"-h"}, .form = Form::Help},
        OptionsCase{.name = "LongHelp", .args = {"--help", "a.obj"}, .form = Form::Help},
        OptionsCase{.name = "Version", .args = {"--version"}, .form = Form::Version},
        OptionsCase{.name = "VersionAfterOptions",
                    .args = {"-i", "--version", "a"},
                    .form = Form::Version,
                    .inPlace = true},
        OptionsCase{.name = "HelpAfterDoubleDashIsAPath",
                    .args = {"--", "--help"},
                    .paths = Paths{"--help"}},
        // The many-file forms.
        OptionsCase{.name = "InPlace",
                    .args = {"-i", "a", "b"},
                    .form = Form::Many,
                    .inPlace = true,
                    .paths = Paths{"a", "b"}},
        OptionsCase{.name = "InPlaceLong",
                    .args = {"--in-place", "a"},
                    .form = Form::Many,
                    .inPlace = true,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputDirSeparate",
                    .args = {"-d", "out", "a"},
                    .form = Form::Many,
                    .outputDir = "out",
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputDirAttached",
                    .args = {"-dout", "a"},
                    .form = Form::Many,
                    .outputDir = "out",
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputDirLongEquals",
                    .args = {"--output-dir=out dir", "a"},
                    .form = Form::Many,
                    .outputDir = "out dir",
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputDirLongSeparate",
                    .args = {"--output-dir", "-i", "a"},
                    .form = Form::Many,
                    .outputDir = "-i",
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputFileSeparate",
                    .args = {"-o", "out/a.obj", "a"},
                    .form = Form::Many,
                    .outputFile = "out/a.obj",
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputFileBundled",
                    .args = {"-vo", "out.obj", "a"},
                    .form = Form::Many,
                    .outputFile = "out.obj",
                    .verbose = true,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "OutputFileLong",
                    .args = {"--output=-x.obj", "-n", "a"},
                    .form = Form::Many,
                    .outputFile = "-x.obj",
                    .dryRun = true,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "DryRunAlone",
                    .args = {"-n", "a"},
                    .form = Form::Many,
                    .dryRun = true,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "Bundled",
                    .args = {"-ivj3", "a"},
                    .form = Form::Many,
                    .inPlace = true,
                    .verbose = true,
                    .jobs = 3,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "JobsSeparateAndLong",
                    .args = {"-j", "2", "--jobs=5", "-n", "a"},
                    .form = Form::Many,
                    .dryRun = true,
                    .jobs = 5,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "JsonReport",
                    .args = {"--report=json", "-n", "a"},
                    .form = Form::Many,
                    .dryRun = true,
                    .verbose = true,
                    .report = ReportFormat::Json,
                    .paths = Paths{"a"}},
        OptionsCase{.name = "DoubleDashBeforeAPathLikeAnOption",
                    .args = {"-i", "--", "-a.obj", "--help"},
                    .form = Form::Many,
                    .inPlace = true,
                    .paths = Paths{"-a.obj", "--help"}},
        // Options anywhere before "--", as GNU tools read them.
        OptionsCase{.name = "OptionsAfterThePaths",
                    .args = {"-i", "a", "-v", "--", "b", "-n"},
                    .form = Form::Many,
                    .inPlace = true,
                    .verbose = true,
                    .paths = Paths{"a", "b", "-n"}},
        OptionsCase{.name = "AnOptionAfterTheOnlyPathIsTheManyFileForm",
                    .args = {"a.obj", "-i"},
                    .form = Form::Many,
                    .inPlace = true,
                    .paths = Paths{"a.obj"}},
        OptionsCase{.name = "OptionValuesBetweenPaths",
                    .args = {"a", "-d", "out", "b", "--jobs", "2", "c"},
                    .form = Form::Many,
                    .outputDir = "out",
                    .jobs = 2,
                    .paths = Paths{"a", "b", "c"}},
        OptionsCase{.name = "OutputFileAfterItsInput",
                    .args = {"src/a.obj", "-o", "out/a.obj"},
                    .form = Form::Many,
                    .outputFile = "out/a.obj",
                    .paths = Paths{"src/a.obj"}},
        OptionsCase{.name = "DashBetweenPathsIsAPath",
                    .args = {"a", "-", "-n"},
                    .form = Form::Many,
                    .dryRun = true,
                    .paths = Paths{"a", "-"}},
        // Refused.
        OptionsCase{.name = "UnknownAfterThePaths",
                    .args = {"-i", "a", "b", "--strip"},
                    .refused = "unknown option '--strip'"},
        OptionsCase{.name = "UnknownAfterTheClassicPaths",
                    .args = {"in.obj", "out.obj", "-x"},
                    .refused = "unknown option '-x'"},
        OptionsCase{.name = "UnknownShort", .args = {"-x", "a"}, .refused = "unknown option '-x'"},
        OptionsCase{.name = "UnknownInABundle", .args = {"-iq", "a"}, .refused = "'-q'"},
        OptionsCase{.name = "UnknownLong", .args = {"--strip", "a"}, .refused = "'--strip'"},
        OptionsCase{
            .name = "FlagWithAValue", .args = {"--in-place=yes", "a"}, .refused = "no value"},
        OptionsCase{.name = "DirectoryMissing", .args = {"-d"}, .refused = "needs a directory"},
        OptionsCase{.name = "DirectoryEmpty", .args = {"-d", "", "a"}, .refused = "empty"},
        OptionsCase{.name = "JobsMissing", .args = {"-i", "-j"}, .refused = "needs a number"},
        OptionsCase{.name = "JobsZero", .args = {"-j0", "-i", "a"}, .refused = "'0'"},
        OptionsCase{.name = "JobsNotANumber", .args = {"-j", "x2", "-i", "a"}, .refused = "'x2'"},
        OptionsCase{.name = "JobsTrailing", .args = {"--jobs=4k", "-i", "a"}, .refused = "'4k'"},
        OptionsCase{
            .name = "ReportUnknown", .args = {"--report=xml", "-n", "a"}, .refused = "json"},
        OptionsCase{
            .name = "InPlaceAndDirectory", .args = {"-i", "-d", "out", "a"}, .refused = "together"},
        OptionsCase{.name = "OutputFileAndInPlace",
                    .args = {"-o", "x", "-i", "a"},
                    .refused = "-o and -i cannot be given together"},
        OptionsCase{.name = "OutputFileAndDirectory",
                    .args = {"-d", "out", "--output=x", "a"},
                    .refused = "-o and -d cannot be given together"},
        OptionsCase{.name = "OutputFileOfTwoInputs",
                    .args = {"-o", "x", "a", "b"},
                    .refused = "-o takes exactly one input file, not 2"},
        OptionsCase{.name = "OutputFileMissing", .args = {"-o"}, .refused = "needs a file name"},
        OptionsCase{.name = "NoWhereToWrite", .args = {"-v", "a"}, .refused = "-i"},
        OptionsCase{.name = "NoFiles", .args = {"-i"}, .refused = "no input files"},
        OptionsCase{
            .name = "NoFilesAfterDoubleDash", .args = {"-n", "--"}, .refused = "no input files"}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace obsnip
