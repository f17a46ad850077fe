#include "checks.h"

#include "cli/driver.h"
#include "one_buffer_writer.h"
#include "strings/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace obsnip::fuzz {

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// The whole job; the piece writer's output must be the one-buffer writer's.
std::optional<std::string> run(std::span<const uint8_t> bytes, ByteBuffer& output) {
    RunState state;
    state.inputImage = ByteBuffer::copyOf(bytes);
    if (auto error = analyseImage(state))
        return error;
    const std::vector<uint8_t> reference = test::oneBufferOutput(state);
    output = flattenOutput(state, gatherOutput(state));
    if (reference.size() != output.size() ||
        (!reference.empty() && std::memcmp(reference.data(), output.data(), output.size()) != 0))
        finding("the piece writer and the one-buffer writer differ");
    return std::nullopt;
}

bool sameBytes(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A second run may remove a record whose name is empty but that is not a
// removed record, once an earlier record has the empty name: the first run's
// removed records carry that name.
bool secondRunMayZeroEmptyNames(const ByteBuffer& image) {
    RunState state;
    state.inputImage = ByteBuffer::copyOf(image.span());
    if (validateImage(state))
        return false;
    deriveRunState(state);
    buildCatalogue(state.catalogue, state);
    bool emptySeen = false;
    for (uint32_t i = 0; i < state.symbolCount; ++i) {
        if (state.isAuxiliary[i])
            continue;
        CoffSymbol sym = state.symbol(i);
        if (!symbolName(state.catalogue, sym).empty())
            continue;
        if (emptySeen && !sym.isRemoved())
            return true;
        emptySeen = true;
    }
    return false;
}

} // namespace

void checkWholeJob(const uint8_t* data, size_t size) {
    // The driver rejects these before any analysis.
    if (size < 2 || load16(data) != MachineI386)
        return;
    ByteBuffer first;
    if (run({data, size}, first))
        return;
    // Only a string table can grow: from none, or from no string, to one
    // empty string, for LLVM's readers of empty name fields.
    if (first.size() > size + StringTableSizeField + 1)
        finding("the output is longer than the input");

    ByteBuffer second;
    if (run(first.span(), second))
        finding("the output is rejected by the tool itself");
    if (sameBytes(first, second))
        return;
    if (!secondRunMayZeroEmptyNames(first))
        finding("a second run changes the output");
    ByteBuffer third;
    if (run(second.span(), third) || !sameBytes(second, third) || second.size() > first.size())
        finding("repeated runs do not settle");
}

} // namespace obsnip::fuzz
