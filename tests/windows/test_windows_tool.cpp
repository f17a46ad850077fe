// obsnip.exe as a Windows user runs it: its messages and exit codes with
// CR LF line ends, paths outside ASCII and past the classic length limit,
// targets that another program holds, and the existence test's rule.
#include "archive/archive.h"
#include "archive_builder.h"
#include "coff_builder.h"
#include "process_windows.h"

#include "platform/existence.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

namespace obsnip::test {
namespace {

// Path of the holder program, supplied by a macro that the build defines. The tests start it with
// a path and a sharing mode, and must read its "held" line before they rely on the file being
// open.
const std::string HoldFile = OBSNIP_HOLD_FILE;

// Files through the wide API with the \\?\ prefix, so that a path of any
// length is reached whatever the tool does with it.
std::wstring longForm(const std::string& path) {
    // The prefix turns off Windows' own path clean-up, so "/" and relative parts have to be
    // resolved by GetFullPathNameW before it is added. The tests do pass mixed separators.
    const std::wstring wide = widePath(path);
    // With a zero size the call returns the length needed including the terminating null. The
    // second call returns the length without it, so the resize drops the spare character; left in,
    // it would end up inside the path.
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
    full.resize(
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
    return L"\\\\?\\" + full;
}

// Creates the file or replaces its contents. The assertions return from this helper only, so a
// failure here marks the test as failed but the caller carries on.
void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    // CREATE_ALWAYS cuts an existing file to nothing first, so a shorter second version leaves no
    // tail of the first. Sharing 0 makes the open fail if another handle is still open on the
    // file.
    const HANDLE f = CreateFileW(longForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
    // Checked after the handle is closed, because a failing assertion returns at once and would
    // leave the file open for the rest of the run.
    ASSERT_EQ(n, bytes.size());
}

// Reads a whole file in blocks of up to 64 KiB. A file that cannot be opened gives an empty
// vector, the same as an empty file, so a comparison with non-empty bytes fails in both cases. Use
// exists() to tell them apart.
std::vector<uint8_t> get(const std::string& path) {
    // Read sharing lets this open succeed beside a holder that only reads and shares reading. It
    // fails while a holder shares nothing, so tests end such a holder before they look at the
    // contents.
    const HANDLE f = CreateFileW(longForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return {};
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    CloseHandle(f);
    return bytes;
}

// True for folders as well as files, since only the lack of attributes counts as absence.
bool exists(const std::string& path) {
    return GetFileAttributesW(longForm(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every line the tool prints ends in CR LF, and nothing else does.
bool crlfOnly(const std::string& raw) {
    // Checks both directions: a "\n" needs a "\r" just before it, and a "\r" needs a "\n" just
    // after it. "a\r\n" passes; "a\n", "a\r" and "a\r\r\n" fail, the last at its first "\r". Empty
    // output passes.
    for (size_t k = 0; k < raw.size(); ++k)
        if ((raw[k] == '\n') != (k > 0 && raw[k - 1] == '\r' && raw[k] == '\n') ||
            (raw[k] == '\r' && (k + 1 >= raw.size() || raw[k + 1] != '\n')))
            return false;
    return true;
}

// The sample object, read from disk on first use and shared by the tests, which write copies of it
// and never change these bytes.
const std::vector<uint8_t>& unit() {
    static const std::vector<uint8_t> bytes = readFile(OBSNIP_EXAMPLE_OBJECT);
    return bytes;
}

// The reference result: the same object run through process() inside the test. The executable's
// files are compared with it byte for byte, so these tests check that both ways agree, not that
// the trimming itself is right.
const std::vector<uint8_t>& trimmedUnit() {
    static const std::vector<uint8_t> bytes = process(unit()).output;
    return bytes;
}

std::string utf8(const std::wstring& wide) {
    // The length is passed explicitly, so the count returned has no terminating null and the
    // string needs no shrinking afterwards. A lone U+00FC, one UTF-16 unit, gives n = 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

// The name may hold folders of its own, such as "out\\alpha.obj". It goes through wide characters
// and back to UTF-8, the form in which the tests pass paths to the tool and expect them in its
// messages.
std::string at(const TempDir& dir, const std::string& name) {
    return utf8((dir.path() / widePath(name)).wstring());
}

// The expected texts in the tests use plain "\n", so the real line ends are checked here on the
// raw bytes. Runs started with runObsnipBinaryIn do not pass through this check.
CommandResult run(const std::vector<std::string>& args) {
    CommandResult r = runObsnipBinary(args);
    EXPECT_TRUE(crlfOnly(r.raw)) << r.raw;
    return r;
}

// The unit at `input` trimmed to `output`, then in place.
void trimsToASecondPathAndInPlace(const std::string& input, const std::string& output) {
    // The order matters: the two-path run comes first and must leave the input untrimmed, which
    // could no longer be seen once the in-place run has replaced it. Afterwards the input holds
    // the trimmed bytes, so a caller that goes on must write it again.
    put(input, unit());
    CommandResult r = run({input, output});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, Banner + "\nProcess OK...!\n");
    EXPECT_EQ(get(output), trimmedUnit());
    EXPECT_EQ(get(input), unit());
    r = run({input});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get(input), trimmedUnit());
}

// Pins the exit codes beside the texts. No arguments gives 1 and a path that is not a file gives
// 2, a folder included. An empty file or a two-byte one prints an error yet still exits with 0.
TEST(WindowsTool, MessagesAndExitCodes) {
    TempDir dir;
    put(at(dir, "empty.obj"), {});
    put(at(dir, "text.obj"), {'h', 'i'});
    CreateDirectoryW(longForm(at(dir, "folder.obj")).c_str(), nullptr);
    const std::string missing = at(dir, "missing.obj");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    } cases[] = {
        {{}, 1, Banner},
        {{"--version"}, 0, "OBSNIP 1.0 Remove Modules from COFF obj file for Corvane\n"},
        {{missing}, 2, Banner + "\nError: " + missing + " not exists!\n"},
        {{at(dir, "folder.obj")},
         2,
         Banner + "\nError: " + at(dir, "folder.obj") + " not exists!\n"},
        {{at(dir, "empty.obj")}, 0, Banner + "\nError: Invalid file size!\n"},
        {{at(dir, "text.obj")}, 0, Banner + "\nError: Invalid COFF format!\n"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_EQ(r.output, c.output);
    }
    const CommandResult help = run({"-h"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 tests for a prefix. Only the banner and the usage line are pinned, so
    // the rest of the help text may change freely.
    EXPECT_EQ(help.output.rfind(Banner, 0), 0u);
    EXPECT_NE(help.output.find("obsnip <input obj> <output obj>"), std::string::npos);
}

TEST(WindowsTool, InPlaceTwoPathsAndThreeArguments) {
    TempDir dir;
    const std::string input = at(dir, "unit.obj");
    trimsToASecondPathAndInPlace(input, at(dir, "trimmed.obj"));

    // The helper left this file trimmed. Without a fresh copy the check for trimmed bytes below
    // would pass even if the run had done nothing.
    put(input, unit());
    const std::string other = at(dir, "other.obj");
    // With a third argument the run works in place on the first path, and the second path is not
    // created.
    const CommandResult r = run({input, other, "third"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, Banner + "\nWarning: arguments after the second are ignored!\n" +
                            "\nProcess OK...!\n");
    EXPECT_EQ(get(input), trimmedUnit());
    EXPECT_FALSE(exists(other));
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

// A library in both layouts, in a folder outside ASCII: to a second path
// and in place, the in-memory job's bytes and its one line.
TEST(WindowsTool, LibrariesToASecondPathAndInPlace) {
    TempDir dir;
    CreateDirectoryW(longForm(at(dir, "библиотека")).c_str(), nullptr);
    for (const ArFormat format : {ArFormat::Gnu, ArFormat::Microsoft}) {
        // Two members are the sample object, one with a long name, and the third is three bytes of
        // text. That gives the 3 members, 2 trimmed and 1 carried over of the expected line.
        const std::vector<uint8_t> input =
            buildArchive({{"unit.obj", unit(), {"_Compute", "initialization"}},
                          {"a_unit_with_a_long_name.obj", unit(), {"_Compute"}},
                          {"notes.txt", {'o', 'd', 'd'}, {}}},
                         format);
        ArchiveOutput expected;
        // processArchive returns something that tests false on success. Its output is flattened
        // into one block so that it can be compared with a file's contents.
        ASSERT_FALSE(processArchive(input, 0, expected));
        const ByteBuffer flat = expected.flatten();
        const std::vector<uint8_t> trimmed(flat.data(), flat.data() + flat.size());
        // Both names are used again for the second layout. put() restores the library that the
        // first round trimmed in place, and the tool has to overwrite the out.lib left from that
        // round.
        const std::string lib = at(dir, "библиотека\\units.lib"), out = at(dir, "out.lib");
        put(lib, input);
        const std::string line = "\nArchive of 3 members: 2 trimmed, 0 without module code, 1 "
                                 "carried over unchanged.\n\nProcess OK...!\n";
        CommandResult r = run({lib, out});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, Banner + line);
        EXPECT_EQ(get(out), trimmed);
        EXPECT_EQ(get(lib), input);
        r = run({lib});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(get(lib), trimmed);
    }
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

TEST(WindowsTool, PathsOutsideAscii) {
    TempDir dir;
    const std::string folder = at(dir, "Ünïcode");
    ASSERT_TRUE(CreateDirectoryW(longForm(folder).c_str(), nullptr));
    // The folder has Latin letters with diaeresis and the file names are Cyrillic. Windows-1251
    // lacks the first and Windows-1252 the second, so a detour through either would damage the
    // path. The two arguments also use different separators.
    trimsToASecondPathAndInPlace(folder + "\\модуль.obj", folder + "/выход €.obj");
    const std::string missing = folder + "\\нет.obj";
    const CommandResult r = run({missing});
    EXPECT_EQ(r.exitCode, 2);
    // The name must come back in the message as the same UTF-8 that was passed in.
    EXPECT_EQ(r.output, Banner + "\nError: " + missing + " not exists!\n");
}

TEST(WindowsTool, PathsLongerThanTheClassicLimit) {
    TempDir dir;
    std::string folder = utf8(dir.path().wstring());
    // Adds one level at a time, because CreateDirectoryW makes only the last folder of a path. A
    // level adds 27 characters plus the digits of the length so far: a start of 60 grows to 89,
    // 118, 148 and so on up to 328. No single name comes near the limit for one component.
    while (folder.size() < 300) {
        folder += "\\a-folder-with-a-long-name-" + std::to_string(folder.size());
        ASSERT_TRUE(CreateDirectoryW(longForm(folder).c_str(), nullptr)) << folder;
    }
    ASSERT_GT(folder.size(), 260u);
    trimsToASecondPathAndInPlace(folder + "\\unit.obj", folder + "\\trimmed.obj");
    // Starts at a value that means neither success nor a known failure, so the 0 checked below
    // shows that the call itself set it.
    platform::SystemError failure = -99;
    EXPECT_EQ(platform::expandWildcards(folder + "\\*.obj", failure),
              (std::vector<std::string>{folder + "\\trimmed.obj", folder + "\\unit.obj"}));
    EXPECT_EQ(failure, 0);
}

// What fails to be written leaves every file as it was and no temporary.
TEST(WindowsTool, TargetsThatCannotBeWritten) {
    TempDir dir;
    const std::string input = at(dir, "unit.obj");
    put(input, unit());
    const std::vector<uint8_t> old = {1, 2, 3};

    const std::string held = at(dir, "held.obj");
    put(held, old);
    // The holder shares reading and writing but not deletion. Another program can therefore open
    // the file, but cannot delete it or rename another file over it while it is held.
    Process holder(HoldFile, {held, "readwrite"});
    // Waits until the file is really open; otherwise the tool could run first and succeed.
    ASSERT_EQ(holder.readLine(), "held");
    const std::string readOnly = at(dir, "read-only.obj");
    put(readOnly, old);
    SetFileAttributesW(longForm(readOnly).c_str(), FILE_ATTRIBUTE_READONLY);
    const std::string folder = at(dir, "folder.obj");
    CreateDirectoryW(longForm(folder).c_str(), nullptr);
    const std::string noFolder = at(dir, "no-such-folder\\out.obj");

    // Four different causes must end alike: exit code 4, a message that names the target, and an
    // untouched input. The system's own text in the middle depends on the cause and the language
    // of Windows, so only the start and the closing "!" are compared.
    for (const std::string& target : {held, readOnly, folder, noFolder}) {
        const CommandResult r = run({input, target});
        EXPECT_EQ(r.exitCode, 4) << r.output;
        const std::string prefix = Banner + "\nError: Cannot write " + target + ": ";
        EXPECT_EQ(r.output.rfind(prefix, 0), 0u) << r.output;
        EXPECT_EQ(r.output.substr(r.output.size() - 2), "!\n") << r.output;
        EXPECT_EQ(r.output.find("Process OK"), std::string::npos);
        EXPECT_EQ(get(input), unit());
    }
    EXPECT_EQ(get(held), old);
    EXPECT_EQ(get(readOnly), old);
    // Takes the read-only mark off again so that it does not hinder removing the file.
    SetFileAttributesW(longForm(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
    // The end of its input ends the holder's read loop, after which it closes the file. This has
    // to come before the last run, which must be able to replace that same file.
    holder.closeInput();
    holder.finish();
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());

    // Once the other program lets go, the same run goes through.
    const CommandResult r = run({input, held});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get(held), trimmedUnit());
}

// Another program that reads the input and allows reading does not stop
// the run; one that has it open for writing, or allows no sharing at all,
// makes it a read failure, and nothing is written.
TEST(WindowsTool, InputHeldByAnotherProgram) {
    TempDir dir;
    const std::string input = at(dir, "unit.obj"), output = at(dir, "out.obj");
    put(input, unit());
    {
        Process holder(HoldFile, {input, "readwrite"});
        ASSERT_EQ(holder.readLine(), "held");
        const CommandResult r = run({input, output});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(get(output), trimmedUnit());
        holder.finish();
    }
    DeleteFileW(longForm(output).c_str());
    // One that has it open for writing, sharing reading and writing as a
    // compiler may, is refused in every form, and nothing is written.
    {
        Process writer(HoldFile, {input, "readwrite", "write"});
        ASSERT_EQ(writer.readLine(), "held");
        const std::string outDir = at(dir, "out");
        CreateDirectoryW(longForm(outDir).c_str(), nullptr);
        const std::vector<std::vector<std::string>> forms = {
            {input}, {input, output}, {"-i", input}, {"-d", outDir, input}};
        for (const std::vector<std::string>& form : forms) {
            const CommandResult r = run(form);
            EXPECT_EQ(r.exitCode, 4) << form.size() << "\n" << r.output;
            if (form[0] == input) { // the classic form says it on standard output
                EXPECT_NE(r.output.find("Error: Cannot read " + input +
                                        ": another program has it open for writing!"),
                          std::string::npos)
                    << r.output;
            }
            EXPECT_FALSE(exists(output));
            EXPECT_FALSE(exists(at(dir, "out\\unit.obj")));
        }
        writer.finish();
        EXPECT_EQ(get(input), unit());
        EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
    }
    Process holder(HoldFile, {input, "none"});
    ASSERT_EQ(holder.readLine(), "held");
    const CommandResult r = run({input, output});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_EQ(r.output.rfind(Banner + "\nError: Cannot read " + input + ": ", 0), 0u) << r.output;
    EXPECT_FALSE(exists(output));
    holder.finish();
    EXPECT_EQ(get(input), unit());
}

// Bytes after the last area are dropped, and the verbose report and the
// JSON say how many, as on Linux; the output is the same bytes.
TEST(WindowsTool, TrailingBytesAreTold) {
    TempDir dir;
    const std::string input = at(dir, "tail.obj");
    std::vector<uint8_t> bytes = unit();
    bytes.insert(bytes.end(), 16, 0xCC);
    put(input, bytes);
    const CommandResult text = run({"-v", "-n", input});
    EXPECT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find("\n  16 bytes after the last area dropped\n"), std::string::npos)
        << text.output;
    const CommandResult json = run({"--report=json", "-n", input});
    EXPECT_EQ(json.exitCode, 0) << json.output;
    EXPECT_NE(json.output.find("\"trailingBytes\":16"), std::string::npos) << json.output;
    EXPECT_EQ(run({"-i", input}).exitCode, 0);
    EXPECT_EQ(get(input), trimmedUnit());
}

// Every way of the existence rule, with the attributes and the search given.
TEST(WindowsTool, ExistenceRule) {
    using platform::existsByAttributes;
    // Three made-up searches: one that finds nothing, one that finds a file and one that finds a
    // folder. With them the rule is tested without touching the disk.
    const auto none = []() -> std::optional<uint32_t> { return std::nullopt; };
    const auto file = []() -> std::optional<uint32_t> { return FILE_ATTRIBUTE_ARCHIVE; };
    const auto folder = []() -> std::optional<uint32_t> { return FILE_ATTRIBUTE_DIRECTORY; };
    int searches = 0;
    // Answers "a plain file" and counts its calls. If the rule asked it about an absent path, both
    // the result and the count would show it.
    const auto counted = [&]() -> std::optional<uint32_t> {
        ++searches;
        return FILE_ATTRIBUTE_NORMAL;
    };
    // When the attributes are known they decide alone. The search given here would lead to the
    // opposite answer in both lines: it finds nothing where the file exists, and a file where the
    // path is a folder.
    EXPECT_TRUE(existsByAttributes(FILE_ATTRIBUTE_ARCHIVE, 0, none));
    EXPECT_FALSE(existsByAttributes(FILE_ATTRIBUTE_DIRECTORY, 0, file));
    for (uint32_t absent : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,
                            ERROR_BAD_PATHNAME, ERROR_INVALID_DRIVE, ERROR_BAD_NETPATH})
        EXPECT_FALSE(existsByAttributes(std::nullopt, absent, counted)) << absent;
    EXPECT_EQ(searches, 0);
    // A file held locked, or one not ours to look at: the search decides.
    for (uint32_t other : {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION}) {
        // The same error gives true or false purely by what the search returns: a file counts, a
        // folder or no result does not.
        EXPECT_TRUE(existsByAttributes(std::nullopt, other, file)) << other;
        EXPECT_FALSE(existsByAttributes(std::nullopt, other, folder)) << other;
        EXPECT_FALSE(existsByAttributes(std::nullopt, other, none)) << other;
    }
}

TEST(WindowsTool, WildcardRule) {
    using platform::wildcardMatches;
    // Matching ignores case, also outside ASCII, and covers the whole name, so "unit.objx" fails.
    // "*" may stand for nothing, as in "u*t.obj" with "ut.obj", while "?" needs exactly one
    // character. A final ".*" also accepts a name with no dot: "unit.*" matches "unit" but not
    // "units".
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool matches;
    } cases[] = {
        {L"*.obj", L"unit.obj", true},
        {L"*.obj", L"UNIT.OBJ", true},
        {L"*.OBJ", L"unit.obj", true},
        {L"*.obj", L".obj", true},
        {L"*.obj", L"unit.objx", false}, // its short name UNIT~1.OBJ would
        {L"*.obj", L"unit.obj.bak", false},
        {L"*.obj", L"unitobj", false},
        {L"u*t.obj", L"ut.obj", true},
        {L"u*t.obj", L"unit.obj", true},
        {L"u*t.obj", L"unit.ob", false},
        {L"*t*t.obj", L"test.obj", true},
        {L"*t*t.obj", L"t.obj", false},
        {L"*ab*ab", L"aabab", true},
        {L"*t*t.obj", L"tt.obj", true},
        {L"a?.obj", L"ab.obj", true},
        {L"a?.obj", L"a.obj", false}, // as DOS would match it: not here
        {L"a?.obj", L"abc.obj", false},
        {L"?", L"\U0001F600", true}, // one character, two UTF-16 units
        {L"??", L"\U0001F600", false},
        {L"*", L"anything", true},
        {L"*.*", L"noextension", true},
        {L"*.*", L"a.b", true},
        {L"unit.*", L"unit", true},
        {L"unit.*", L"unit.obj", true},
        {L"unit.*", L"units", false},
        {L"\u00fc*.obj", L"\u00dcber.obj", true},
        {L"**.obj", L"a.obj", true},
    };
    // "*ab*ab" against "aabab" needs the first star to take the leading "a", so that the two "ab"
    // parts fall at positions 1 and 3. "*t*t.obj" needs two separate t's: "tt.obj" has them,
    // "t.obj" does not.
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatches(c.pattern, c.name), c.matches)
            << utf8(c.pattern) << " " << utf8(c.name);

    // The index counts UTF-16 units and lies just past the last slash, backslash or drive colon.
    // In the long form, 4 units of prefix, 3 of drive and 2 of folder give 9, which keeps the "?"
    // of the prefix out of the pattern. A path that ends in a separator gives its own length, an
    // empty last component.
    struct Split {
        const wchar_t* path;
        size_t last;
    } splits[] = {
        {L"*.obj", 0},
        {L"C:*.obj", 2},
        {L"C:\\*.obj", 3},
        {L"dir/sub\\*.obj", 8},
        {L"\\\\?\\C:\\d\\*.obj", 9},
        {L"dir\\", 4},
    };
    for (const Split& c : splits)
        EXPECT_EQ(platform::lastComponentStart(c.path), c.last) << utf8(c.path);
}

// The files a pattern names in their folder: sorted, the folder part as
// typed, folders and hidden files left out; an argument without wildcards
// as it is; no match an error.
TEST(WindowsTool, WildcardsExpandInTheirFolder) {
    TempDir dir;
    for (const char* name :
         {"b.obj", "A.obj", "c.OBJ", "x.objx", "y.txt", "\xC3\xBC.obj", "ab.obj"})
        put(at(dir, name), unit());
    // A folder whose name fits the pattern, to show that the name alone does not put an entry in
    // the list.
    CreateDirectoryW(longForm(at(dir, "folder.obj")).c_str(), nullptr);
    const std::string hidden = at(dir, "hidden.obj");
    put(hidden, unit());
    SetFileAttributesW(longForm(hidden).c_str(), FILE_ATTRIBUTE_HIDDEN);
    // Read back because a file system may accept the call without keeping the attribute. The
    // pattern aimed at the hidden file is tried only if it was kept.
    const bool hides = GetFileAttributesW(longForm(hidden).c_str()) & FILE_ATTRIBUTE_HIDDEN;

    const std::string folder = utf8(dir.path().wstring());
    platform::SystemError failure = -99;
    using Paths = std::vector<std::string>;
    EXPECT_EQ(platform::expandWildcards(folder + "\\*.obj", failure),
              (Paths{folder + "\\A.obj", folder + "\\ab.obj", folder + "\\b.obj",
                     folder + "\\c.OBJ", folder + "\\\xC3\xBC.obj"}));
    EXPECT_EQ(failure, 0);
    if (!hides)
        std::printf("(this file system keeps no hidden attribute: not checked)\n");
    // "?" leaves out "ab.obj" and still takes the two-byte UTF-8 name, as it counts characters.
    // The "/" typed by the caller is kept in the results.
    EXPECT_EQ(
        platform::expandWildcards(folder + "/?.obj", failure),
        (Paths{folder + "/A.obj", folder + "/b.obj", folder + "/c.OBJ", folder + "/\xC3\xBC.obj"}));
    EXPECT_EQ(platform::expandWildcards(folder + "\\A*", failure),
              (Paths{folder + "\\A.obj", folder + "\\ab.obj"}));

    // No wildcard in the last component: the argument, unlooked at.
    for (const std::string& literal :
         {folder + "\\missing.obj", folder + "\\*\\a.obj", std::string("C:"), std::string("")})
        EXPECT_EQ(platform::expandWildcards(literal, failure), Paths{literal}) << literal;

    EXPECT_TRUE(platform::expandWildcards(folder + "\\*.lib", failure).empty());
    EXPECT_EQ(failure, platform::NoMatch);
    EXPECT_EQ(platform::errorText(failure), "no file matches the pattern");
    // The only entry that fits is the folder, which does not count, so the result is the same as
    // for no entry at all.
    EXPECT_TRUE(platform::expandWildcards(folder + "\\folder.*", failure).empty());
    EXPECT_EQ(failure, platform::NoMatch);
    if (hides) {
        EXPECT_TRUE(platform::expandWildcards(folder + "\\hid*", failure).empty());
        EXPECT_EQ(failure, platform::NoMatch);
    }
    EXPECT_TRUE(platform::expandWildcards(folder + "\\no-such-folder\\*.obj", failure).empty());
    // A folder that does not exist must report the system's own error, distinct from an existing
    // folder without a match.
    EXPECT_NE(failure, 0);
    EXPECT_NE(failure, platform::NoMatch);
    SetFileAttributesW(longForm(hidden).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The one-object form takes a pattern as the path it is: the C runtime
// expands nothing, so "*.obj" never turns into two paths.
TEST(WindowsTool, TheOneObjectFormExpandsNoWildcards) {
    TempDir dir;
    put(at(dir, "alpha.obj"), unit());
    put(at(dir, "beta.obj"), unit());
    const std::string pattern = at(dir, "*.obj");
    // Had the runtime expanded the pattern, alpha.obj and beta.obj would have become input and
    // output, and beta.obj would have been overwritten. That is why both files' bytes are checked
    // after the loop.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{pattern},
          std::vector<std::string>{pattern, at(dir, "out.obj")}}) {
        const CommandResult r = run(args);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_EQ(r.output, Banner + "\nError: " + pattern + " not exists!\n");
    }
    EXPECT_EQ(get(at(dir, "alpha.obj")), unit());
    EXPECT_EQ(get(at(dir, "beta.obj")), unit());
    EXPECT_FALSE(exists(at(dir, "out.obj")));
}

// The many-file forms expand wildcards and response files themselves: a
// pattern's files in name order with its folder part as typed, names from
// a response file (UTF-16, a quoted name with a space, a pattern), each
// trimmed as it is alone.
TEST(WindowsTool, ManyFileFormsExpandPatternsAndResponseFiles) {
    TempDir dir;
    const std::string folder = utf8(dir.path().wstring());
    for (const char* name : {"alpha.obj", "Beta.obj", "with space.obj"})
        put(at(dir, name), unit());
    put(at(dir, "notes.txt"), {'n', 'o'});
    CreateDirectoryW(longForm(at(dir, "out")).c_str(), nullptr);
    // Each line up to its first word after the name ("alpha.obj: trimmed").
    auto lineStarts = [](const std::string& output) {
        std::vector<std::string> starts;
        // The 9 is the length of ": trimmed", so "alpha.obj: trimmed, ..." is cut after 18
        // characters. The colon of a drive is followed by a separator and not a space, so it does
        // not end the name early.
        for (const std::string& line : lines(output))
            starts.push_back(line.substr(0, line.find(": ") + 9));
        return starts;
    };
    using Lines = std::vector<std::string>;
    std::string errors;

    // Runs with the folder as current directory, so the relative names resolve there. The list
    // compared below covers the whole output, so this form prints no banner.
    CommandResult r = runObsnipBinaryIn(folder, {"-d", "out", "*.obj"}, errors);
    EXPECT_EQ(r.exitCode, 0) << r.output << errors;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(crlfOnly(r.raw));
    // "Beta.obj" after "alpha.obj" shows that the order ignores case; by byte value the capital
    // would come first.
    EXPECT_EQ(lineStarts(r.output),
              (Lines{"alpha.obj: trimmed", "Beta.obj: trimmed", "with space.obj: trimmed"}));
    for (const char* name : {"alpha.obj", "Beta.obj", "with space.obj"}) {
        EXPECT_EQ(get(at(dir, std::string("out\\") + name)), trimmedUnit()) << name;
        EXPECT_EQ(get(at(dir, name)), unit()) << name;
    }

    // Sorting stays within one pattern. The patterns keep their order on the command line, which
    // puts Beta.obj before alpha.obj here.
    r = runObsnipBinaryIn(folder, {"-n", folder + "/?eta.obj", ".\\al*"}, errors);
    EXPECT_EQ(r.exitCode, 0) << r.output << errors;
    EXPECT_EQ(lineStarts(r.output),
              (Lines{folder + "/Beta.obj: trimmed", ".\\alpha.obj: trimmed"}));

    // UTF-16 with its mark, as Notepad saves it.
    const std::wstring list = L"\uFEFF\"with space.obj\"\r\nal*.obj\r\n";
    // wchar_t is a two-byte little-endian unit on Windows, so the string's memory is already the
    // file's contents. The size leaves out the terminating null.
    put(at(dir, "list.rsp"), std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(list.data()),
                                                  reinterpret_cast<const uint8_t*>(list.data()) +
                                                      list.size() * sizeof(wchar_t)));
    r = runObsnipBinaryIn(folder, {"-n", "@list.rsp"}, errors);
    EXPECT_EQ(r.exitCode, 0) << r.output << errors;
    EXPECT_EQ(lineStarts(r.output), (Lines{"with space.obj: trimmed", "alpha.obj: trimmed"}));

    // A pattern that matches nothing fails in its place, as a missing file
    // does; a response file that cannot be read stops the run.
    r = runObsnipBinaryIn(folder, {"-n", "*.lib", "alpha.obj"}, errors);
    // The exit code reports the failed pattern even though the run goes on and trims alpha.obj.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(errors, "obsnip: *.lib: no file matches the pattern\n");
    EXPECT_EQ(lineStarts(r.output), (Lines{"alpha.obj: trimmed"}));
    // Uses -i, so a run that carried on would change alpha.obj; its bytes are compared below to
    // show that it did not.
    r = runObsnipBinaryIn(folder, {"-i", "@missing.rsp", "alpha.obj"}, errors);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(errors.rfind("obsnip: missing.rsp: cannot read the response file: ", 0), 0u)
        << errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(get(at(dir, "alpha.obj")), unit());

    // The one-object form takes "@list.rsp" as the path it is.
    r = runObsnipBinaryIn(folder, {"@list.rsp"}, errors);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(r.output, Banner + "\nError: @list.rsp not exists!\n");

    // Comes last because it replaces the inputs that the runs before it need untrimmed.
    r = runObsnipBinaryIn(folder, {"-i", "*.obj"}, errors);
    EXPECT_EQ(r.exitCode, 0) << r.output << errors;
    for (const char* name : {"alpha.obj", "Beta.obj", "with space.obj"})
        EXPECT_EQ(get(at(dir, name)), trimmedUnit()) << name;
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

// Windows' own messages usually end in a period and a line break. errorText() has to drop both,
// since the tool puts the text inside a line and closes it with "!".
TEST(WindowsTool, SystemMessagesHaveNoTrailingPeriodOrLineBreak) {
    for (platform::SystemError e :
         {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_PATH_NOT_FOUND}) {
        const std::string text = platform::errorText(e);
        // Stops here on an empty text, because back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

} // namespace
} // namespace obsnip::test
