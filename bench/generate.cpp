/*
 * Builds an i386 COFF object in memory, with three sections, relocations, a symbol table and a
 * string table. The names and their string offsets are settled first, then the relocations, which
 * choose their targets by looking at those names. From the counts, every file offset is computed
 * before a byte is written, so the appends that follow must keep the same order: headers, code,
 * data, code relocations, data relocations, symbols, strings. All random choices come from one
 * generator, so the order of draws is part of what a seed reproduces.
 */
#include "generate.h"

#include "coff/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <zlib.h>

namespace obsnip::bench {

namespace {

constexpr uint32_t CodeBytesPerSymbol = 16;
constexpr uint32_t MaxRelocations = 60000; // per section, below the 16-bit count

struct Writer {
    std::vector<uint8_t> b;
    void u16(uint16_t v) {
        // The address is taken only after the resize, which may move the buffer.
        b.resize(b.size() + 2);
        store16(b.data() + b.size() - 2, v);
    }
    void u32(uint32_t v) {
        b.resize(b.size() + 4);
        store32(b.data() + b.size() - 4, v);
    }
    void bytes(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    void zeros(size_t n) { b.resize(b.size() + n, 0); }
};

} // namespace

std::vector<uint8_t> generateObject(uint32_t symbols, uint32_t seed) {
    // With 16 symbols, records 9 to 15 are left after the fixed ones, so target() has something to
    // choose even without the unused last one.
    symbols = std::max<uint32_t>(symbols, 16);
    std::mt19937 random(seed);
    const uint32_t codeSize = symbols * CodeBytesPerSymbol;
    const uint32_t moduleStart = codeSize - 64; // "initialization"; "Finalization" at +32
    const uint32_t dataSize = 4 * std::min(symbols, MaxRelocations);

    // Symbol layout: 0..5 section symbols with their aux records, then
    // "initialization", "Finalization", the "HandleFinally" symbol, then the rest.
    const uint32_t first = 6, initIndex = 6, finIndex = 7, handleIndex = 8;
    std::vector<std::string> names(symbols);
    std::string strings;
    std::vector<uint32_t> offsets(symbols, 0);
    auto longName = [&](uint32_t i, const std::string& name) {
        names[i] = name;
        // Offsets count from the start of the string table, whose first four bytes hold its size:
        // "initialization" is at 4 and, 15 bytes on, "Finalization" at 19. No long name can have
        // offset 0, so record() takes 0 to mean a name held in the record itself.
        offsets[i] = static_cast<uint32_t>(4 + strings.size());
        strings += name;
        strings.push_back('\0');
    };
    longName(initIndex, "initialization");
    longName(finIndex, "Finalization");
    longName(handleIndex, "_System_HandleFinallyThunk");
    char buf[64];
    const uint32_t unused = symbols - 1; // named by no relocation: what objcopy strips
    for (uint32_t i = handleIndex + 1; i < symbols; ++i) {
        if (i == unused) {
            longName(i, "_Unit_UnusedThunk");
            continue;
        }
        // Exactly eight characters fill the name field, so this name needs no string and its
        // offset stays 0.
        if (i % 1000 == 0) {
            names[i] = "MMMMMMMM";
            continue;
        }
        // About one record in a hundred repeats an earlier name.
        const uint32_t n = (i % 100 == 0) ? handleIndex + 1 + random() % (i - handleIndex) : i;
        std::snprintf(buf, sizeof buf, "_Corvane_Unit_Routine%08u_withargs", n);
        longName(i, buf);
    }

    // Relocations: code ones spread over the code, the last few in the module
    // code using "HandleFinally"; data ones pointing at symbols.
    std::vector<std::pair<uint32_t, uint32_t>> codeRelocs, dataRelocs;
    const uint32_t codeCount = std::min(symbols, MaxRelocations);
    auto target = [&]() {
        uint32_t t;
        // Draws again until the record is an ordinary routine; without this the last symbol could
        // gain a reference.
        do
            t = first + 3 + static_cast<uint32_t>(random() % (symbols - first - 3));
        while (names[t] == "MMMMMMMM" || t == unused);
        return t;
    };
    // Stops four short to leave room for the module code's relocations, so the total is codeCount.
    // The product needs 64 bits; the scaling keeps each four-byte field below moduleStart.
    for (uint32_t j = 0; j + 4 < codeCount; ++j)
        codeRelocs.emplace_back(
            static_cast<uint32_t>(uint64_t{j} * (moduleStart - 4) / codeCount) + 1, target());
    // Fields at +4, +16, +28 and +40 give each 32-byte half of the module code one ordinary target
    // and one use of handleIndex; the third ends at +32, just where the second half starts.
    for (uint32_t k = 0; k < 4; ++k)
        codeRelocs.emplace_back(moduleStart + 4 + 12 * k, k % 2 ? handleIndex : target());
    for (uint32_t j = 0; j < dataSize / 4; ++j)
        dataRelocs.emplace_back(4 * j, target());

    const uint32_t headers = 20 + 3 * 40;
    // For 16 symbols: headers 140, code at 140, data at 396, code relocations at 460, data
    // relocations at 620, symbols at 780.
    const uint32_t codeAt = headers, dataAt = codeAt + codeSize;
    const uint32_t codeRelAt = dataAt + dataSize;
    const uint32_t dataRelAt = codeRelAt + 10 * static_cast<uint32_t>(codeRelocs.size());
    const uint32_t symAt = dataRelAt + 10 * static_cast<uint32_t>(dataRelocs.size());

    Writer w;
    w.b.reserve(symAt + 18 * size_t{symbols} + strings.size() + 4);
    w.u16(0x14C);
    w.u16(3);
    w.u32(0x5F000000);
    w.u32(symAt);
    w.u32(symbols);
    w.u16(0);
    w.u16(0);
    auto section = [&](const char* name, uint32_t size, uint32_t raw, uint32_t rel, uint16_t nrel,
                       uint32_t flags) {
        // The field is zero-padded and has room for eight bytes, so a section name must not be
        // longer.
        char n[8] = {};
        std::memcpy(n, name, std::strlen(name));
        w.bytes(n, 8);
        w.u32(0);
        w.u32(0);
        w.u32(size);
        w.u32(raw);
        w.u32(rel);
        w.u32(0);
        w.u16(nrel);
        w.u16(0);
        w.u32(flags);
    };
    section(".text", codeSize, codeAt, codeRelAt, static_cast<uint16_t>(codeRelocs.size()),
            0x60500020);
    section(".data", dataSize, dataAt, dataRelAt, static_cast<uint16_t>(dataRelocs.size()),
            0xC0300040);
    section(".bss", 0x1000, 0, 0, 0, 0xC0300080);
    for (uint32_t i = 0; i < codeSize; ++i)
        w.b.push_back(static_cast<uint8_t>(i * 31 + 7));
    w.zeros(dataSize);
    auto relocs = [&](const std::vector<std::pair<uint32_t, uint32_t>>& list, uint16_t type) {
        for (auto [va, sym] : list) {
            w.u32(va);
            w.u32(sym);
            w.u16(type);
        }
    };
    relocs(codeRelocs, 0x14);
    relocs(dataRelocs, 0x06);

    auto record = [&](const std::string& name, uint32_t offset, uint32_t value, int16_t sec,
                      uint8_t cls, uint8_t aux) {
        char n[8] = {};
        if (offset == 0)
            std::memcpy(n, name.data(), std::min<size_t>(8, name.size()));
        else
            store32(reinterpret_cast<uint8_t*>(n) + 4, offset);
        // With the fields below this makes 18 bytes, the size of one symbol table record.
        w.bytes(n, 8);
        w.u32(value);
        w.u16(static_cast<uint16_t>(sec));
        w.u16(0);
        w.b.push_back(cls);
        w.b.push_back(aux);
    };
    auto sectionSymbol = [&](const char* name, int16_t number, uint32_t length, uint16_t nrel,
                             uint32_t checksum) {
        record(name, 0, 0, number, 3, 1);
        // The auxiliary record must also come to 18 bytes: 4 + 2 + 2 + 4 + 6.
        w.u32(length);
        w.u16(nrel);
        w.u16(0);
        w.u32(checksum);
        w.zeros(6);
    };
    // The code's checksum as assemblers write it: CRC-32 from 0 without the
    // final inversion (zlib's crc32 inverts before and after).
    const uint32_t codeChecksum = static_cast<uint32_t>(
        ~crc32(0xFFFFFFFFul, w.b.data() + codeAt, static_cast<uInt>(codeSize)));
    sectionSymbol(".text", 1, codeSize, static_cast<uint16_t>(codeRelocs.size()), codeChecksum);
    sectionSymbol(".data", 2, dataSize, static_cast<uint16_t>(dataRelocs.size()), 0);
    sectionSymbol(".bss", 3, 0x1000, 0, 0);
    record("", offsets[initIndex], moduleStart, 1, 2, 0);
    record("", offsets[finIndex], moduleStart + 32, 1, 2, 0);
    // Section number 0 with external class makes this symbol undefined: the object refers to it
    // but does not define it.
    record("", offsets[handleIndex], 0, 0, 2, 0);
    // The modulo keeps values out of the module code: with 16 symbols moduleStart is 192, so
    // record 11 gets 176 and record 12 wraps to 0.
    for (uint32_t i = handleIndex + 1; i < symbols; ++i)
        record(names[i], offsets[i], (i * CodeBytesPerSymbol) % moduleStart,
               names[i] == "MMMMMMMM" ? 3 : 1, names[i] == "MMMMMMMM" ? 3 : 2, 0);
    // The size field counts its own four bytes.
    w.u32(static_cast<uint32_t>(4 + strings.size()));
    w.bytes(strings.data(), strings.size());
    return std::move(w.b);
}

} // namespace obsnip::bench
