// Objects nobody here wrote: C++ compiled by clang for the i686 MSVC and
// mingw targets, linked before and after, and a sample of the member objects
// of the mingw-w64 i686 libraries.
#include "coff_builder.h"
#include "run_binary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// ---- C++ with COMDAT sections ----------------------------------------------

// Templates, inline functions and string literals: COMDAT sections, many of
// them with section symbols of one name (".text", ".rdata").
const char* const SourceA = R"(
template <class T> struct Box { T v; T get() const { return v + 1; } };
inline int twice(int x) { return 2 * x; }
const char* greeting() { return "hello from a"; }
int cpp_api(int x) { Box<int> b{x}; return twice(b.get()) + greeting()[0]; }
)";
// Both units instantiate Box and define twice inline, so the linker meets duplicate definitions
// that it has to fold, and "hello from a" is a literal in both. start is extern "C", so the
// linkers can name it as the entry point without C++ mangling.
const char* const SourceB = R"(
template <class T> struct Box { T v; T get() const { return v + 1; } };
template <class T> T biggest(T a, T b) { return a < b ? b : a; }
inline int twice(int x) { return 2 * x; }
static const char* local() { return "hello from b"; }
const char* other() { return "hello from a"; }
int cpp_api(int x);
extern "C" int start() {
    Box<long> b{3};
    return cpp_api(twice(biggest(1, 2))) + static_cast<int>(b.get()) + local()[1] + other()[2];
}
)";

struct CppCase {
    const char* name;
    const char* target;
    bool sections; // -ffunction-sections -fdata-sections
};

// googletest finds this overload through the argument's namespace and prints the case name instead
// of the bytes of the struct.
void PrintTo(const CppCase& c, std::ostream* os) {
    *os << c.name;
}

class CppObjects : public testing::TestWithParam<CppCase> {
  protected:
    TempDir dir;
};

// Compiles both units, runs the tool on each object, then links the untouched and the processed
// pair with two linkers. Exit codes and messages must agree for both linkers; the machine code is
// compared for the GNU ld images.
TEST_P(CppObjects, LinkAsBeforeWithTheSameCode) {
    if (!haveTool(OBSNIP_CLANG) || !haveTool(OBSNIP_MINGW_LD) || !haveTool(OBSNIP_LLD_LINK) ||
        !haveTool(OBSNIP_LLVM_OBJDUMP))
        GTEST_SKIP() << "clang, GNU ld, lld-link or llvm-objdump is missing";
    const CppCase& c = GetParam();
    std::ofstream(dir / "a.cpp") << SourceA;
    std::ofstream(dir / "b.cpp") << SourceB;
    for (const char* unit : {"a", "b"}) {
        const std::string u = unit;
        const Shell cc =
            shell(dir.path(), std::string(OBSNIP_CLANG) + " --target=" + c.target +
                                  " -O1 -fno-exceptions -fno-rtti " +
                                  (c.sections ? "-ffunction-sections -fdata-sections " : "") +
                                  "-c " + u + ".cpp -o " + u + ".obj");
        // A fatal assertion, since everything later needs both objects of both units.
        ASSERT_EQ(cc.exitCode, 0) << cc.err;
        const CommandResult r =
            runObsnipBinary({(dir / (u + ".obj")).string(), (dir / (u + ".trim.obj")).string()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // C names carry a leading underscore on i386. GNU ld wants the decorated name, _start, while
    // lld-link adds the underscore to /entry:start itself.
    const std::string gnu = std::string(OBSNIP_MINGW_LD) + " -m i386pe --entry=_start -nostdlib ";
    const std::string lld = std::string(OBSNIP_LLD_LINK) +
                            " /entry:start /subsystem:console /safeseh:no /nodefaultlib ";
    const Shell gnuBefore = shell(dir.path(), gnu + "-o g.exe a.obj b.obj", "g");
    const Shell gnuAfter = shell(dir.path(), gnu + "-o gt.exe a.trim.obj b.trim.obj", "gt");
    const Shell lldBefore = shell(dir.path(), lld + "/out:l.exe a.obj b.obj", "l");
    const Shell lldAfter = shell(dir.path(), lld + "/out:lt.exe a.trim.obj b.trim.obj", "lt");
    // The links of the untouched objects are the baseline, so their failure ends the test. A
    // failed link of the processed objects is only recorded, and the comparison below still shows
    // how its messages differ.
    ASSERT_EQ(gnuBefore.exitCode, 0) << gnuBefore.err;
    ASSERT_EQ(lldBefore.exitCode, 0) << lldBefore.err;
    EXPECT_EQ(gnuAfter.exitCode, 0) << gnuAfter.err;
    EXPECT_EQ(lldAfter.exitCode, 0) << lldAfter.err;
    // Replaces every occurrence, searching from the beginning each time. It ends only because the
    // replacement never contains the searched text: "a.trim.obj" becomes "a.obj", which no longer
    // matches.
    auto strip = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
        return s;
    };
    EXPECT_EQ(strip(gnuAfter.err, "a.trim.obj", "a.obj"), gnuBefore.err);
    EXPECT_EQ(strip(lldAfter.err, ".trim.obj", ".obj"), lldBefore.err);

    // The output of llvm-objdump begins with the file name, which differs between g.exe and
    // gt.exe, so the text is cut to start at the first "Disassembly" heading.
    auto disassembly = [&](const std::string& exe) {
        const Shell d = shell(dir.path(), std::string(OBSNIP_LLVM_OBJDUMP) + " -d " + exe, exe);
        EXPECT_EQ(d.exitCode, 0) << d.err;
        return d.out.substr(d.out.find("Disassembly"));
    };
    EXPECT_EQ(disassembly("gt.exe"), disassembly("g.exe"));
}

INSTANTIATE_TEST_SUITE_P(Targets, CppObjects,
                         testing::Values(CppCase{"Msvc", "i686-pc-windows-msvc", false},
                                         CppCase{"MsvcSections", "i686-pc-windows-msvc", true},
                                         CppCase{"Mingw", "i686-w64-windows-gnu", false},
                                         CppCase{"MingwSections", "i686-w64-windows-gnu", true}),
                         [](const testing::TestParamInfo<CppCase>& info) {
                             // The name becomes the last part of the test name, as in
                             // Targets/CppObjects.LinkAsBeforeWithTheSameCode/Msvc, so it must be
                             // unique and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// ---- Member objects of the mingw-w64 libraries ------------------------------

const fs::path MingwLibraries = "/usr/i686-w64-mingw32/lib";

// Whether the tool has anything to do with an object, read independently of
// the tool: a code section with a module symbol of its own, a "MMMMMMMM"
// record, or a name that an earlier record of its scope already has (a static
// name is scoped by its section).
bool hasWork(const std::vector<uint8_t>& b) {
    // The COFF file header is 20 bytes long; the size test comes first so that the header fields
    // are read only when they exist.
    if (b.size() < 20 || load16(b.data()) != MachineI386)
        return false;
    const uint32_t sections = load16(b.data() + 2), table = load32(b.data() + 8),
                   count = load32(b.data() + 12), optional = load16(b.data() + 16);
    // The sum is done in 64 bits because a 32-bit product could wrap: 0x10000000 records of 18
    // bytes would come out as 0x20000000 and might pass.
    if (uint64_t{table} + uint64_t{count} * 18 > b.size())
        return false;
    const uint64_t strings = uint64_t{table} + uint64_t{count} * 18;
    std::set<std::pair<std::string, int>> seen;
    bool emptySeen = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* s = b.data() + table + 18 * size_t{i};
        std::string name;
        // A name of up to 8 bytes sits in the record itself, with no terminator when it fills all
        // 8, hence strnlen. If the first four bytes are zero, the next four are an offset into the
        // string table, which directly follows the symbols. A zero or out-of-range offset leaves
        // the name empty.
        if (load32(s) != 0) {
            name.assign(reinterpret_cast<const char*>(s),
                        strnlen(reinterpret_cast<const char*>(s), 8));
        } else if (load32(s + 4) != 0 && strings + load32(s + 4) < b.size()) {
            const char* p = reinterpret_cast<const char*>(b.data() + strings + load32(s + 4));
            name.assign(p, strnlen(p, b.size() - strings - load32(s + 4)));
        }
        const auto section = static_cast<int16_t>(load16(s + 12));
        const uint8_t storageClass = s[16];
        if (name == "MMMMMMMM")
            return true;
        // Section numbers start at 1; zero and negative ones mean undefined, absolute or debug
        // symbols and have no header to read. Headers are 40 bytes with the flags at offset 36. A
        // low byte of exactly 0x20 means code and no other content flag: 0x60000020 matches,
        // 0xC0000040 does not.
        if ((name == "initialization" || name == "Finalization") && section > 0 &&
            static_cast<uint32_t>(section) <= sections &&
            (load32(b.data() + 20 + optional + 40 * (section - 1) + 36) & 0xFF) == 0x20)
            return true;
        // Nameless records count as duplicates of each other whatever their section or class, so
        // the second one is already work.
        if (name.empty()) {
            if (emptySeen)
                return true;
            emptySeen = true;
        } else if (!seen.insert({name, storageClass == 3 ? 0x10000 + section : 0}).second) {
            // Storage class 3 is static. Two static ".text" symbols in sections 1 and 5 get the
            // scopes 65537 and 65541 and do not clash, while other classes share scope 0. The
            // 0x10000 keeps a static scope from ever being 0, even for negative section numbers.
            return true;
        }
        // Skips the auxiliary records that follow a symbol, which are not symbols themselves: with
        // one of them after record 0, the next symbol read is record 2.
        i += s[17];
    }
    return false;
}

// A sample of every 40th member object (and every loose object), each
// archive extracted in a folder of its own: every run succeeds, llvm-readobj
// reads every output without a warning, an object with nothing to do comes
// out byte for byte, and a second run changes nothing.
TEST(RealObjects, MingwLibraryMembers) {
    if (!fs::is_directory(MingwLibraries) || !haveTool(OBSNIP_MINGW_AR) ||
        !haveTool(OBSNIP_LLVM_READOBJ))
        GTEST_SKIP() << "mingw-w64-i686-dev, i686-w64-mingw32-ar or llvm-readobj is missing";
    TempDir dir;
    std::vector<fs::path> archives, objects;
    for (const auto& entry : fs::directory_iterator(MingwLibraries)) {
        if (entry.path().extension() == ".a")
            archives.push_back(entry.path());
        else if (entry.path().extension() == ".o")
            objects.push_back(entry.path());
    }
    // Directory order is unspecified, and the sample depends on the order in which members are
    // counted.
    std::sort(archives.begin(), archives.end());
    // The count runs on across archives. After an archive of 30 members, one of 50 contributes its
    // member at index 10, the 40th counted from zero.
    size_t member = 0;
    for (size_t k = 0; k < archives.size(); ++k) {
        const fs::path folder = dir / ("a" + std::to_string(k));
        fs::create_directory(folder);
        const Shell list =
            shell(folder, std::string(OBSNIP_MINGW_AR) + " t " + archives[k].string());
        std::string picked;
        std::set<std::string> names;
        // An archive may hold several members of one name, which would extract to the same file,
        // so a repeated name is picked once. The counter advances for every member, picked or not.
        for (const std::string& name : lines(list.out))
            if (member++ % 40 == 0 && names.insert(name).second)
                picked += " '" + name + "'";
        if (picked.empty())
            continue;
        const Shell x =
            shell(folder, std::string(OBSNIP_MINGW_AR) + " x " + archives[k].string() + picked);
        ASSERT_EQ(x.exitCode, 0) << archives[k] << x.err;
        for (const std::string& name : names)
            objects.push_back(folder / name);
    }
    // Keeps the test from passing on an almost empty sample.
    ASSERT_GT(objects.size(), 1000u);

    // The runs, spread over the cores: each object to "<name>.trimmed".
    std::vector<std::string> failures(objects.size());
    // Each index is handed out once by next, so every thread writes only its own elements of
    // failures and needs no lock.
    std::atomic<size_t> next{0}, changed{0};
    auto work = [&] {
        for (size_t k; (k = next++) < objects.size();) {
            const fs::path out = dir / ("out" + std::to_string(k) + ".obj");
            const CommandResult r = runObsnipBinary({objects[k].string(), out.string()});
            if (r.exitCode != 0) {
                failures[k] = objects[k].string() + ": exit " + std::to_string(r.exitCode);
                continue;
            }
            const std::vector<uint8_t> in = readFile(objects[k]), first = readFile(out);
            if (first != in)
                ++changed;
            // Checked in one direction only: an object that has work but comes out unchanged is
            // not reported.
            if (!hasWork(in) && first != in)
                failures[k] = objects[k].string() + ": changed, with nothing to do";
            // The second pass calls process directly on the bytes instead of starting the binary
            // again.
            const Processed second = process(first);
            if (second.error || second.output != first)
                failures[k] = objects[k].string() + ": a second run changes it";
        }
    };
    onAllThreads(work);
    EXPECT_EQ(reportFailures(failures), 0u) << "of " << objects.size() << " objects";
    RecordProperty("objects", static_cast<int>(objects.size()));
    RecordProperty("changed", static_cast<int>(changed));

    // llvm-readobj reads every output without a warning, a few hundred at a time.
    for (size_t from = 0; from < objects.size(); from += 400) {
        // Batches keep the command line short: 1001 objects make runs of 400, 400 and 201 files.
        std::string command =
            std::string(OBSNIP_LLVM_READOBJ) + " --sections --relocations --symbols --string-table";
        for (size_t k = from; k < std::min(objects.size(), from + 400); ++k)
            command += " out" + std::to_string(k) + ".obj";
        const Shell r = shell(dir.path(), command, "readobj");
        EXPECT_EQ(r.exitCode, 0);
        // Warnings go to the error stream and need not change the exit code, so that stream has to
        // be empty too.
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
} // namespace obsnip::test
