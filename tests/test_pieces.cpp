// The piece writer against the one-buffer writer it replaced, on every kind
// of object the tests have and on generated large ones, on one thread and on
// many, in memory and through the binary with the raw data left in the file.
#include "coff_builder.h"
#include "one_buffer_writer.h"
#include "output_support.h"
#include "run_binary.h"

#include "generate.h"
#include "job/job.h"
#include "platform/platform.h"
#include "run/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

struct Outputs {
    std::optional<std::string> error;
    std::vector<uint8_t> reference, pieces;
};

Outputs bothWriters(const std::vector<uint8_t>& bytes, unsigned threads) {
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    state.threads = threads;
    Outputs out;
    out.error = message(analyseImage(state));
    if (out.error)
        return out;
    out.reference = oneBufferOutput(state);
    out.pieces = writeImage(state);
    return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> fixtures() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    for (const auto& entry : fs::directory_iterator(OBSNIP_CORPUS_DIR))
        all.emplace_back(entry.path().filename().string(), readFile(entry.path()));
    all.emplace_back("example", readFile(OBSNIP_EXAMPLE_OBJECT));
    Object unit = typicalUnit();
    all.emplace_back("typical unit", build(unit).bytes);
    // Relocations of the cut range that are not the table's last records,
    // line numbers, placeholders and a weak external.
    unit.sections[0].relocations = {{0x1F0, 7}, {0x0C, 4}, {0x1C4, 5}, {0x58, 5}};
    unit.sections[0].linenumbers = {{4, 0}, {0x10, 3}};
    unit.symbols.push_back(Symbol{"MMMMMMMM", 0, 1});
    unit.symbols.push_back(weakExternal("_weak", 4));
    unit.symbols.push_back(Symbol{"MMMMMMMM", 0, 2, ClassStatic, 0, {AuxRecord{}}});
    all.emplace_back("unordered relocations", build(unit).bytes);
    for (uint32_t symbols : {2'000u, 70'000u, 250'000u})
        all.emplace_back("generated " + std::to_string(symbols),
                         bench::generateObject(symbols, symbols));
    // Empty names among many records, before and after the first duplicate:
    // the rule that removes later empty names spans the ranges the cores take.
    std::vector<uint8_t> empties = bench::generateObject(200'000, 5);
    const uint32_t symbols = load32(empties.data() + 8);
    for (uint32_t i : {11u, 12u, 40'001u, 120'007u, 199'990u})
        std::memset(empties.data() + symbols + 18 * i, 0, 8);
    all.emplace_back("generated with empty names", empties);
    return all;
}

TEST(PieceWriter, GivesTheOneBufferWritersBytesOnOneThreadAndOnMany) {
    for (const auto& [name, bytes] : fixtures()) {
        const Outputs one = bothWriters(bytes, 1);
        ASSERT_EQ(one.error, std::nullopt) << name;
        EXPECT_EQ(one.pieces, one.reference) << name;
        const Outputs many = bothWriters(bytes, 8);
        EXPECT_EQ(many.pieces, one.reference) << name;
        EXPECT_EQ(many.reference, one.reference) << name;
    }
}

// A run state that trims one object after another, as each worker on a
// library does, keeps only the room of its lists from one to the next: every
// output is what a fresh run state gives, whatever object came before it
// (each one after all the others, in one order and then in the other).
TEST(PieceWriter, ARunStateTakingObjectAfterObjectGivesWhatAFreshOneGives) {
    const auto all = fixtures();
    for (const unsigned threads : {1u, 8u}) {
        RunState shared;
        for (size_t n = 0; n < 2 * all.size(); ++n) {
            const auto& [name, bytes] = all[n < all.size() ? n : 2 * all.size() - 1 - n];
            const Outputs fresh = bothWriters(bytes, threads);
            shared.image.inputImage = ByteBuffer::copyOf(bytes);
            shared.threads = threads;
            const std::optional<std::string> error = message(analyseImage(shared));
            ASSERT_EQ(error, fresh.error) << name;
            if (!error) {
                EXPECT_EQ(writeImage(shared), fresh.reference) << name << ", " << threads;
            }
        }
    }
}

// The output compared where it lies, without laying it out: equal to its
// own bytes, and not to them with any one byte changed (in the headers, the
// raw data, the tables) or one byte more or fewer.
TEST(PieceWriter, ComparesTheOutputWithBytesWithoutLayingItOut) {
    for (const auto& [name, bytes] : fixtures()) {
        if (bytes.size() > 100'000)
            continue; // the generated ones: the same pieces, only more of them
        RunState state;
        state.image.inputImage = ByteBuffer::copyOf(bytes);
        ASSERT_EQ(message(analyseImage(state)), std::nullopt) << name;
        const OutputPieces pieces = gatheredOutput(state);
        ByteBuffer flat = flattenOutput(state, pieces);
        std::vector<uint8_t> expected(flat.data(), flat.data() + flat.size());
        EXPECT_TRUE(outputEquals(state, pieces, expected)) << name;
        for (size_t at = 0; at < expected.size(); at += 1 + expected.size() / 97) {
            expected[at] ^= 0x40;
            EXPECT_FALSE(outputEquals(state, pieces, expected)) << name << " at " << at;
            expected[at] ^= 0x40;
        }
        expected.push_back(0);
        EXPECT_FALSE(outputEquals(state, pieces, expected)) << name;
        expected.resize(expected.size() - 2);
        EXPECT_FALSE(outputEquals(state, pieces, expected)) << name;
    }
}

// The binary leaves the raw data in the file and copies it from there; on
// two cores it gives what the in-memory writer gives on one.
TEST(PieceWriter, TheBinaryOnTwoCoresGivesTheSameBytes) {
    TempDir dir;
    const std::vector<uint8_t> input = bench::generateObject(300'000, 3);
    writeFile(dir / "in.obj", input);
    const Outputs expected = bothWriters(input, 1);
    ASSERT_EQ(expected.error, std::nullopt);

    const bool taskset = std::system("taskset -c 0,1 true >/dev/null 2>&1") == 0;
    const std::string command = std::string(taskset ? "taskset -c 0,1 " : "") + OBSNIP_BINARY +
                                " " + (dir / "in.obj").string() + " " + (dir / "out.obj").string() +
                                " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(readFile(dir / "out.obj"), expected.pieces);
    if (!taskset)
        GTEST_SKIP() << "taskset is missing: ran on every core";
}

// A large string table is lent by the input file when no other program can
// write the file meanwhile (the binary, which gets the hold), and copied when
// the system lends nothing (here with holds refused): either way the same
// bytes, in place or to a second path. On one thread the code section's
// checksum (some 2 MB, its sum in the section symbol) is taken from the
// lent file, mapped a window at a time, not read.
TEST(PieceWriter, TheSameBytesWithTheInputLentOrCopied) {
    TempDir dir;
    const std::vector<uint8_t> input = bench::generateObject(120'000, 9);
    const Outputs expected = bothWriters(input, 1);
    ASSERT_EQ(expected.error, std::nullopt);
    enum class Input { Lent, LentOneThread, Copied };
    for (const Input given : {Input::Lent, Input::LentOneThread, Input::Copied})
        for (const bool inPlace : {false, true}) {
            const bool lent = given == Input::Lent;
            const fs::path in = dir / "in.obj", out = dir / "out.obj";
            writeFile(in, input);
            const std::string what =
                std::string(given == Input::Lent            ? "lent, "
                            : given == Input::LentOneThread ? "lent, one thread, "
                                                            : "copied, ") +
                (inPlace ? "in place" : "to a second path");
            if (given == Input::LentOneThread) {
                const FileOutcome o = runFile({.input = in.string(),
                                               .output = (inPlace ? in : out).string(),
                                               .threads = 1,
                                               .inPlace = inPlace});
                ASSERT_FALSE(o.error) << what << ": " << o.error.text();
            } else if (lent) {
                const CommandResult r = inPlace ? runObsnipBinary({in.string()})
                                                : runObsnipBinary({in.string(), out.string()});
                ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.output;
            } else {
                platform::grantHolds(false);
                const FileOutcome o = runFile({.input = in.string(),
                                               .output = (inPlace ? in : out).string(),
                                               .inPlace = inPlace});
                platform::grantHolds(true);
                ASSERT_FALSE(o.error) << what << ": " << o.error.text();
            }
            EXPECT_EQ(readFile(inPlace ? in : out), expected.pieces) << what;
            if (!inPlace) {
                EXPECT_EQ(readFile(in), input) << what;
            }
        }
}

// Raw data is copied from the input file only when the output is written: a
// file that has shrunk by then fails the write, and the target is untouched.
TEST(PieceWriter, AnInputThatShrankFailsTheWrite) {
    TempDir dir;
    writeFile(dir / "in.obj", std::vector<uint8_t>(100, 0xAB));
    writeFile(dir / "out.obj", {1, 2, 3});
    const int fd = open((dir / "in.obj").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RunState state;
    state.image.inputFile = fd;
    state.image.rawDataInFile = true;
    OutputPieces output;
    output.pieces = {{Piece::Source::Zeros, 0, 16}, {Piece::Source::File, 40, 100}};
    output.size = 116;
    const int result = replaceFile((dir / "out.obj").string(),
                                   [&](int out) { return writePieces(out, state, output); });
    close(fd);
    EXPECT_EQ(result, platform::EndOfFile);
    EXPECT_EQ(readFile(dir / "out.obj"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());

    // Within the file the same pieces are copied whole.
    output.pieces[1].size = 60;
    output.size = 76;
    const int again = open((dir / "in.obj").c_str(), O_RDONLY);
    state.image.inputFile = again;
    ASSERT_EQ(replaceFile((dir / "out.obj").string(),
                          [&](int out) { return writePieces(out, state, output); }),
              0);
    close(again);
    std::vector<uint8_t> expected(76, 0xAB);
    std::fill(expected.begin(), expected.begin() + 16, uint8_t{0});
    EXPECT_EQ(readFile(dir / "out.obj"), expected);
}

// With CPUs to spare the raw data is copied from the input file on a thread
// of its own while the tables are laid out, at the places the plan gives:
// the output is the in-memory writer's, to a file or to a device (written in
// order); an input that shrank fails the run as in order, the target
// untouched.
TEST(PieceWriter, RawDataCopiedAlongsideTheLayoutGivesTheSameBytes) {
    TempDir dir;
    const std::vector<uint8_t> input = bench::generateObject(120'000, 9);
    const Outputs expected = bothWriters(input, 1);
    ASSERT_EQ(expected.error, std::nullopt);
    writeFile(dir / "in.obj", input);
    std::vector<uint8_t> shrunk(input.begin(), input.begin() + 4096);
    writeFile(dir / "shrunk.obj", shrunk);
    struct Case {
        const char* input;
        unsigned threads;
        const char* output;
        bool readFails; // the input ended before its raw data was copied
    };
    const Case cases[] = {
        {"in.obj", 4, "out.obj", false},    {"in.obj", 1, "out.obj", false},
        {"in.obj", 4, "/dev/null", false},  {"shrunk.obj", 4, "out.obj", true},
        {"shrunk.obj", 1, "out.obj", true},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::string(c.input) + " on " + std::to_string(c.threads) + " threads to " + c.output;
        writeFile(dir / "out.obj", {1, 2, 3});
        RunState state;
        state.image.inputImage = ByteBuffer::copyOf(input);
        state.threads = c.threads;
        ASSERT_EQ(message(analyseImage(state)), std::nullopt);
        state.image.rawDataInFile = true;
        state.image.inputFile = open((dir / c.input).c_str(), O_RDONLY);
        ASSERT_GE(state.image.inputFile, 0);
        const std::string output = c.output[0] == '/' ? c.output : (dir / c.output).string();
        Error error;
        const int result = replaceFile(output, [&](platform::NativeFile out) {
            error = layOutAndWrite(out, state);
            return error ? platform::WriteAbandoned : 0;
        });
        close(static_cast<int>(state.image.inputFile));
        EXPECT_EQ(result, c.readFails ? platform::WriteAbandoned : 0) << what;
        EXPECT_EQ(error && error.kind() == ErrorKind::ReadFailure, c.readFails) << what;
        const std::vector<uint8_t> untouched = {1, 2, 3};
        const bool written = !c.readFails && c.output[0] != '/';
        EXPECT_EQ(readFile(dir / "out.obj"), written ? expected.pieces : untouched) << what;
        EXPECT_TRUE(leftoverTemporaries(dir.path()).empty()) << what;
    }
}

// Every object leaves the job through one sink: written to a new file,
// compared with the file it came from, or put in a buffer after a
// comparison with its bytes. Each gives the one-buffer writer's bytes, tells
// whether they are the input's, and tells the plan once, before the output
// is gathered, with the records as the passes left them.
TEST(OutputSinks, EverySinkGivesTheSameBytes) {
    TempDir dir;
    for (const auto& [name, bytes] : fixtures()) {
        if (bytes.size() < 2 || load16(bytes.data()) != MachineI386)
            continue;
        const Outputs expected = bothWriters(bytes, 1);
        if (expected.error)
            continue;
        const bool unchanged = expected.reference == bytes;
        writeFile(dir / "in.obj", bytes);
        for (const OutputSink::Kind kind :
             {OutputSink::Kind::Buffer, OutputSink::Kind::CompareWithFile,
              OutputSink::Kind::NewFile}) {
            const std::string what = name + " to sink " + std::to_string(static_cast<int>(kind));
            RunState state;
            state.image.inputImage = ByteBuffer::copyOf(bytes);
            ASSERT_EQ(message(analyseImage(state)), std::nullopt) << what;
            const int in = open((dir / "in.obj").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            const int out = open((dir / "out.obj").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
            OutputSink sink;
            sink.kind = kind;
            sink.input = bytes;
            sink.file = kind == OutputSink::Kind::NewFile ? out : in;
            sink.size = bytes.size();
            int told = 0;
            const Error error = putOutput(state, sink, [&](const OutputPlan&) -> Error {
                ++told;
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.image.inputImage.data()))
                    << what;
                return {};
            });
            close(in);
            close(out);
            ASSERT_EQ(message(error), std::nullopt) << what;
            EXPECT_EQ(told, 1) << what;
            switch (kind) {
            case OutputSink::Kind::Buffer:
                EXPECT_EQ(sink.same, unchanged) << what;
                if (!sink.same) {
                    EXPECT_TRUE(std::equal(expected.reference.begin(), expected.reference.end(),
                                           sink.buffer.data(),
                                           sink.buffer.data() + sink.buffer.size()))
                        << what;
                }
                break;
            case OutputSink::Kind::CompareWithFile: {
                EXPECT_EQ(sink.same, unchanged) << what;
                const ByteBuffer flat = flattenOutput(state, sink.pieces);
                EXPECT_TRUE(std::equal(expected.reference.begin(), expected.reference.end(),
                                       flat.data(), flat.data() + flat.size()))
                    << what;
                break;
            }
            case OutputSink::Kind::NewFile:
                EXPECT_EQ(readFile(dir / "out.obj"), expected.reference) << what;
                break;
            case OutputSink::Kind::Nothing:
                break;
            }
        }
    }
}

// A file compared that ends before the output does (it shrank after it was
// sized) fails the comparison with a ReadFailure, unless the sink is told
// that such a file only differs: then the pieces are kept to be written.
TEST(OutputSinks, AFileComparedThatEndsEarlyFailsOrDiffers) {
    TempDir dir;
    const std::vector<uint8_t> bytes = build(typicalUnit()).bytes;
    const Outputs expected = bothWriters(bytes, 1);
    ASSERT_EQ(expected.error, std::nullopt);
    writeFile(dir / "short.obj",
              std::vector<uint8_t>(expected.reference.begin(), expected.reference.end() - 1));
    for (const bool unreadableDiffers : {false, true}) {
        RunState state;
        state.image.inputImage = ByteBuffer::copyOf(bytes);
        ASSERT_EQ(message(analyseImage(state)), std::nullopt);
        const int file = open((dir / "short.obj").c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        OutputSink sink;
        sink.kind = OutputSink::Kind::CompareWithFile;
        sink.file = file;
        sink.size = expected.reference.size(); // as it was sized
        sink.unreadableDiffers = unreadableDiffers;
        const Error error = putOutput(state, sink);
        close(file);
        EXPECT_EQ(error && error.kind() == ErrorKind::ReadFailure, !unreadableDiffers)
            << unreadableDiffers;
        EXPECT_FALSE(sink.same) << unreadableDiffers;
        const ByteBuffer flat = flattenOutput(state, sink.pieces);
        EXPECT_TRUE(std::equal(expected.reference.begin(), expected.reference.end(), flat.data(),
                               flat.data() + flat.size()))
            << unreadableDiffers;
    }
}

// What the plan's listener returns fails the job before any byte is
// written.
TEST(OutputSinks, AFailureWhenPlannedWritesNothing) {
    TempDir dir;
    const std::vector<uint8_t> bytes = build(typicalUnit()).bytes;
    RunState state;
    state.image.inputImage = ByteBuffer::copyOf(bytes);
    ASSERT_EQ(message(analyseImage(state)), std::nullopt);
    const int out = open((dir / "out.obj").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    OutputSink sink;
    sink.kind = OutputSink::Kind::NewFile;
    sink.file = out;
    const Error error = putOutput(state, sink, [](const OutputPlan&) {
        return Error(ErrorKind::ReadFailure, "told to stop");
    });
    close(out);
    EXPECT_EQ(message(error), std::optional<std::string>("told to stop"));
    EXPECT_TRUE(readFile(dir / "out.obj").empty());
}

} // namespace
} // namespace obsnip::test
