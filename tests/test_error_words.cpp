// What the command line says for each kind of error, in the one-file form
// and in the many-file forms, and the exit code it picks: every kind's
// words with a file, a library member and a text in them, and the member's
// name cut at a NUL only in the one-file form.
#include "cli/errors.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <string>

namespace obsnip::test {
namespace {

using namespace std::string_literals;

struct WordsCase {
    const char* name;
    ErrorKind kind;
    std::string file, member, text;
    std::string classic, many;
    int exitCode;
};

class ErrorWords : public testing::TestWithParam<WordsCase> {};

TEST_P(ErrorWords, EachFormSaysItsOwnWordsWithTheKindsExitCode) {
    const WordsCase& c = GetParam();
    const Error e = Error(c.kind, c.text).inFile(c.file).inMember(c.member);
    EXPECT_EQ(errorWords(e, MessageForm::Classic), c.classic);
    EXPECT_EQ(errorWords(e, MessageForm::Many), c.many);
    EXPECT_EQ(exitCodeFor(c.kind), c.exitCode);
}

const std::string Ended = "the file ended before its size was read";
const std::string Outside = "the symbol table lies outside the file";
const std::string Member = "member a.obj at offset 68";
// A member name of the archive's bytes, with a NUL in it.
const std::string NulMember = "member a\0b.obj at offset 8"s;

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorWords,
    testing::Values(
        WordsCase{"MissingInput", ErrorKind::MissingInput, "gone.obj", "", "",
                  "gone.obj not exists", "No such file or directory", 2},
        WordsCase{"ReadFailure", ErrorKind::ReadFailure, "in.obj", "", Ended,
                  "Cannot read in.obj: " + Ended, "Cannot read in.obj: " + Ended, 4},
        WordsCase{"WriteFailure", ErrorKind::WriteFailure, "out.obj", "", "No space left on device",
                  "Cannot write out.obj: No space left on device",
                  "Cannot write out.obj: No space left on device", 4},
        WordsCase{"MalformedObject", ErrorKind::MalformedObject, "in.obj", "", Outside,
                  "Malformed COFF file: " + Outside, "Malformed COFF file: " + Outside, 3},
        WordsCase{"MalformedMember", ErrorKind::MalformedObject, "lib.a", Member, Outside,
                  "Malformed COFF file: " + Member + ": " + Outside,
                  "Malformed COFF file: " + Member + ": " + Outside, 3},
        WordsCase{"MalformedArchive", ErrorKind::MalformedArchive, "lib.a", NulMember,
                  "its size field is not a number", "Malformed archive: member a",
                  "Malformed archive: " + NulMember + ": its size field is not a number", 3},
        WordsCase{"OutputTooLarge", ErrorKind::OutputTooLarge, "big.obj", "",
                  "the output would be 4294967296 bytes",
                  "Output of big.obj too large: the output would be 4294967296 bytes",
                  "the output would be 4294967296 bytes", 6},
        WordsCase{"OutputTooLargeMember", ErrorKind::OutputTooLarge, "lib.a", Member,
                  "the library would be 4294967296 bytes",
                  "Output of lib.a too large: " + Member +
                      ": the library would be 4294967296 bytes",
                  Member + ": the library would be 4294967296 bytes", 6},
        WordsCase{"OutOfMemory", ErrorKind::OutOfMemory, "in.obj", "", "std::bad_alloc",
                  "Out of memory", "Out of memory", 4},
        WordsCase{"Internal", ErrorKind::Internal, "in.obj", "", "a step failed", "a step failed",
                  "a step failed", 4}),
    [](const testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

TEST(ErrorWords, AMissingInputThatIsAFolderIsOneInTheManyFileForms) {
    const TempDir dir;
    const Error e = Error(ErrorKind::MissingInput, "").inFile(dir.path().string());
    EXPECT_EQ(errorWords(e, MessageForm::Many), "Is a directory");
    EXPECT_EQ(errorWords(e, MessageForm::Classic), dir.path().string() + " not exists");
}

} // namespace
} // namespace obsnip::test
