// Large objects made from the fuzzer's bytes, each worked on one thread and
// on several: whatever a pass splits over threads, the outcome must be one
// thread's (the same message for a rejected object, the same bytes for an
// accepted one). The input is taken as an object whose symbol table is
// repeated, and whose string table's strings are repeated after it, until
// both are large enough for the passes to split them; the records keep
// naming the first copy, so what they name and how they read is the
// fuzzer's. A failed check aborts.
#include "job/job.h"
#include "prune/prune.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace obsnip::fuzz {
namespace {

// Enough records and string bytes for every pass to take several workers
// (validation's walk takes the most records; the catalogue's scan, bytes).
constexpr uint64_t RecordsWanted = 40'000;
constexpr uint64_t StringBytesWanted = 1'000'000;
constexpr uint64_t LargestInput = 4'000'000;
constexpr unsigned ManyThreads = 8;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// The input with its symbol table and its strings repeated, or nothing when
// it has no symbol table inside it.
std::optional<std::vector<uint8_t>> amplified(const uint8_t* data, size_t size) {
    if (size < CoffFileHeader::Size)
        return std::nullopt;
    const uint64_t table = load32(data + 8), count = load32(data + 12);
    const uint64_t tableBytes = count * CoffSymbol::Size;
    if (table == 0 || count == 0 || table > size || tableBytes > size - table)
        return std::nullopt;
    const uint64_t tableEnd = table + tableBytes;
    const uint64_t copies = std::min((RecordsWanted + count - 1) / count,
                                     std::max<uint64_t>(1, LargestInput / 2 / tableBytes));
    std::vector<uint8_t> out(data, data + tableEnd);
    for (uint64_t k = 1; k < copies; ++k)
        out.insert(out.end(), data + table, data + tableEnd);
    store32(out.data() + 12, static_cast<uint32_t>(count * copies));
    // The string table, when one follows with its last byte a NUL: its
    // strings repeated (the size field grows to match), then what follows it.
    uint64_t rest = tableEnd;
    if (size - tableEnd >= StringTableSizeField) {
        const uint64_t stringsSize = load32(data + tableEnd);
        if (stringsSize > StringTableSizeField && stringsSize <= size - tableEnd &&
            data[tableEnd + stringsSize - 1] == 0) {
            const uint64_t strings = stringsSize - StringTableSizeField;
            const uint64_t times = std::min((StringBytesWanted + strings - 1) / strings,
                                            std::max<uint64_t>(1, LargestInput / 2 / strings));
            const size_t at = out.size();
            out.resize(at + StringTableSizeField);
            store32(out.data() + at, static_cast<uint32_t>(StringTableSizeField + strings * times));
            for (uint64_t k = 0; k < times; ++k)
                out.insert(out.end(), data + tableEnd + StringTableSizeField,
                           data + tableEnd + stringsSize);
            rest = tableEnd + stringsSize;
        }
    }
    out.insert(out.end(), data + rest, data + size);
    return out;
}

// The whole job on `threads` threads: the output and its warnings, or the
// message.
std::string run(const std::vector<uint8_t>& input, unsigned threads, ByteBuffer& output,
                std::vector<std::string>& warnings) {
    RunState state;
    state.threads = threads;
    state.image.inputImage = ByteBuffer::copyOf(input);
    if (Error error = processImage(state, output, &warnings))
        return error.text();
    return {};
}

} // namespace
} // namespace obsnip::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace obsnip;
    if (size < 2 || load16(data) != MachineI386)
        return 0;
    const std::optional<std::vector<uint8_t>> input = fuzz::amplified(data, size);
    if (!input)
        return 0;
    ByteBuffer one, many;
    std::vector<std::string> aloneWarnings, splitWarnings;
    const std::string alone = fuzz::run(*input, 1, one, aloneWarnings);
    const std::string split = fuzz::run(*input, fuzz::ManyThreads, many, splitWarnings);
    if (alone != split || aloneWarnings != splitWarnings)
        fuzz::finding("one thread and several tell a different outcome");
    if (alone.empty() && (one.size() != many.size() ||
                          (!one.empty() && std::memcmp(one.data(), many.data(), one.size()) != 0)))
        fuzz::finding("one thread and several write different bytes");
    return 0;
}
