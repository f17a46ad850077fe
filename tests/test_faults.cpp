// Hostile input and interrupted runs through the real binary: a run either
// rejects the file as malformed or writes a well-formed object; it never
// crashes, and the file it was given is never damaged.
#include "coff_builder.h"
#include "run_binary.h"

#include "generate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> unitObject() {
    Object o = typicalUnit();
    o.sections.push_back(Section{".bss", BssFlags, {}, 0x40, {}, {}});
    o.sections[0].linenumbers = {{4, 0}, {0x10, 3}};
    o.symbols.push_back(Symbol{"MMMMMMMM", 0, 1});
    o.symbols.push_back(weakExternal("_weak", 4));
    return build(o).bytes;
}

struct Corruption {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every field of the headers and of a few symbol records set to extreme
// values, truncations, and string tables without their NULs.
std::vector<Corruption> corruptions(const std::vector<uint8_t>& base) {
    std::vector<Corruption> out;
    const uint32_t size = static_cast<uint32_t>(base.size());
    const std::vector<uint32_t> values = {0,          1,          3,        0x7FFF, 0xFFFF,
                                          0x7FFFFFFF, 0xFFFFFFFF, size - 1, size,   size + 1};
    std::vector<std::pair<size_t, size_t>> fields; // offset, width
    for (size_t f : {2, 4, 8, 12, 16, 18})
        fields.emplace_back(f, f == 2 || f >= 16 ? 2 : 4);
    const size_t sections = load16(base.data() + 2);
    for (size_t s = 0; s < sections; ++s)
        for (size_t f : {0, 4, 8, 12, 16, 20, 24, 28, 32, 34, 36})
            fields.emplace_back(20 + 40 * s + f, f == 32 || f == 34 ? 2 : 4);
    const size_t symbols = load32(base.data() + 8);
    for (size_t i : {0, 2, 5, 8})
        for (size_t f : {0, 4, 8, 12, 16, 17})
            fields.emplace_back(symbols + 18 * i + f, f >= 16 ? 1 : (f == 12 ? 2 : 4));
    for (auto [at, width] : fields)
        for (uint32_t v : values) {
            std::vector<uint8_t> b = base;
            if (width == 1)
                b[at] = static_cast<uint8_t>(v);
            else if (width == 2)
                store16(b.data() + at, static_cast<uint16_t>(v));
            else
                store32(b.data() + at, v);
            out.push_back({"field " + std::to_string(at) + " = " + std::to_string(v), b});
        }
    for (uint32_t cut = 20; cut < size; cut += 7)
        out.push_back({"truncated to " + std::to_string(cut),
                       std::vector<uint8_t>(base.begin(), base.begin() + cut)});
    std::vector<uint8_t> noNuls = base;
    const size_t table = symbols + 18 * load32(base.data() + 12);
    std::replace(noNuls.begin() + static_cast<long>(table) + 4, noNuls.end(), uint8_t{0},
                 uint8_t{'x'});
    out.push_back({"string table without NULs", noNuls});
    return out;
}

bool wellFormed(const std::vector<uint8_t>& bytes) {
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    return !static_cast<bool>(validateImage(state.image));
}

TEST(Faults, CorruptedObjectsAreRejectedOrProcessedNeverDamaged) {
    TempDir dir;
    const fs::path path = dir / "unit.obj";
    int processed = 0, rejected = 0;
    for (const std::vector<uint8_t>& base : {unitObject(), readFile(OBSNIP_EXAMPLE_OBJECT)}) {
        for (const Corruption& c : corruptions(base)) {
            writeFile(path, c.bytes);
            const CommandResult r = runObsnipBinary({path.string()});
            const std::vector<uint8_t> after = readFile(path);
            // The binary reads the file in parts and leaves the raw data in
            // it; its verdict and output are those of the whole image in memory.
            const Processed inMemory = process(c.bytes);
            if (r.exitCode == 0 && r.output.find("Process OK") != std::string::npos) {
                EXPECT_TRUE(wellFormed(after)) << c.name;
                EXPECT_EQ(after, inMemory.output) << c.name;
                ++processed;
            } else if (r.exitCode == 0) {
                EXPECT_NE(r.output.find("Invalid COFF format"), std::string::npos) << c.name;
                EXPECT_EQ(after, c.bytes) << c.name;
            } else {
                EXPECT_EQ(r.exitCode, 3) << c.name << "\n" << r.output;
                ASSERT_TRUE(inMemory.error) << c.name;
                EXPECT_NE(r.output.find("\nError: Malformed COFF file: " + *inMemory.error + "!\n"),
                          std::string::npos)
                    << c.name << "\n"
                    << r.output;
                EXPECT_EQ(after, c.bytes) << c.name;
                ++rejected;
            }
        }
    }
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
    // Both outcomes are exercised.
    EXPECT_GT(processed, 50);
    EXPECT_GT(rejected, 50);
}

// Kills in-place runs at random moments: the object is always either the
// original or the finished output, and SIGINT or SIGTERM leave no temporary.
TEST(Faults, InterruptedRunsNeverTruncateTheInput) {
    TempDir dir;
    const fs::path path = dir / "big.obj";
    const std::vector<uint8_t> original = bench::generateObject(100'000);
    writeFile(path, original);
    ASSERT_EQ(runObsnipBinary({path.string()}).exitCode, 0);
    const std::vector<uint8_t> finished = readFile(path);
    ASSERT_NE(finished, original);

    std::mt19937 random(7);
    int interrupted = 0;
    for (int round = 0; round < 300; ++round) {
        writeFile(path, original);
        const int sig = round % 2 ? SIGINT : SIGTERM;
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(OBSNIP_BINARY, OBSNIP_BINARY, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            ++interrupted;
        const std::vector<uint8_t> now = readFile(path);
        ASSERT_TRUE(now == original || now == finished) << "round " << round;
        ASSERT_TRUE(leftoverTemporaries(dir.path()).empty()) << "round " << round;
    }
    EXPECT_GT(interrupted, 30);
}

// The many-file form writes several files at once: an interruption removes
// every temporary being written, on whichever thread, and leaves each file
// as it was or trimmed whole.
TEST(Faults, InterruptedManyFileRunsLeaveEachFileWholeAndNoTemporary) {
    TempDir dir;
    const std::vector<uint8_t> original = bench::generateObject(20'000);
    writeFile(dir / "one.obj", original);
    ASSERT_EQ(runObsnipBinary({(dir / "one.obj").string()}).exitCode, 0);
    const std::vector<uint8_t> finished = readFile(dir / "one.obj");
    ASSERT_NE(finished, original);
    constexpr int Files = 24;
    std::vector<std::string> args = {OBSNIP_BINARY, "-i", "-j", "8"};
    for (int k = 0; k < Files; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d.obj", k);
        args.push_back((dir / name).string());
    }

    std::mt19937 random(11);
    int interrupted = 0;
    for (int round = 0; round < 60; ++round) {
        for (int k = 0; k < Files; ++k)
            writeFile(args[4 + static_cast<size_t>(k)], original);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(OBSNIP_BINARY, argv.data());
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 80'000));
        kill(pid, round % 2 ? SIGINT : SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            ++interrupted;
        for (int k = 0; k < Files; ++k) {
            const std::vector<uint8_t> now = readFile(args[4 + static_cast<size_t>(k)]);
            ASSERT_TRUE(now == original || now == finished) << "round " << round << " file " << k;
        }
        ASSERT_TRUE(leftoverTemporaries(dir.path()).empty()) << "round " << round;
    }
    EXPECT_GT(interrupted, 10);
}

} // namespace
} // namespace obsnip::test
