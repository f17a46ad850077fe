// Hostile input and interrupted runs through the real binary: a run either
// rejects the file as malformed or writes a well-formed object; it never
// crashes, and the file it was given is never damaged.
#include "archive_builder.h"
#include "coff_builder.h"
#include "output_support.h"
#include "run_binary.h"

#include "generate.h"
#include "platform/platform.h"
#include "run/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// Adds what the typical unit lacks for these tests: a section without raw data, line numbers, so
// that their pointer and count in the section header mean something when overwritten, and a weak
// external, whose auxiliary record refers to symbol record 4.
std::vector<uint8_t> unitObject() {
    Object o = typicalUnit();
    o.sections.push_back(Section{".bss", BssFlags, {}, 0x40, {}, {}});
    o.sections[0].linenumbers = {{4, 0}, {0x10, 3}};
    o.symbols.push_back(Symbol{"MMMMMMMM", 0, 1});
    o.symbols.push_back(weakExternal("_weak", 4));
    return build(o).bytes;
}

// The name tells in a failure message which field held which value, or where the file was cut.
struct Corruption {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every field of the headers and of a few symbol records set to extreme
// values, truncations, and string tables without their NULs.
std::vector<Corruption> corruptions(const std::vector<uint8_t>& base) {
    std::vector<Corruption> out;
    const uint32_t size = static_cast<uint32_t>(base.size());
    // The last three values sit around the end of the file, where a bounds check that is off by
    // one shows. In narrower fields the values are cut down: 0xFFFFFFFF is stored as 0xFFFF in two
    // bytes and as 0xFF in one.
    const std::vector<uint32_t> values = {0,          1,          3,        0x7FFF, 0xFFFF,
                                          0x7FFFFFFF, 0xFFFFFFFF, size - 1, size,   size + 1};
    // Offsets are taken from the intact base before anything is changed, so one list serves for
    // all the corrupted copies.
    std::vector<std::pair<size_t, size_t>> fields; // offset, width
    // Offset 0, the machine, is left out, so a changed header still claims the same machine.
    // Offsets 2, 16 and 18 are two bytes wide, the others four.
    for (size_t f : {2, 4, 8, 12, 16, 18})
        fields.emplace_back(f, f == 2 || f >= 16 ? 2 : 4);
    const size_t sections = load16(base.data() + 2);
    // Section headers are 40 bytes each and are taken to follow the 20-byte file header directly,
    // so the base must have no optional header. The fields at 32 and 34 are the 16-bit counts of
    // relocations and line numbers.
    for (size_t s = 0; s < sections; ++s)
        for (size_t f : {0, 4, 8, 12, 16, 20, 24, 28, 32, 34, 36})
            fields.emplace_back(20 + 40 * s + f, f == 32 || f == 34 ? 2 : 4);
    const size_t symbols = load32(base.data() + 8);
    // The base needs at least nine symbol records, or the writes for record 8 would miss the
    // table. Offset 12 is the 16-bit section number; 16 and 17 are the single bytes for storage
    // class and number of auxiliary records. A wrong number there makes a reader take symbols for
    // auxiliary records or the reverse.
    for (size_t i : {0, 2, 5, 8})
        for (size_t f : {0, 4, 8, 12, 16, 17})
            fields.emplace_back(symbols + 18 * i + f, f >= 16 ? 1 : (f == 12 ? 2 : 4));
    for (auto [at, width] : fields)
        for (uint32_t v : values) {
            // A fresh copy for each value, so a case holds one fault and its name describes it
            // fully.
            std::vector<uint8_t> b = base;
            if (width == 1)
                b[at] = static_cast<uint8_t>(v);
            else if (width == 2)
                store16(b.data() + at, static_cast<uint16_t>(v));
            else
                store32(b.data() + at, v);
            out.push_back({"field " + std::to_string(at) + " = " + std::to_string(v), b});
        }
    // Starts at 20, so the file header is always whole. The step of 7 shares no factor with the
    // record sizes 40 and 18, so the cuts fall at changing places within the records.
    for (uint32_t cut = 20; cut < size; cut += 7)
        out.push_back({"truncated to " + std::to_string(cut),
                       std::vector<uint8_t>(base.begin(), base.begin() + cut)});
    std::vector<uint8_t> noNuls = base;
    // The string table begins right after the last 18-byte symbol record. Its first four bytes are
    // its size and are kept; behind them every NUL becomes 'x', so a name read from there has no
    // end before the end of the file.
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

// Runs every corruption in place, so the file read back afterwards is at once the output and the
// input that must survive a rejection. The same bytes also go through process() in memory, and the
// two must agree on the verdict, the message and the output.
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
            // Exit code 0 alone does not mean that the object was processed: a file that is no
            // i386 COFF exits with 0 too, so the text decides between this branch and the next.
            if (r.exitCode == 0 && r.output.find("Process OK") != std::string::npos) {
                EXPECT_TRUE(wellFormed(after)) << c.name;
                EXPECT_EQ(after, inMemory.output) << c.name;
                ++processed;
            } else if (r.exitCode == 0) {
                EXPECT_NE(r.output.find("Invalid COFF format"), std::string::npos) << c.name;
                EXPECT_EQ(after, c.bytes) << c.name;
            } else {
                EXPECT_EQ(r.exitCode, 3) << c.name << "\n" << r.output;
                // An assertion, not an expectation, because the next line dereferences the error.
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
    // The runs share one directory, so a single look at the end finds what any of them left
    // behind.
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
    // Both outcomes are exercised.
    EXPECT_GT(processed, 50);
    // Guards the test itself: if nearly all corruptions ended the same way, the checks of the
    // other branch would hardly run.
    EXPECT_GT(rejected, 50);
}

// Kills in-place runs at random moments: the object is always either the
// original or the finished output, and SIGINT or SIGTERM leave no temporary.
TEST(Faults, InterruptedRunsNeverTruncateTheInput) {
    TempDir dir;
    const fs::path path = dir / "big.obj";
    const std::vector<uint8_t> original = bench::generateObject(100'000);
    writeFile(path, original);
    // A run left alone gives the finished output to compare with. It must differ from the
    // original, as the rounds could otherwise not tell a completed run from one that changed
    // nothing.
    ASSERT_EQ(runObsnipBinary({path.string()}).exitCode, 0);
    const std::vector<uint8_t> finished = readFile(path);
    ASSERT_NE(finished, original);

    std::mt19937 random(7);
    int interrupted = 0;
    for (int round = 0; round < 300; ++round) {
        writeFile(path, original);
        // Odd rounds send SIGINT, even ones SIGTERM.
        const int sig = round % 2 ? SIGINT : SIGTERM;
        // Forks here and not through runObsnipBinary, because the test needs the process id to
        // signal the binary while it runs.
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(OBSNIP_BINARY, OBSNIP_BINARY, path.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            _exit(127);
        }
        // Up to 60 ms, so the signal may come before the binary has started, in the midst of its
        // work or after its end.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
        // A child that has already ended stays a zombie until waitpid, so its process id cannot
        // have passed to another process and the signal does no harm.
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // Counts only runs that a signal ended. One that finished first, or that caught the signal
        // and exited normally, is not counted, so a cleanup handler has to let the signal end the
        // process afterwards.
        if (WIFSIGNALED(status))
            ++interrupted;
        const std::vector<uint8_t> now = readFile(path);
        // Checked in every round, whether the signal came in time or not. The round number fixes
        // the signal, and the fixed seed fixes the delay.
        ASSERT_TRUE(now == original || now == finished) << "round " << round;
        ASSERT_TRUE(leftoverTemporaries(dir.path()).empty()) << "round " << round;
    }
    // Without enough real interruptions, on a very fast or very slow machine, the rounds would
    // prove nothing; 30 of 300 is the floor.
    EXPECT_GT(interrupted, 30);
}

// The many-file form writes several files at once: an interruption removes
// every temporary being written, on whichever thread, and leaves each file
// as it was or trimmed whole.
// The tool started in a process of its own with these arguments (the first
// the program's name), its standard output thrown away.
pid_t startTool(std::vector<std::string>& args) {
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
    return pid;
}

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
        const pid_t pid = startTool(args);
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

// Another program writing the input: the file open for writing, its own
// bytes written over it again in blocks of 1 MiB, one every millisecond,
// until the writer goes. The bytes stay the same; the times do not.
class BusyWriter {
  public:
    explicit BusyWriter(const fs::path& path)
        : bytes_(readFile(path)), fd_(open(path.c_str(), O_WRONLY)) {
        thread_ = std::thread([this] {
            constexpr size_t Block = size_t{1} << 20;
            for (size_t at = 0; !stop_.load(); at = at + Block < bytes_.size() ? at + Block : 0) {
                const size_t n = std::min(Block, bytes_.size() - at);
                if (pwrite(fd_, bytes_.data() + at, n, static_cast<off_t>(at)) < 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~BusyWriter() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    BusyWriter(const BusyWriter&) = delete;
    BusyWriter& operator=(const BusyWriter&) = delete;
    bool opened() const { return fd_ >= 0; }

  private:
    std::vector<uint8_t> bytes_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A large object and a library holding it, as inputs another program may be
// writing.
struct BusyInput {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<BusyInput> busyInputs() {
    std::vector<uint8_t> object = bench::generateObject(300'000, 5);
    std::vector<uint8_t> library =
        buildArchive({{"unit.obj", object, {}}, {"other.obj", unitObject(), {}}}, ArFormat::Gnu);
    return {{"unit.obj", std::move(object)}, {"units.lib", std::move(library)}};
}

// An input another program has open for writing, and keeps writing while
// the run would read it, is not read: exit 4 with the read failure's
// message in each form's style, and nothing is written.
TEST(Faults, AnInputOpenForWritingIsRefused) {
    struct Form {
        const char* name;
        std::vector<std::string> args; // IN and OUT stand for the paths
        bool inPlace;
    };
    const std::vector<Form> forms = {
        {"one path", {"IN"}, true},
        {"two paths", {"IN", "OUT"}, false},
        {"-i", {"-i", "IN"}, true},
        {"-d", {"-d", "DIR", "IN"}, false},
    };
    for (const BusyInput& input : busyInputs())
        for (const Form& form : forms) {
            TempDir dir;
            const fs::path in = dir / input.name, outDir = dir / "out";
            fs::create_directory(outDir);
            writeFile(in, input.bytes);
            std::vector<std::string> args;
            for (const std::string& a : form.args)
                args.push_back(a == "IN"    ? in.string()
                               : a == "OUT" ? (outDir / input.name).string()
                               : a == "DIR" ? outDir.string()
                                            : a);
            const std::string what = input.name + ", " + form.name;
            CommandResult r;
            {
                BusyWriter writer(in);
                ASSERT_TRUE(writer.opened()) << what;
                r = runObsnipBinary(args);
            }
            EXPECT_EQ(r.exitCode, 4) << what << "\n" << r.output;
            const std::string message =
                "Cannot read " + in.string() + ": another program has it open for writing";
            if (form.args.size() <= 2 &&
                form.args[0] != "-i") { // the classic form says it on stdout
                EXPECT_NE(r.output.find("Error: " + message + "!"), std::string::npos)
                    << what << "\n"
                    << r.output;
            }
            EXPECT_EQ(readFile(in), input.bytes) << what;
            EXPECT_TRUE(fs::is_empty(outDir)) << what;
            EXPECT_TRUE(leftoverTemporaries(dir.path()).empty()) << what;
        }
}

// Waits until the process `pid` holds a read lease on `path` (as
// /proc/locks lists it) and is still running; false when it ends first.
bool waitForLease(pid_t pid, const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    char inode[32], holder[32]; // as /proc/locks writes them
    std::snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(st.st_ino));
    std::snprintf(holder, sizeof holder, " %d ", static_cast<int>(pid));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t ended = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid == pid) // it ended (left for the caller to reap)
            return false;
        std::FILE* locks = std::fopen("/proc/locks", "r");
        if (!locks)
            return false;
        char line[256];
        bool held = false;
        while (!held && std::fgets(line, sizeof line, locks)) {
            const std::string l = line;
            held = l.find("LEASE") != std::string::npos && l.find("READ") != std::string::npos &&
                   l.find(holder) != std::string::npos && l.find(inode) != std::string::npos;
        }
        std::fclose(locks);
        if (held)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// A writer that opens the input once the run holds it waits until the run
// is done with it: what it then writes is not in the output, which is the
// input as it was, trimmed.
TEST(Faults, AWriterOpeningDuringTheRunWaits) {
    TempDir dir;
    const fs::path in = dir / "unit.obj", out = dir / "out.obj";
    const std::vector<uint8_t> original = bench::generateObject(1'500'000, 2);
    writeFile(in, original);
    ASSERT_EQ(runObsnipBinary({in.string(), out.string()}).exitCode, 0);
    const std::vector<uint8_t> trimmed = readFile(out);
    ASSERT_NE(trimmed, original);
    bool overlapped = false;
    for (int round = 0; round < 5 && !overlapped; ++round) {
        writeFile(in, original);
        fs::remove(out);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(OBSNIP_BINARY, OBSNIP_BINARY, in.c_str(), out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        overlapped = waitForLease(pid, in);
        if (overlapped) {
            const int writer = open(in.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(writer, 0);
            const std::vector<uint8_t> other(original.size(), 0x5A);
            ASSERT_EQ(write(writer, other.data(), other.size()),
                      static_cast<ssize_t>(other.size()));
            close(writer);
        }
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        EXPECT_EQ(readFile(out), trimmed) << "round " << round;
    }
    if (!overlapped)
        GTEST_SKIP() << "every run ended before the writer came";
}

// Where no hold can be had (a file system without leases, another owner's
// file: here refused on purpose), a change while the run works is caught by
// the file's state looked at again before the output is committed: a read
// failure, and nothing written. The same run without a writer succeeds.
TEST(Faults, WithoutAHoldAChangeDuringTheRunIsCaught) {
    for (const BusyInput& input : busyInputs())
        for (const bool inPlace : {false, true})
            for (const bool busy : {true, false}) {
                TempDir dir;
                const fs::path in = dir / input.name, out = dir / "out" / input.name;
                fs::create_directory(dir / "out");
                writeFile(in, input.bytes);
                const std::string what = input.name + (inPlace ? ", in place" : ", to a new path") +
                                         (busy ? ", written meanwhile" : ", left alone");
                platform::grantHolds(false);
                FileOutcome o;
                {
                    std::optional<BusyWriter> writer;
                    if (busy)
                        writer.emplace(in);
                    // The writer writes from before the run's first look.
                    std::this_thread::sleep_for(std::chrono::milliseconds(busy ? 5 : 0));
                    o = runFile({.input = in.string(),
                                 .output = (inPlace ? in : out).string(),
                                 .inPlace = inPlace});
                }
                platform::grantHolds(true);
                EXPECT_EQ(readFile(in) == input.bytes, busy || !inPlace) << what;
                if (busy) {
                    ASSERT_TRUE(o.error) << what;
                    EXPECT_EQ(o.error.kind(), ErrorKind::ReadFailure) << what;
                    EXPECT_EQ(o.error.text(), "it changed while it was read") << what;
                    EXPECT_FALSE(fs::exists(out)) << what;
                } else {
                    EXPECT_FALSE(o.error) << what << ": " << o.error.text();
                }
                EXPECT_TRUE(leftoverTemporaries(dir.path()).empty()) << what;
            }
}

// kill -9, which no handler sees, during an in-place run over a few
// thousand files: every file is its old self or its complete output. A
// replaced file is written unnamed and named only for the rename over its
// target, so a temporary can be left only by a kill between those two
// calls: then it is that file's complete output, under its usual name, and
// the next run that replaces the file takes it away.
TEST(Faults, KilledManyFileRunsLeaveEachFileWholeAndNothingAfterTheNextRun) {
    TempDir dir;
    if (!makesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "this file system makes no unnamed files: a kill leaves its temporary";
    const std::vector<uint8_t> original = unitObject();
    writeFile(dir / "one.obj", original);
    ASSERT_EQ(runObsnipBinary({(dir / "one.obj").string()}).exitCode, 0);
    const std::vector<uint8_t> finished = readFile(dir / "one.obj");
    ASSERT_NE(finished, original);
    fs::remove(dir / "one.obj");
    constexpr int Files = 3000;
    std::vector<std::string> args = {OBSNIP_BINARY, "-i"};
    for (int k = 0; k < Files; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d.obj", k);
        args.push_back((dir / name).string());
    }

    for (int k = 0; k < Files; ++k)
        writeFile(args[2 + static_cast<size_t>(k)], original);
    std::mt19937 random(13);
    int killed = 0, partly = 0;
    for (int round = 0; round < 10; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = startTool(args);
        // Within the first 200 ms: a run over these files takes longer.
        std::this_thread::sleep_until(started + std::chrono::microseconds(random() % 200'000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            ++killed;
        int trimmed = 0;
        for (int k = 0; k < Files; ++k) {
            const std::string& path = args[2 + static_cast<size_t>(k)];
            const std::vector<uint8_t> now = readFile(path);
            ASSERT_TRUE(now == original || now == finished) << "round " << round << " file " << k;
            if (now == finished) {
                ++trimmed;
                writeFile(path, original); // for the next round
            }
        }
        partly += trimmed > 0 && trimmed < Files;
        for (const std::string& name : leftoverTemporaries(dir.path())) {
            ASSERT_TRUE(name.starts_with(".f") && name.ends_with(".obj.obsnip-rename"))
                << "round " << round << ": " << name;
            EXPECT_EQ(readFile(dir / name), finished) << "round " << round << ": " << name;
        }
    }
    // What the kills left, the next run takes away.
    ASSERT_EQ(runObsnipBinary({args.begin() + 1, args.end()}).exitCode, 0);
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
    for (int k = 0; k < Files; ++k)
        ASSERT_EQ(readFile(args[2 + static_cast<size_t>(k)]), finished) << "file " << k;
    EXPECT_GT(partly, 0); // some runs were killed while they replaced files
    EXPECT_GT(killed, 5);
}

} // namespace
} // namespace obsnip::test
