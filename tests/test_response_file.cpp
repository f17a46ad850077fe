// Response files: the Windows rules of splitting their text, their
// encodings, and their expansion on the command line (nested, refused when
// they recur, unreadable ones named).
#include "cli/response_file.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace obsnip::test {
namespace {

using Args = std::vector<std::string>;

TEST(ResponseFile, SplitsByTheWindowsRules) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        Args args;
    } cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"a b\tc\r\nd\n", {"a", "b", "c", "d"}},
        {"a\0b"sv, {"a", "b"}},
        {"\"with space.obj\" b", {"with space.obj", "b"}},
        {"pre\"fix mid\"dle", {"prefix middle"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        // Quoted to the end, as the C runtime reads a command line (LLVM
        // drops such a last argument; nothing is dropped here).
        {"\"unclosed quote", {"unclosed quote"}},
        {"a \"", {"a", ""}},
        // Backslashes are literal unless a quote follows.
        {"C:\\dir\\unit.obj", {"C:\\dir\\unit.obj"}},
        {"C:\\dir\\ \\\\server\\share\\", {"C:\\dir\\", "\\\\server\\share\\"}},
        {"\\\\\\", {"\\\\\\"}},
        // 2n backslashes and a quote: n backslashes, the quote groups.
        {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},
        // 2n+1: n backslashes and a literal quote.
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\\\"b c", {"a\\\"b", "c"}},
        {"\"in \\\"quotes\\\"\"", {"in \"quotes\""}},
        // "" inside quotes is one literal quote and keeps the quoting.
        {"\"say \"\"hi\"\" there\"", {"say \"hi\" there"}},
        {"\"a\"\"\"", {"a\""}},
        // Single quotes and other characters are nothing special.
        {"'a b' $x %y% *.obj", {"'a", "b'", "$x", "%y%", "*.obj"}},
        {"\xC3\xBC"
         "ber.obj \"\xD0\xBC \xD0\xB4\"",
         {"\xC3\xBC"
          "ber.obj",
          "\xD0\xBC \xD0\xB4"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitWindowsArguments(c.text), c.args) << c.text;
}

TEST(ResponseFile, ItsTextInEachEncoding) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"a.obj b.obj", "a.obj b.obj"},
        {"\xEF\xBB\xBF"
         "a.obj",
         "a.obj"},
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        // UTF-16 little-endian: "a ü €" and a character past the BMP (U+1F600).
        {"\xFF\xFE"
         "a\0 \0\xFC\0 \0\xAC\x20\x3D\xD8\x00\xDE"s,
         "a \xC3\xBC \xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFE\xFF"
         "\0a\0 \0b"s,
         "a b"},
        {"\xFF\xFE"s, ""},
        {"\xFF\xFE"
         "a"s,
         std::nullopt}, // half a unit
        {"\xFF\xFE"
         "\x3D\xD8"s,
         std::nullopt}, // a high surrogate at the end
        {"\xFF\xFE"
         "\x3D\xD8"
         "a\0"s,
         std::nullopt}, // then no low one
        {"\xFF\xFE"
         "\x00\xDE"s,
         std::nullopt},                   // a low one alone
        {"\xC3\xBC\xFF", "\xC3\xBC\xFF"}, // no mark: bytes as given
    };
    for (const Case& c : cases)
        EXPECT_EQ(responseFileText(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

// Files in memory, each its own identity unless given another's.
struct FakeFiles {
    std::map<std::string, std::string> text;
    std::map<std::string, std::string> sameFileAs;
    std::vector<std::string> reads;

    ResponseFileReader reader() {
        return [this](const std::string& path, std::string& bytes,
                      platform::FileIdentity& identity) -> platform::SystemError {
            reads.push_back(path);
            const std::string name = sameFileAs.count(path) ? sameFileAs[path] : path;
            const auto found = text.find(name);
            if (found == text.end())
                return 2;
            bytes = found->second;
            identity = {1, static_cast<uint64_t>(std::distance(text.begin(), found)) + 1};
            return 0;
        };
    }
};

TEST(ResponseFile, ExpandsInTheManyFileFormsOnly) {
    FakeFiles files;
    files.text = {{"list", "a.obj \"b c.obj\"\n@more"},
                  {"more", "-v d.obj"},
                  {"empty", ""},
                  {"opts", "-d out"}};
    struct Case {
        Args commandLine;
        Args expanded;
    } cases[] = {
        {{"obsnip", "-i", "@list", "e.obj"},
         {"obsnip", "-i", "a.obj", "b c.obj", "-v", "d.obj", "e.obj"}},
        {{"obsnip", "-i", "@empty", "x.obj"}, {"obsnip", "-i", "x.obj"}},
        {{"obsnip", "-n", "@opts", "@empty", "@list"},
         {"obsnip", "-n", "-d", "out", "a.obj", "b c.obj", "-v", "d.obj"}},
        {{"obsnip", "--", "@list"}, {"obsnip", "--", "a.obj", "b c.obj", "-v", "d.obj"}},
        // "@" alone is no response file.
        {{"obsnip", "-i", "@", "./@list"}, {"obsnip", "-i", "@", "./@list"}},
        // An option after the paths makes a many-file form all the same.
        {{"obsnip", "@list", "-i"}, {"obsnip", "a.obj", "b c.obj", "-v", "d.obj", "-i"}},
        // The one-object form keeps its paths, "@list" a file of that name.
        {{"obsnip", "@list"}, {"obsnip", "@list"}},
        {{"obsnip", "@list", "--", "-i"}, {"obsnip", "@list", "--", "-i"}},
        {{"obsnip", "in.obj", "@list"}, {"obsnip", "in.obj", "@list"}},
        {{"obsnip"}, {"obsnip"}},
    };
    for (const Case& c : cases) {
        const ExpandedArguments r = expandResponseFiles(c.commandLine, files.reader());
        EXPECT_FALSE(r.failure) << testing::PrintToString(c.commandLine) << r.failure->message;
        EXPECT_EQ(r.args, c.expanded) << testing::PrintToString(c.commandLine);
    }
    files.reads.clear();
    expandResponseFiles({"obsnip", "@list", "@more"}, files.reader());
    EXPECT_TRUE(files.reads.empty());
}

TEST(ResponseFile, RefusesWhatCannotBeExpanded) {
    FakeFiles files;
    files.text = {{"self", "a.obj @self"},
                  {"one", "@two"},
                  {"two", "b.obj @one"},
                  {"alias", "@./alias"},
                  {"twice", "@leaf @leaf"},
                  {"leaf", "x.obj"},
                  {"missing-inner", "a.obj @gone"},
                  {"utf16", std::string("\xFF\xFE\x3D\xD8", 4)}};
    files.sameFileAs = {{"./alias", "alias"}};
    using Kind = ResponseFileFailure::Kind;
    struct Case {
        Args commandLine;
        Kind kind;
        std::string file, message;
    } cases[] = {
        {{"obsnip", "-i", "@gone"},
         Kind::Unreadable,
         "gone",
         "cannot read the response file: " + platform::errorText(2)},
        {{"obsnip", "-i", "@missing-inner"},
         Kind::Unreadable,
         "gone",
         "cannot read the response file: " + platform::errorText(2)},
        {{"obsnip", "-i", "@self"},
         Kind::Recursive,
         "self",
         "the response file includes itself (self -> self)"},
        {{"obsnip", "-i", "@one"},
         Kind::Recursive,
         "one",
         "the response file includes itself (one -> two -> one)"},
        // The same file under another name is the same file.
        {{"obsnip", "-i", "@alias"},
         Kind::Recursive,
         "./alias",
         "the response file includes itself (alias -> ./alias)"},
        {{"obsnip", "-i", "@utf16"},
         Kind::NotText,
         "utf16",
         "the response file is not valid UTF-16 text"},
    };
    for (const Case& c : cases) {
        const ExpandedArguments r = expandResponseFiles(c.commandLine, files.reader());
        ASSERT_TRUE(r.failure) << testing::PrintToString(c.commandLine);
        EXPECT_EQ(r.failure->kind, c.kind) << c.file;
        EXPECT_EQ(r.failure->file, c.file);
        EXPECT_EQ(r.failure->message, c.message);
        EXPECT_TRUE(r.args.empty());
    }
    // The same file twice, side by side, is no recursion.
    const ExpandedArguments twice = expandResponseFiles({"obsnip", "-i", "@twice"}, files.reader());
    EXPECT_FALSE(twice.failure);
    EXPECT_EQ(twice.args, (Args{"obsnip", "-i", "x.obj", "x.obj"}));

    // A chain of distinct files: as deep as allowed, and one more refused.
    FakeFiles chain;
    for (size_t k = 1; k <= MaxResponseFileDepth + 1; ++k)
        chain.text["r" + std::to_string(k)] =
            k <= MaxResponseFileDepth ? "@r" + std::to_string(k + 1) : "end.obj";
    chain.text["r" + std::to_string(MaxResponseFileDepth)] = "end.obj";
    EXPECT_EQ(expandResponseFiles({"obsnip", "-i", "@r1"}, chain.reader()).args,
              (Args{"obsnip", "-i", "end.obj"}));
    chain.text["r" + std::to_string(MaxResponseFileDepth)] =
        "@r" + std::to_string(MaxResponseFileDepth + 1);
    const ExpandedArguments deep = expandResponseFiles({"obsnip", "-i", "@r1"}, chain.reader());
    ASSERT_TRUE(deep.failure);
    EXPECT_EQ(deep.failure->kind, Kind::TooDeep);
    EXPECT_EQ(deep.failure->file, "r" + std::to_string(MaxResponseFileDepth + 1));
}

// Through the system: real files, a nested one under a path, the same file
// under two names, a missing one.
TEST(ResponseFile, ReadsFilesFromDisk) {
    TempDir dir;
    const std::string folder = dir.path().string();
    auto put = [&](const std::string& name, const std::string& text) {
        writeFile(dir / name, std::vector<uint8_t>(text.begin(), text.end()));
    };
    put("outer.rsp", "\xEF\xBB\xBF"
                     "a.obj \"@" +
                         (dir / "inner.rsp").string() + "\"");
    put("inner.rsp", std::string("\xFF\xFE"
                                 "b\0.\0o\0b\0j\0",
                                 12));
    put("loop.rsp", "x.obj @" + (dir.path() / "." / "loop.rsp").string());
    ExpandedArguments r = expandResponseFiles({"obsnip", "-i", "@" + (dir / "outer.rsp").string()});
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(r.args, (Args{"obsnip", "-i", "a.obj", "b.obj"}));

    r = expandResponseFiles({"obsnip", "-i", "@" + (dir / "loop.rsp").string()});
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, ResponseFileFailure::Kind::Recursive);

    const std::string missing = (dir / "missing.rsp").string();
    r = expandResponseFiles({"obsnip", "-i", "@" + missing});
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, ResponseFileFailure::Kind::Unreadable);
    EXPECT_EQ(r.failure->file, missing);
    EXPECT_NE(r.failure->error, 0);

    // A folder is no response file.
    r = expandResponseFiles({"obsnip", "-i", "@" + folder});
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, ResponseFileFailure::Kind::Unreadable);
}

#ifndef _WIN32
// A pipe has no size: read to its end, as `obsnip -i @<(ls *.obj)` gives.
TEST(ResponseFile, ReadsAPipeToItsEnd) {
    TempDir dir;
    const std::string fifo = (dir / "list").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string many;
    for (int k = 0; k < 20000; ++k)
        many += "unit" + std::to_string(k) + ".obj\n";
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "w");
        std::fwrite(many.data(), 1, many.size(), f);
        std::fclose(f);
    });
    const ExpandedArguments r = expandResponseFiles({"obsnip", "-d", "out", "@" + fifo});
    writer.join();
    ASSERT_FALSE(r.failure) << r.failure->message;
    ASSERT_EQ(r.args.size(), 20003u);
    EXPECT_EQ(r.args[3], "unit0.obj");
    EXPECT_EQ(r.args.back(), "unit19999.obj");
}
#endif

} // namespace
} // namespace obsnip::test
