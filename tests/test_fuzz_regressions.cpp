// The objects the fuzzers found faults with, kept under
// tests/fuzz-regressions/obsnip_fuzz, through the fuzzers' own checks of the
// whole job (here also in the release build and with the tests'
// sanitizers, not only in the fuzz build). Those on the open list are not
// mended yet and must still fail, so that a mended one leaves the list.
#include "checks.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

const fs::path Regressions = OBSNIP_FUZZ_REGRESSIONS_DIR;

// The open list: one TARGET/FILE a line; '#' starts a comment line.
std::set<std::string> openFindings() {
    std::set<std::string> open;
    std::ifstream in(Regressions / "open");
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            open.insert(line);
    return open;
}

std::vector<std::string> keptObjects() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Regressions / "obsnip_fuzz"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, PassesTheFuzzChecksUnlessOpen) {
    const std::vector<uint8_t> bytes = readFile(Regressions / "obsnip_fuzz" / GetParam());
    const char* finding = fuzz::wholeJobFinding(bytes.data(), bytes.size());
    if (openFindings().count("obsnip_fuzz/" + GetParam()))
        EXPECT_NE(finding, nullptr) << "mended: take it off the open list";
    else
        EXPECT_EQ(finding, nullptr) << finding;
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, testing::ValuesIn(keptObjects()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// An entry of the open list that names no kept input is a typing error or
// a finding whose input was dropped.
TEST(FuzzRegressionList, EveryOpenFindingIsKept) {
    for (const std::string& name : openFindings())
        EXPECT_TRUE(fs::is_regular_file(Regressions / name)) << name;
}

} // namespace
} // namespace obsnip::test
