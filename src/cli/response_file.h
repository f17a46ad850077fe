// Response files: in the many-file forms an argument "@FILE" stands for the
// arguments written in FILE, as lld-link, lib.exe and link.exe read them.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip {

// Splits the text of a response file into arguments by the rules of the
// Windows command line, which lld-link and llvm-lib follow for response
// files on every system: spaces, tabs and line breaks separate; double
// quotes group, and "" inside quotes is one literal quote; backslashes are
// literal except before a quote, where 2n of them are n backslashes and the
// quote groups, 2n+1 are n backslashes and a literal quote. `""` alone is an
// empty argument.
std::vector<std::string> splitWindowsArguments(std::string_view text);

// The text of a response file as UTF-8: without a UTF-8 byte-order mark,
// and UTF-16 (either byte order, told by its mark) converted. Nothing when
// the UTF-16 is broken: an odd number of bytes, or half a surrogate pair.
// Other bytes are taken as UTF-8, as given.
std::optional<std::string> responseFileText(std::string_view bytes);

// Response files may name response files, this deep at most (the one on
// the command line is the first).
constexpr size_t MaxResponseFileDepth = 16;
// The most a response file may hold.
constexpr size_t MaxResponseFileBytes = size_t{64} << 20;

struct ResponseFileFailure {
    enum class Kind {
        Unreadable, // the file could not be read: `error` says why
        Recursive,  // it names itself, directly or through others
        TooDeep,    // more than MaxResponseFileDepth nested
        NotText,    // broken UTF-16
    };
    Kind kind;
    std::string file;    // the response file, as named after its "@"
    std::string message; // what is wrong, for "obsnip: FILE: message"
    platform::SystemError error = 0;
};

struct ExpandedArguments {
    // The command line with every response file replaced by its arguments,
    // in place; empty when `failure` is set.
    std::vector<std::string> args;
    std::optional<ResponseFileFailure> failure;
};

// Reads a whole response file (platform::readWholeFile by default).
using ResponseFileReader = std::function<platform::SystemError(
    const std::string& path, std::string& bytes, platform::FileIdentity& identity)>;

// The command line (the program's name first) with its response files
// expanded, in the many-file forms only: when the first argument starts
// with "-", or an option comes before "--", every later argument "@FILE" (an "@" and at least one
// character) is replaced by the arguments in FILE, and each of those that is "@FILE" again by its
// own, a path relative to the current folder like every other path of the command line. A file that
// lists itself, directly or through others, is refused. Otherwise (the one-object form, whose input
// may be a file named "@unit.obj") the command line comes back unchanged. A file named "@x" is
// reached in the many-file forms as "./@x".
ExpandedArguments expandResponseFiles(const std::vector<std::string>& commandLine,
                                      const ResponseFileReader& read = {});

} // namespace obsnip
