#include "cli/options.h"

#include <charconv>
#include <string_view>

namespace obsnip {

const char* const UsageText = "Usage: obsnip <input obj> [output obj]\n"
                              "       obsnip -i [-n] [-v] [-j N] FILE...\n"
                              "       obsnip -d DIR [-n] [-v] [-j N] FILE...\n"
                              "       obsnip -o OUT [-n] [-v] FILE\n"
                              "       obsnip -n [-v] [-j N] FILE...\n"
                              "Try 'obsnip --help' for more information.\n";

namespace {

// from_chars skips no blanks and takes no sign for an unsigned type, so " 8", "+8" and "-1" are
// refused. Comparing the end pointer refuses trailing text such as "8x", and an overflowing number
// comes back as an error code. Zero is refused because Options::jobs uses it for "not given".
std::optional<unsigned> jobCount(std::string_view text) {
    unsigned n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n == 0)
        return std::nullopt;
    return n;
}

} // namespace

ParsedOptions parseOptions(std::span<const std::string> args) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    bool anyOption = false; // one that selects the many-file form
    auto fail = [&](std::string error) {
        parsed.error = std::move(error);
        return parsed;
    };

    size_t k = 0;
    // The value of an option that takes one: `attached` (after '=' or the
    // option letter) when there is one, else the next argument.
    // `attached` is null when the option has none.
    auto value = [&](const std::string_view* attached) -> std::optional<std::string> {
        if (attached)
            return std::string(*attached);
        if (k + 1 >= args.size())
            return std::nullopt;
        return args[++k];
    };
    auto setJobs = [&](const std::optional<std::string>& text,
                       std::string_view option) -> std::optional<std::string> {
        if (!text)
            return "option '" + std::string(option) + "' needs a number";
        const std::optional<unsigned> n = jobCount(*text);
        if (!n)
            return "invalid job count '" + *text + "': a whole number of at least 1 is needed";
        o.jobs = *n;
        anyOption = true;
        return std::nullopt;
    };
    auto setDir = [&](const std::optional<std::string>& dir,
                      std::string_view option) -> std::optional<std::string> {
        if (!dir)
            return "option '" + std::string(option) + "' needs a directory";
        if (dir->empty())
            return std::string("the output directory is an empty name");
        o.outputDir = *dir;
        anyOption = true;
        return std::nullopt;
    };
    auto setOutput = [&](const std::optional<std::string>& file,
                         std::string_view option) -> std::optional<std::string> {
        if (!file)
            return "option '" + std::string(option) + "' needs a file name";
        if (file->empty())
            return std::string("the output file is an empty name");
        o.outputFile = *file;
        anyOption = true;
        return std::nullopt;
    };

    for (; k < args.size(); ++k) {
        const std::string_view arg = args[k];
        if (arg == "--") {
            o.paths.insert(o.paths.end(), args.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                           args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            o.paths.emplace_back(arg); // a path ("-" is one); options may follow
            continue;
        }
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            const std::string_view name = arg.substr(0, eq);
            const std::string_view after =
                eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
            const std::string_view* attached = eq == std::string_view::npos ? nullptr : &after;
            auto flag = [&](bool& field) -> std::optional<std::string> {
                if (attached)
                    return "option '" + std::string(name) + "' takes no value";
                field = true;
                anyOption = true;
                return std::nullopt;
            };
            std::optional<std::string> error;
            if (name == "--help" && !attached) {
                o.form = Options::Form::Help;
                return parsed;
            } else if (name == "--version" && !attached) {
                o.form = Options::Form::Version;
                return parsed;
            } else if (name == "--in-place") {
                error = flag(o.inPlace);
            } else if (name == "--dry-run") {
                error = flag(o.dryRun);
            } else if (name == "--verbose") {
                error = flag(o.verbose);
            } else if (name == "--output-dir") {
                error = setDir(value(attached), name);
            } else if (name == "--output") {
                error = setOutput(value(attached), name);
            } else if (name == "--jobs") {
                error = setJobs(value(attached), name);
            } else if (name == "--report") {
                if (attached && *attached == "text") {
                    o.report = ReportFormat::Text;
                } else if (attached && *attached == "json") {
                    o.report = ReportFormat::Json;
                } else {
                    error = "option '--report' takes '=text' or '=json'";
                }
                o.verbose = true;
                anyOption = true;
            } else {
                error = "unknown option '" + std::string(name) + "'";
            }
            if (error)
                return fail(*error);
            continue;
        }
        // A bundle of short options: -ivn, -j8, -dout.
        for (size_t at = 1; at < arg.size(); ++at) {
            const char letter = arg[at];
            const std::string option = std::string("-") + letter;
            const std::string_view after = arg.substr(at + 1);
            const std::string_view* rest = after.empty() ? nullptr : &after;
            std::optional<std::string> error;
            switch (letter) {
            case 'h':
                o.form = Options::Form::Help;
                return parsed;
            case 'i':
                o.inPlace = anyOption = true;
                continue;
            case 'n':
                o.dryRun = anyOption = true;
                continue;
            case 'v':
                o.verbose = anyOption = true;
                continue;
            case 'd':
                error = setDir(value(rest), option);
                break;
            case 'j':
                error = setJobs(value(rest), option);
                break;
            case 'o':
                error = setOutput(value(rest), option);
                break;
            default:
                return fail("unknown option '" + option + "'");
            }
            if (error)
                return fail(*error);
            break; // the rest of the bundle was the value
        }
    }

    if (!anyOption)
        return parsed; // the one-file form, whatever the number of paths
    o.form = Options::Form::Many;
    if (o.inPlace && o.outputDir)
        return fail("-i and -d cannot be given together");
    if (o.outputFile && (o.inPlace || o.outputDir))
        return fail(std::string("-o and ") + (o.inPlace ? "-i" : "-d") +
                    " cannot be given together");
    if (!o.inPlace && !o.outputDir && !o.outputFile && !o.dryRun)
        return fail("say where the results go: -i (in place), -d DIR or -o FILE, or -n to write "
                    "nothing");
    if (o.paths.empty())
        return fail("no input files");
    if (o.outputFile && o.paths.size() != 1)
        return fail("-o takes exactly one input file, not " + std::to_string(o.paths.size()));
    return parsed;
}

} // namespace obsnip
