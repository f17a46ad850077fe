#include "strings/catalogue.h"

#include "parallel/parallel.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace obsnip {

namespace {

// One byte of one pass over the table: about 0.06 ns.
constexpr ItemCost ByteCost{0.06};

// Calls found(q) for every NUL at q in [p, end), in order. Names are a few
// dozen bytes long, so a memchr a string costs more in calls than in bytes:
// 64 bytes are compared at a time instead (four SSE2 compares make one
// 64-bit mask), and each NUL is taken from the mask.
template <class Found> void forEachNul(const char* p, const char* end, Found&& found) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto nulMask = [&](const char* at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)))};
    };
    for (; end - p >= 64; p += 64) {
        uint64_t mask =
            nulMask(p) | nulMask(p + 16) << 16 | nulMask(p + 32) << 32 | nulMask(p + 48) << 48;
        for (; mask != 0; mask &= mask - 1)
            found(p + std::countr_zero(mask));
    }
#endif
    while (p < end) {
        const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!nul)
            break;
        found(static_cast<const char*>(nul));
        p = static_cast<const char*>(nul) + 1;
    }
}

// Calls emit(start) for every string that starts in [from, to) of a table of
// `size` bytes whose last byte is a NUL: the first string starts at 4, every
// other one right after a NUL.
template <class Emit>
void forStringStarts(const char* table, uint32_t size, size_t from, size_t to, Emit&& emit) {
    if (from == StringTableSizeField)
        emit(StringTableSizeField);
    // A string starts at p when the byte before p is a NUL: look for NULs in
    // [from - 1, to - 1), leaving out the size field and the final NUL.
    const char* p = table + std::max<size_t>(from - 1, StringTableSizeField);
    const char* end = table + std::min<size_t>(to, size) - 1;
    forEachNul(p, end, [&](const char* q) { emit(static_cast<uint32_t>(q + 1 - table)); });
}

} // namespace

void buildCatalogue(StringCatalogue& cat, const CoffImage& image, unsigned threads) {
    // Emptied, keeping the room a catalogue of an earlier run had.
    cat.table = nullptr;
    cat.size = 0;
    cat.offsets.clear();
    cat.released.clear();
    cat.hint = 0;
    if (!image.stringTablePresent)
        return;
    cat.table = image.stringTable();
    cat.size = image.stringTableSize;
    if (cat.size <= StringTableSizeField) {
        cat.offsets.push_back(cat.size);
        return;
    }
    const size_t bytes = cat.size - StringTableSizeField;
    const unsigned workers = workersFor(threads, bytes, ByteCost);
    if (workers == 1) {
        // One pass, the offsets written as found into room for a string of
        // eight bytes each (names are rarely shorter; untouched room costs
        // no memory), appended past it.
        cat.offsets.resize(bytes / 8 + 2);
        uint32_t* out = cat.offsets.data();
        uint32_t* const roomEnd = out + cat.offsets.size();
        std::vector<uint32_t> more;
        forStringStarts(cat.table, cat.size, StringTableSizeField, cat.size, [&](uint32_t start) {
            if (out != roomEnd) [[likely]]
                *out++ = start;
            else
                more.push_back(start);
        });
        cat.offsets.resize(static_cast<size_t>(out - cat.offsets.data()));
        cat.offsets.insert(cat.offsets.end(), more.begin(), more.end());
        cat.released.assign(cat.offsets.size(), 0);
        cat.offsets.push_back(cat.size);
        return;
    }
    // Two passes over disjoint ranges of the table: count the strings that
    // start in each, then write their offsets where the counts put them.
    auto range = [&](size_t from, size_t to) {
        return std::pair{StringTableSizeField + from, StringTableSizeField + to};
    };
    const unsigned chunks = chunkCount(workers);
    std::vector<size_t> counts(chunks + 1, 0);
    forChunks(workers, bytes, [&](unsigned k, size_t from, size_t to) {
        auto [a, b] = range(from, to);
        size_t n = 0;
        forStringStarts(cat.table, cat.size, a, b, [&](uint32_t) { ++n; });
        counts[k + 1] = n;
    });
    for (unsigned k = 0; k < chunks; ++k)
        counts[k + 1] += counts[k];
    // Brought in at once when several threads write it (one thread faults
    // its pages in order, and a small list is not worth the system call),
    // then every entry written by the ranges below.
    cat.offsets.resize(counts[chunks] + 1);
    if (workers > 1)
        platform::populatePages(reinterpret_cast<uint8_t*>(cat.offsets.data()),
                                cat.offsets.size() * sizeof(uint32_t));
    forChunks(workers, bytes, [&](unsigned k, size_t from, size_t to) {
        auto [a, b] = range(from, to);
        uint32_t* out = cat.offsets.data() + counts[k];
        forStringStarts(cat.table, cat.size, a, b, [&](uint32_t start) { *out++ = start; });
    });
    cat.offsets.back() = cat.size;
    cat.released.assign(counts[chunks], 0);
}

int64_t findEntryIndex(const StringCatalogue& catalogue, uint32_t offset) {
    if (catalogue.count() == 0)
        return -1;
    const auto begin = catalogue.offsets.begin(), end = catalogue.offsets.end() - 1;
    auto it = std::upper_bound(begin, end, offset);
    if (it == begin || offset >= catalogue.size)
        return -1;
    return it - begin - 1;
}

void removeString(StringCatalogue& catalogue, uint32_t offset) {
    removeString(catalogue, offset, catalogue.hint);
}

void removeString(StringCatalogue& catalogue, uint32_t offset, size_t& hint) {
    if (int64_t i = findEntryIndex(catalogue, offset, hint); i >= 0)
        std::atomic_ref<uint8_t>(catalogue.released[static_cast<size_t>(i)])
            .store(1, std::memory_order_relaxed);
}

std::string_view symbolName(const StringCatalogue& cat, const CoffSymbol& symbol) {
    if (symbol.data()[0] != 0)
        return symbol.ShortName();
    const uint32_t offset = symbol.Offset();
    if (offset == 0)
        return {};
    // Validation keeps every long name of a symbol inside the table, whose
    // last byte is a NUL; a record built later (tests) may still point past it.
    if (!cat.present() || offset < StringTableSizeField || offset >= cat.size)
        return {};
    const char* p = cat.table + offset;
    return {p, std::strlen(p)};
}

} // namespace obsnip
