// What the report and the messages say of names from the input: the JSON
// warnings and whether a removed record was an external definition; and
// symbol, section, member and file names with control bytes, quotes,
// backslashes and bytes that are not UTF-8, escaped in the text and told
// exactly in JSON that is valid UTF-8.
#include "archive_builder.h"
#include "coff_builder.h"
#include "json_check.h"
#include "run_binary.h"

#include <gtest/gtest.h>

namespace obsnip::test {
namespace {

Shell obsnip(const TempDir& dir, const std::string& args) {
    return shell(dir.path(), std::string("'") + OBSNIP_BINARY + "' " + args, "obsnip");
}

// The typical unit with two more records defined in its module code: an
// external one (10), which other objects may have linked against, and a
// static label (11). `name` is the external one's name.
std::vector<uint8_t> unitDefining(const std::string& name) {
    Object o = typicalUnit();
    o.symbols.push_back(Symbol{name, 0x1D0, 1, ClassExternal, 0, {}, true});
    o.symbols.push_back(Symbol{"$label", 0x1E0, 1, ClassStatic});
    return build(o).bytes;
}

JsonValue jsonLine(const std::string& out) {
    const std::vector<std::string> all = lines(out);
    EXPECT_EQ(all.size(), 1u) << out;
    const JsonParse parse = parseJson(all.empty() ? "" : all[0]);
    EXPECT_TRUE(parse.ok) << parse.error << "\n" << out;
    return parse.value;
}

const JsonValue& member(const JsonValue& object, const char* name) {
    static const JsonValue none;
    const JsonValue* v = object.find(name);
    EXPECT_NE(v, nullptr) << name;
    return v ? *v : none;
}

// The removed records by number: their name and whether each was an
// external definition.
std::map<std::string, bool> externalFlags(const JsonValue& report) {
    std::map<std::string, bool> flags;
    for (const JsonValue& r : member(report, "removed").items)
        flags[member(r, "record").text] = member(r, "externalDefinition").boolean;
    return flags;
}

TEST(ReportJson, HoldsTheWarningsAndTheExternalDefinitions) {
    TempDir dir;
    writeFile(dir / "unit.obj", unitDefining("_late"));
    const Shell r = obsnip(dir, "--report=json -n unit.obj");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "obsnip: unit.obj: warning: _late was removed with the module code\n");
    const JsonValue line = jsonLine(r.out);
    const std::vector<JsonValue>& warnings = member(line, "warnings").items;
    ASSERT_EQ(warnings.size(), 1u) << r.out;
    EXPECT_EQ(warnings[0].text, "_late was removed with the module code");
    // 6 an undefined external only the cut code used, 7 the helper, 8 and 9
    // the module symbols, 10 the external defined in the cut code, 11 the
    // static label there.
    EXPECT_EQ(
        externalFlags(line),
        (std::map<std::string, bool>{
            {"6", false}, {"7", false}, {"8", true}, {"9", true}, {"10", true}, {"11", false}}));

    // A library's warnings name their member; a clean file has none; a
    // failed one has its message and no warnings.
    writeFile(dir / "lib.a",
              buildArchive({{"late.obj", unitDefining("_late"), {"_compute"}}}, ArFormat::Gnu));
    writeFile(dir / "plain.obj", build(typicalUnit()).bytes);
    const Shell many = obsnip(dir, "--report=json -n lib.a plain.obj gone.obj");
    EXPECT_EQ(many.exitCode, 2);
    const std::vector<std::string> all = lines(many.out);
    ASSERT_EQ(all.size(), 3u) << many.out;
    const std::vector<std::vector<std::string>> expected = {
        {"member late.obj: _late was removed with the module code"}, {}, {}};
    for (size_t k = 0; k < all.size(); ++k) {
        const JsonParse parse = parseJson(all[k]);
        ASSERT_TRUE(parse.ok) << parse.error << "\n" << all[k];
        std::vector<std::string> texts;
        for (const JsonValue& w : member(parse.value, "warnings").items)
            texts.push_back(w.text);
        EXPECT_EQ(texts, expected[k]) << all[k];
    }
    const JsonValue memberReport = member(parseJson(all[0]).value, "memberReports").items.at(0);
    EXPECT_EQ(externalFlags(memberReport).at("10"), true);
    EXPECT_EQ(member(parseJson(all[2]).value, "status").text, "error");
}

// A name from the input as the text prints it, and as JSON tells it.
struct NameCase {
    const char* what;
    std::string name;
    std::string printed; // in the -v report and the messages
    bool utf8;           // JSON holds it as it is; else U+FFFD and a hex twin
    std::string hex;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.what;
}

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, AreEscapedInTextAndExactInJson) {
    const NameCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "unit.obj", unitDefining(c.name));

    const Shell text = obsnip(dir, "-v -n unit.obj");
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("\n  symbol 10 " + c.printed + ": defined in the removed code\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.err,
              "obsnip: unit.obj: warning: " + c.printed + " was removed with the module code\n");
    const Shell classic = obsnip(dir, "unit.obj out.obj");
    EXPECT_NE(classic.out.find("\nWarning: " + c.printed + " was removed with the module code!\n"),
              std::string::npos)
        << classic.out;
    for (const std::string* out : {&text.out, &text.err, &classic.out})
        for (const char ch : *out)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch <= 0x7E))
                << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in " << *out;

    const Shell json = obsnip(dir, "--report=json -n unit.obj");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const JsonValue line = jsonLine(json.out);
    const JsonValue* removed = nullptr;
    for (const JsonValue& r : member(line, "removed").items)
        if (member(r, "record").text == "10")
            removed = &r;
    ASSERT_NE(removed, nullptr) << json.out;
    if (c.utf8) {
        EXPECT_EQ(member(*removed, "name").text, c.name);
        EXPECT_EQ(removed->find("nameHex"), nullptr) << json.out;
    } else {
        EXPECT_NE(member(*removed, "name").text.find("\xEF\xBF\xBD"), std::string::npos);
        EXPECT_EQ(member(*removed, "nameHex").text, c.hex);
    }
    EXPECT_EQ(member(line, "warnings").items.at(0).text,
              c.printed + " was removed with the module code");
    for (const char ch : json.out)
        EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Names,
    testing::Values(NameCase{"Plain", "_plain_name", "_plain_name", true, ""},
                    NameCase{"Escape", "_red\x1b[31m", "_red\\x1b[31m", true, ""},
                    NameCase{"LineBreakAndTab", "_a\nb\tc", "_a\\x0ab\\x09c", true, ""},
                    NameCase{"Quote", "_say\"hi\"", "_say\"hi\"", true, ""},
                    NameCase{"Backslash", "_back\\slash", "_back\\\\slash", true, ""},
                    NameCase{"Utf8", "_caf\xC3\xA9", "_caf\\xc3\\xa9", true, ""},
                    NameCase{"C1Control", "_c1\xC2\x9B", "_c1\\xc2\\x9b", true, ""},
                    NameCase{"NotUtf8", "_\xFF\xFE", "_\\xff\\xfe", false, "5ffffe"},
                    NameCase{"Overlong", "_\xC0\xAF", "_\\xc0\\xaf", false, "5fc0af"},
                    NameCase{"Surrogate", "_\xED\xA0\x80", "_\\xed\\xa0\\x80", false, "5feda080"},
                    NameCase{"CutShort", "_cut\xE2\x82", "_cut\\xe2\\x82", false, "5f637574e282"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.what); });

// Member names and file names come from outside the tool too.
TEST(Names, OfMembersAndFilesAreEscapedInTextAndExactInJson) {
    TempDir dir;
    const std::string name = "unit\x1b]0;t\x07\"q\\\xFF.obj"; // in the long-name member
    writeFile(dir / "lib.a",
              buildArchive({{name, unitDefining("_late"), {"_compute"}}}, ArFormat::Gnu));
    const std::string printed = "unit\\x1b]0;t\\x07\"q\\\\\\xff.obj";
    const Shell text = obsnip(dir, "-v -n lib.a");
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("\n  member " + printed + ": would be trimmed ("), std::string::npos)
        << text.out;
    EXPECT_EQ(text.err, "obsnip: lib.a: warning: member " + printed +
                            ": _late was removed with the module code\n");
    const Shell classic = obsnip(dir, "lib.a out.a");
    EXPECT_NE(classic.out.find("\nWarning: member " + printed + ": _late was removed"),
              std::string::npos)
        << classic.out;

    const JsonValue line = jsonLine(obsnip(dir, "--report=json -n lib.a").out);
    const JsonValue& report = member(line, "memberReports").items.at(0);
    EXPECT_NE(member(report, "member").text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(member(report, "memberHex").text, "756e69741b5d303b740722715cff2e6f626a");

    // A malformed member is named escaped in its message.
    std::vector<uint8_t> bad = build(typicalUnit()).bytes;
    store32(bad.data() + 12, 0x01000000); // NumberOfSymbols far past the end
    writeFile(dir / "bad.a", buildArchive({{name, bad, {}}}, ArFormat::Gnu));
    const Shell refused = obsnip(dir, "-n bad.a");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(refused.err.rfind("obsnip: bad.a: Malformed COFF file: member " + printed, 0), 0u)
        << refused.err;

    // A file name that is not UTF-8, and one with a quote.
    writeFile(dir / "\xFF\x01.obj", build(typicalUnit()).bytes);
    writeFile(dir / "say\"x\".obj", build(typicalUnit()).bytes);
    const Shell files =
        obsnip(dir, "--report=json -n \"$(printf '\\377\\001.obj')\" 'say\"x\".obj'");
    EXPECT_EQ(files.exitCode, 0) << files.err;
    const std::vector<std::string> all = lines(files.out);
    ASSERT_EQ(all.size(), 2u) << files.out;
    const JsonParse first = parseJson(all[0]), second = parseJson(all[1]);
    ASSERT_TRUE(first.ok && second.ok) << first.error << second.error;
    EXPECT_EQ(member(first.value, "file").text, "\xEF\xBF\xBD\x01.obj");
    EXPECT_EQ(member(first.value, "fileHex").text, "ff012e6f626a");
    EXPECT_EQ(member(second.value, "file").text, "say\"x\".obj");
    EXPECT_EQ(second.value.find("fileHex"), nullptr);
}

} // namespace
} // namespace obsnip::test
