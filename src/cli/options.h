// The command line read into what a run is to do, without touching a file.
//
// Two forms. Without any option, `obsnip IN [OUT]` trims one object or
// library: the classic form, with its banner, messages and exit codes.
// With options, anywhere before "--" as GNU tools read them, any number of
// files:
//
//   obsnip -i [-n] [-v] [-j N] FILE...      each FILE trimmed in place
//   obsnip -d DIR [-n] [-v] [-j N] FILE...  each result written to DIR/<name>
//   obsnip -o OUT [-n] [-v] FILE            the one FILE's result written to OUT
//   obsnip -n [-v] [-j N] FILE...           analysed and reported, nothing written
//
// Short options may be bundled (-iv, -j8, -dout); long ones take their value
// after '=' or as the next argument. "--" ends the options (also in the one-
// file form: "obsnip -- -odd.obj"): a path that begins with "-" goes after
// it; "-" is a path. The whole line is read before anything is done with it,
// so an unknown option anywhere refuses it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace obsnip {

enum class ReportFormat { Text, Json };

struct Options {
    enum class Form {
        Single,  // obsnip IN [OUT]: no option given
        Many,    // -i, -d, -o or -n
        Help,    // -h, --help
        Version, // --version
    };
    Form form = Form::Single;
    bool inPlace = false;
    std::optional<std::string> outputDir;
    std::optional<std::string> outputFile; // -o: the one input's result goes there
    bool dryRun = false;
    bool verbose = false;
    ReportFormat report = ReportFormat::Text;
    unsigned jobs = 0; // 0: as many as the process may run on
    std::vector<std::string> paths;
};

// The most files worked at once, whatever -j says.
constexpr unsigned MaxJobs = 256;

struct ParsedOptions {
    Options options;
    std::optional<std::string> error; // what is wrong, for "obsnip: <error>"
};

// Reads the arguments after the program name.
ParsedOptions parseOptions(std::span<const std::string> args);

// The short usage text printed (to standard error) after a refused command line.
extern const char* const UsageText;

} // namespace obsnip
