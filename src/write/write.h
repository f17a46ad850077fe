// The output writer: lays the output out from the input's areas and puts it
// on disk as pieces, without ever exposing a partly written file.
//
// Most of the output is input bytes that do not change or only move: raw
// data, the kept prefix of a cut section, relocation tables that lose
// nothing, runs of kept symbol records, runs of kept strings. The writer
// edits the input image in place where a size does not change and gives the
// output as a list of ranges of it, a few new bytes, and runs of zeros.
#pragma once

#include "error/error.h"
#include "state/run_state.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace obsnip {

// Where everything goes in the output. Each area of the input keeps its
// place in the file order and moves down by the bytes removed from the areas
// before it; symbol indices and string offsets move down past what was left out.
struct OutputPlan {
    std::vector<uint32_t> droppedSymbols; // record slots left out, ascending
    std::vector<int64_t> removedThrough;  // per state.image.areas entry: bytes lost up to its end
    bool movesNothing = false;            // every entry of removedThrough is 0
    // The strings that leave the table, as ranges of table offsets: a run of
    // strings back to back is one range [start, end). Ascending and apart,
    // each with the bytes left out of the table up to its end. Most tables
    // keep nearly all their strings, so this is short; a string's new
    // offset is its old one less the bytes of the ranges before it.
    struct LeftOutRange {
        uint32_t start, end;
        uint32_t removedThrough;
    };
    std::vector<LeftOutRange> leftOutStrings;
    uint32_t stringTableSize = 0;   // of the rebuilt table, size field included
    bool writesStringTable = false; // the output has a string table
    uint32_t writtenSymbols = 0;
    uint32_t outputSize = 0;
    // Removed record slots that a kept relocation or a written weak external
    // still names, ascending, and the name each is written with
    // (CoffSymbol::setRemovedNamed).
    std::vector<uint32_t> namedRemoved;
    std::vector<std::string> namedRemovedNames;

    // The output position of an input position: less the bytes removed from
    // the areas that end at or before it.
    uint32_t moved(const RunState& state, uint32_t position) const;
    // Where an area of the input begins in the output: moved, and never past
    // the output's end (an area the cut left empty may have lain after every
    // byte that stays).
    uint32_t movedArea(const RunState& state, uint32_t position) const;
    // The output index of a symbol record that is written.
    uint32_t newIndex(uint32_t index) const;
    // The output offset of a string-table offset named by a kept reference.
    // `hint` starts at 0 and is left for the next call: references name
    // their strings mostly in table order, so most calls find their place
    // where the call before left it.
    uint32_t newOffset(const RunState& state, uint32_t offset, size_t& hint) const;
};

// Plans the output of an analysed state, the last pass: it decides which
// "MMMMMMMM" records leave (their fates: Fate::DroppedName, or kept; asked
// again, it decides the same). An OutputTooLarge when the output would pass
// 4 GiB - 1 bytes: only a table added to a file of nearly that size gets there.
Error planOutput(RunState& state, OutputPlan& plan);

// One piece of the output, in file order.
struct Piece {
    enum class Source : uint8_t {
        Image, // bytes of the (edited) input image at `offset`
        File,  // raw data not read into the image: the input file at `offset`
        Owned, // new bytes at `offset` of OutputPieces::owned
        Zeros,
    };
    Source source;
    uint32_t offset;
    uint32_t size;
    bool operator==(const Piece&) const = default;
};

struct OutputPieces {
    std::vector<Piece> pieces;
    std::vector<uint8_t> owned;
    uint32_t size = 0; // the sum of the pieces' sizes
};

// Plans the output and lays it out as pieces; edits the input image in place
// (headers, kept relocation and symbol records, the removed form or a $cutN
// record in every slot not kept), so it runs once, last: the report and the
// warnings are asked before. Fails as planOutput does, before anything is
// edited.
Error gatherOutput(RunState& state, OutputPieces& output);

// Told of each piece of raw data left in the input file (Piece::Source::File)
// and its output offset as soon as it is laid out, while the areas after it
// are still to come.
using RawDataPlaced = std::function<void(const Piece& piece, uint32_t at)>;

// The same with a plan made before (planOutput(state)).
OutputPieces gatherOutput(RunState& state, const OutputPlan& plan,
                          const RawDataPlaced& placed = {});

// A piece of raw data left in the input file, and its output offset.
struct PlacedRawData {
    Piece piece;
    uint32_t at;
    bool operator==(const PlacedRawData&) const = default;
};

// The raw data left in the input file that lies before the symbol and string
// tables, in file order, where gatherOutput will place it: only the cut
// moves it, so its place is known before the plan is made.
std::vector<PlacedRawData> rawDataBeforeTables(const RunState& state);

// The output in one buffer, for tests and the fuzzer.
ByteBuffer flattenOutput(const RunState& state, const OutputPieces& output);

// Whether the output is exactly `bytes`, without laying it out. The image
// must hold all the raw data (none was left in the file).
bool outputEquals(const RunState& state, const OutputPieces& output,
                  std::span<const uint8_t> bytes);

// Writes `output` to `file` from its start; 0, platform::EndOfFile when the
// input file ended before its raw data was copied (it shrank during the
// run), or what failed.
platform::SystemError writePieces(platform::NativeFile file, const RunState& state,
                                  const OutputPieces& output);

// Lays the output out (gatherOutput) and writes it to `file`, new and empty.
// Fails as planOutput does, or with the ReadFailure of raw data that could
// not be copied from the input file, or the WriteFailure of `file`. Where the system allows
// (platform::copiesAlongside) and the run has CPUs to spare, the raw data left in the input file is
// copied on a thread of its own from the moment its place is known, while
// the symbol and string tables are still being laid out; the bytes in memory
// are written around it afterwards.
//
// `planned`, when given, is told of the plan once it is made, before the
// output is gathered (the records are still as the passes left them); what
// it returns fails the job there, before any byte is written.
using OutputPlanned = std::function<Error(const OutputPlan& plan)>;
Error layOutAndWrite(platform::NativeFile file, RunState& state, const OutputPlanned& planned = {});

// Where the output of one object goes: the one way out of the job, for
// objects alone and library members alike.
struct OutputSink {
    enum class Kind : uint8_t {
        Nothing,         // the plan only: a dry run
        NewFile,         // written to `file`, new and empty (layOutAndWrite)
        CompareWithFile, // compared with `file` of `size` bytes, the input or
                         // the file already at the output path; the pieces
                         // kept to be written when it differs
        Buffer,          // compared with `input`, the bytes it was made from, and
                         // put in `buffer` when it differs
    };
    Kind kind = Kind::Nothing;
    platform::NativeFile file = platform::NoFile;
    uint64_t size = 0;
    std::span<const uint8_t> input;
    // CompareWithFile: a file that cannot be read to its end differs from
    // the output rather than failing the job.
    bool unreadableDiffers = false;
    // What the sink tells.
    bool same = false; // CompareWithFile, Buffer: the output is those bytes
    OutputPieces pieces;
    ByteBuffer buffer;
};

// planOutput, `planned` told, gatherOutput, then the sink. Fails as
// planOutput or `planned` does, or with the ReadFailure or WriteFailure of
// the sink's file (a file compared that is not read to its end fails the
// job only without unreadableDiffers).
Error putOutput(RunState& state, OutputSink& sink, const OutputPlanned& planned = {});

// Whether the output is exactly the `size` bytes of `file`: the input it
// was made from, where raw data the output takes from the same place of the
// file is the same without being read, or another file, against which that
// raw data is read from the input. The rest is read back and compared.
// `same` tells; a ReadFailure when a file cannot be read.
Error outputMatchesFile(const RunState& state, const OutputPieces& output,
                        platform::NativeFile file, uint64_t size, bool& same);

} // namespace obsnip
