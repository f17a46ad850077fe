// One archive, every member: trimmed on the cores, the index rebuilt, the
// output laid out as blocks.
#include "archive/archive.h"
#include "archive/reader.h"

#include "coff/bytes.h"
#include "error/format.h"
#include "job/job.h"
#include "parallel/parallel.h"
#include "prune/prune.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

namespace obsnip {

namespace {

// Object bytes per worker before another one pays: trimming a small member
// takes a few microseconds, and a worker started costs some tens of them,
// so 64 KiB of members (some seventy of a kilobyte) pay for one. Timed in
// interleaved rounds on libkernel32.a (1.4 MB, 1,659 members), 256 KiB a
// worker took 2.6 ms and 64 KiB 2.4.
constexpr size_t BytesPerWorker = 64 * 1024;

// A member's size field as written: the decimal size, left-aligned, padded
// with spaces. Sizes stay below 4 GiB, ten digits at most.
void formatSize(uint8_t (&field)[SizeField.size], uint64_t size) {
    std::memset(field, ' ', SizeField.size);
    char* const text = reinterpret_cast<char*>(field);
    std::to_chars(text, text + SizeField.size, size);
}

// A header from the input with its size field rewritten.
void copyHeader(uint8_t* to, const uint8_t* from, uint64_t size) {
    std::memcpy(to, from, MemberHeaderSize);
    uint8_t field[SizeField.size];
    formatSize(field, size);
    std::memcpy(to + SizeField.at, field, SizeField.size);
}

// Whether the input's header already reads as the output's would: its size
// field is the size written as copyHeader writes it.
bool headerAsWritten(const uint8_t* header, uint64_t size) {
    uint8_t field[SizeField.size];
    formatSize(field, size);
    return std::memcmp(header + SizeField.at, field, SizeField.size) == 0;
}

// ---- The variants' differences ---------------------------------------------

// Whether the output has the Microsoft variant's two linker members; else it
// has a GNU index, or none.
bool hasLinkerMembers(const ParsedArchive& archive) {
    return archive.hasIndex && archive.format == ArchiveFormat::Microsoft;
}

// The GNU index is padded to an even size inside its member, as ar and
// llvm-ar write it; the linker members of the Microsoft format have their
// exact sizes and a pad byte after them.
bool padsIndexInside(const ParsedArchive& archive) {
    return !hasLinkerMembers(archive);
}

// The second linker member numbers the members in 16 bits.
constexpr uint64_t MostLinkerMembers = UINT16_MAX;

// ---- Trimming the members ---------------------------------------------------

// What each member gives the output and the index.
struct MemberResult {
    // The index's names for it, each ending in NUL: [namesAt, namesAt +
    // namesSize) of pool `pool` (one allocation a worker, not one a member).
    uint32_t pool = 0;
    size_t namesAt = 0, namesSize = 0;
    uint32_t symbols = 0;
    bool fromInputIndex = false; // its entries are the input index's
    bool cut = false;
    bool unchanged = false; // written from the input's bytes
    std::vector<std::string> warnings;
    RemovalCounts removed;
    Error error; // the object's fault, without the member named
};

// Every member's result, and the pools their names are in: one a worker,
// and last the one collectIndexNames fills from the input index.
struct TrimmedMembers {
    std::vector<MemberResult> results;
    std::vector<std::string> pools;
    Error indexError; // what parseArchiveIndex found

    std::string_view namesOf(size_t k) const {
        const MemberResult& r = results[k];
        return std::string_view(pools[r.pool]).substr(r.namesAt, r.namesSize);
    }
};

// One member: an i386 object trimmed as it would be alone (into `trimmed`
// when that changes it), then the names the index lists for what goes out,
// appended to the worker's pool `names`.
void trimAndList(std::span<const uint8_t> input, size_t k, const ArchiveMember& m,
                 ObjectWorker& trimmer, unsigned threads, uint32_t pool, std::string& names,
                 MemberResult& r, ByteBuffer& trimmed, const MemberInspector& inspect) {
    if (m.kind == MemberKind::LongNames)
        return;
    std::span<const uint8_t> bytes = input.subspan(m.data, m.size);
    if (m.kind == MemberKind::I386Object) {
        trimmer.state.threads = threads;
        ObjectResult result = ObjectResult::NoCode;
        MemberTold told;
        if (inspect)
            told = [&](const RunState& analysed, const OutputPlan& plan) {
                inspect(k, m.name, analysed, plan, bytes);
            };
        // Moved into the result only when set: most members have no fault.
        if (Error e = trimMember(trimmer, bytes, result, r.unchanged, trimmed, r.removed,
                                 r.warnings, told)) {
            r.error = std::move(e);
            return;
        }
        r.cut = result == ObjectResult::Trimmed;
        if (!r.unchanged)
            bytes = trimmed.span();
    }
    r.pool = pool;
    r.namesAt = names.size();
    if (const std::optional<uint32_t> n = memberSymbols(bytes, m.kind, names))
        r.symbols = *n;
    else
        r.fromInputIndex = true;
    r.namesSize = names.size() - r.namesAt;
}

// The members are independent: each worker takes the next one, and whatever
// order they are done in, each result lands in its own slot. The index is
// checked by the caller while the other workers start on the members: it is
// needed only once they are done.
void trimMembers(std::span<const uint8_t> input, unsigned threads, ParsedArchive& archive,
                 std::vector<ByteBuffer>& trimmed, TrimmedMembers& out,
                 const MemberInspector& inspect) {
    const std::vector<ArchiveMember>& members = archive.members;
    const size_t count = members.size();
    trimmed.resize(count);
    out.results.resize(count);
    size_t objectBytes = 0;
    for (const ArchiveMember& m : members)
        if (m.kind == MemberKind::I386Object)
            objectBytes += m.size;
    const unsigned workers = std::min<size_t>(workersFor(threads, objectBytes, BytesPerWorker),
                                              std::max<size_t>(count, 1));
    // One large member alone may use the threads itself; the count is asked
    // of the system once, not in every pass of every member.
    const unsigned memberThreads =
        workers > 1 ? 1 : (threads == 0 ? platform::availableCpus() : threads);
    std::atomic<size_t> next{0};
    // One run state per worker, for all its members: what its passes keep
    // between runs (the room of their lists) is reused.
    std::vector<ObjectWorker> states(workers);
    out.pools.resize(workers + 1);
    auto work = [&](unsigned worker) {
        if (worker == 0)
            out.indexError = parseArchiveIndex(input, archive);
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            trimAndList(input, k, members[k], states[worker], memberThreads, worker,
                        out.pools[worker], out.results[k], trimmed[k], inspect);
    };
    if (workers <= 1)
        work(0);
    else
        runTasks(workers, work);
}

// The fault to tell, if any: the index's, then the first malformed member's
// in file order, whichever worker found it first. A member's fault is the
// object's own; the member is named here, where it is told.
Error firstFault(const ParsedArchive& archive, TrimmedMembers& trim) {
    if (trim.indexError)
        return std::move(trim.indexError);
    for (size_t k = 0; k < archive.members.size(); ++k)
        if (Error& e = trim.results[k].error)
            return std::move(e.inMember("member " + printableName(archive.members[k].name) +
                                        " at offset " + std::to_string(archive.members[k].header)));
    return {};
}

// ---- The index's names and the layout -------------------------------------

// Members that are neither objects nor import entries keep what the input
// index said they define. The index lists them by member, so each member's
// names lie together.
void collectIndexNames(const ParsedArchive& archive, TrimmedMembers& trim) {
    const auto fromIndexPool = static_cast<uint32_t>(trim.pools.size() - 1);
    std::string& fromIndex = trim.pools[fromIndexPool];
    for (const ArchiveIndexEntry& e : archive.index) {
        MemberResult& r = trim.results[e.member];
        if (r.fromInputIndex) {
            if (r.symbols == 0) {
                r.pool = fromIndexPool;
                r.namesAt = fromIndex.size();
            }
            fromIndex.append(e.name).push_back('\0');
            r.namesSize = fromIndex.size() - r.namesAt;
            ++r.symbols;
        }
    }
}

// What the index holds.
struct IndexTotals {
    uint64_t symbols = 0;     // names
    uint64_t stringBytes = 0; // their bytes, NULs included
    uint64_t members = 0;     // members it numbers: all but the long-name member
};

IndexTotals countMembers(const ParsedArchive& archive, const TrimmedMembers& trim,
                         ArchiveCounts& counts) {
    IndexTotals totals;
    for (size_t k = 0; k < archive.members.size(); ++k) {
        const MemberKind kind = archive.members[k].kind;
        if (kind == MemberKind::LongNames)
            continue;
        const MemberResult& r = trim.results[k];
        ++totals.members;
        counts.removed += r.removed;
        totals.symbols += r.symbols;
        totals.stringBytes += r.namesSize;
        if (kind != MemberKind::I386Object)
            ++counts.carried;
        else if (r.cut)
            ++counts.trimmed;
        else
            ++counts.noModuleCode;
    }
    counts.members = totals.members;
    return totals;
}

// A member's size in the output.
uint64_t outputSize(const ArchiveMember& m, const MemberResult& r, const ByteBuffer& trimmed) {
    return m.kind == MemberKind::I386Object && !r.unchanged ? trimmed.size() : m.size;
}

// Where everything goes. The index's size does not depend on where the
// members land, so the layout is known before the index is written.
struct Layout {
    uint64_t firstSize = 0;         // the index, or the first linker member; 0 without
    uint64_t secondSize = 0;        // the second linker member; 0 without
    uint64_t indexBytes = 0;        // the index members with their headers, pad bytes not counted
    std::vector<uint64_t> headerAt; // each member's header in the output
    uint64_t size = 0;              // the whole output
};

Layout layOut(const ParsedArchive& archive, const TrimmedMembers& trim,
              const std::vector<ByteBuffer>& trimmed, const IndexTotals& totals) {
    Layout layout;
    const bool linkerMembers = hasLinkerMembers(archive);
    if (archive.hasIndex) {
        layout.firstSize = 4 + 4 * totals.symbols + totals.stringBytes;
        if (padsIndexInside(archive))
            layout.firstSize += layout.firstSize & 1;
        if (linkerMembers)
            layout.secondSize =
                4 + 4 * totals.members + 4 + 2 * totals.symbols + totals.stringBytes;
    }
    layout.indexBytes = (archive.hasIndex ? MemberHeaderSize + layout.firstSize : 0) +
                        (linkerMembers ? MemberHeaderSize + layout.secondSize : 0);
    uint64_t pos = ArchiveMagicSize;
    if (archive.hasIndex)
        pos += MemberHeaderSize + layout.firstSize + (layout.firstSize & 1);
    if (linkerMembers)
        pos += MemberHeaderSize + layout.secondSize + (layout.secondSize & 1);
    const size_t count = archive.members.size();
    layout.headerAt.resize(count);
    for (size_t k = 0; k < count; ++k) {
        layout.headerAt[k] = pos;
        const uint64_t size = outputSize(archive.members[k], trim.results[k], trimmed[k]);
        pos += MemberHeaderSize + size + (size & 1);
    }
    layout.size = pos;
    return layout;
}

// ---- Writing ----------------------------------------------------------------

// The output's blocks as they are added, and the room for what is written
// anew (the index members and the headers whose size changed).
class BlockWriter {
  public:
    BlockWriter(ArchiveOutput& output, size_t ownedBytes) : output_(output) {
        // Left unfilled, the room no header takes is never brought in.
        output.owned = ByteBuffer::uninitialised(ownedBytes);
        room_ = output.owned.data();
    }

    // The next free byte of the owned room; `take` moves past what was
    // written there.
    uint8_t* room() const { return room_; }
    void take(size_t bytes) { room_ += bytes; }

    // Bytes that follow the last block's in memory extend it: a run of
    // members that go out as they came in, headers and pad bytes included,
    // is one block of the input, and the write takes a few large pieces
    // instead of three per member.
    void add(const uint8_t* data, uint64_t size) {
        if (size == 0)
            return;
        std::vector<platform::OutputBytes>& blocks = output_.blocks;
        if (!blocks.empty() && blocks.back().data + blocks.back().size == data)
            blocks.back().size += static_cast<size_t>(size);
        else
            blocks.push_back({data, static_cast<size_t>(size)});
        output_.size += size;
    }

  private:
    ArchiveOutput& output_;
    uint8_t* room_ = nullptr;
};

// The GNU index or the first linker member: the symbol count, each symbol's
// member offset, the names; all in member order, big-endian.
void writeFirstIndex(BlockWriter& out, std::span<const uint8_t> input, const ParsedArchive& archive,
                     const TrimmedMembers& trim, const Layout& layout, const IndexTotals& totals) {
    uint8_t* const start = out.room();
    uint8_t* w = start;
    copyHeader(w, input.data() + archive.indexHeader, layout.firstSize);
    if (archive.index64) { // the output is below 4 GiB: 32-bit offsets
        std::memset(w + NameField.at, ' ', NameField.size);
        std::memcpy(w + NameField.at, SymbolIndexName.data(), SymbolIndexName.size());
    }
    w += MemberHeaderSize;
    storeBig32(w, static_cast<uint32_t>(totals.symbols));
    w += 4;
    for (size_t k = 0; k < archive.members.size(); ++k)
        for (uint32_t s = 0; s < trim.results[k].symbols; ++s, w += 4)
            storeBig32(w, static_cast<uint32_t>(layout.headerAt[k]));
    for (size_t k = 0; k < archive.members.size(); ++k) {
        const std::string_view names = trim.namesOf(k);
        std::memcpy(w, names.data(), names.size());
        w += names.size();
    }
    if (padsIndexInside(archive) && (w - start) % 2 != 0)
        *w++ = 0;
    out.take(static_cast<size_t>(w - start));
    out.add(start, static_cast<uint64_t>(w - start));
    if (layout.firstSize & 1)
        out.add(&PadByte, 1);
}

// The Microsoft variant's second linker member: the member count and their
// offsets, the symbol count, each symbol's 1-based member number, the
// names; sorted by name, little-endian.
void writeSecondLinkerMember(BlockWriter& out, std::span<const uint8_t> input,
                             const ParsedArchive& archive, const TrimmedMembers& trim,
                             const Layout& layout, const IndexTotals& totals) {
    uint8_t* const start = out.room();
    uint8_t* w = start;
    copyHeader(w, input.data() + archive.secondIndexHeader, layout.secondSize);
    w += MemberHeaderSize;
    store32(w, static_cast<uint32_t>(totals.members));
    w += 4;
    struct Entry {
        std::string_view name;
        uint16_t member; // 1-based, as the index numbers them
    };
    std::vector<Entry> sorted;
    sorted.reserve(static_cast<size_t>(totals.symbols));
    uint16_t number = 0;
    for (size_t k = 0; k < archive.members.size(); ++k) {
        if (archive.members[k].kind == MemberKind::LongNames)
            continue;
        store32(w, static_cast<uint32_t>(layout.headerAt[k]));
        w += 4;
        ++number;
        const std::string_view names = trim.namesOf(k);
        for (size_t at = 0; at < names.size();) {
            const size_t end = names.find('\0', at);
            sorted.push_back({names.substr(at, end - at), number});
            at = end + 1;
        }
    }
    // By strcmp, as lib.exe sorts and linkers search them; a name that
    // several members define keeps their order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    store32(w, static_cast<uint32_t>(totals.symbols));
    w += 4;
    for (const Entry& e : sorted) {
        store16(w, e.member);
        w += 2;
    }
    for (const Entry& e : sorted) {
        std::memcpy(w, e.name.data(), e.name.size());
        w += e.name.size();
        *w++ = 0;
    }
    out.take(static_cast<size_t>(w - start));
    out.add(start, static_cast<uint64_t>(w - start));
    if (layout.secondSize & 1)
        out.add(&PadByte, 1);
}

// Every member after the index: its header (the input's, or a copy with the
// new size), its bytes (the input's, or the trimmed object's), a pad byte
// after an odd size.
void writeMembers(BlockWriter& out, std::span<const uint8_t> input, const ParsedArchive& archive,
                  const TrimmedMembers& trim, const std::vector<ByteBuffer>& trimmed) {
    for (size_t k = 0; k < archive.members.size(); ++k) {
        const ArchiveMember& m = archive.members[k];
        const MemberResult& r = trim.results[k];
        const uint64_t size = outputSize(m, r, trimmed[k]);
        const uint8_t* header = input.data() + m.header;
        if (headerAsWritten(header, size)) {
            out.add(header, MemberHeaderSize);
        } else {
            copyHeader(out.room(), header, size);
            out.add(out.room(), MemberHeaderSize);
            out.take(MemberHeaderSize);
        }
        const bool fromInput = m.kind != MemberKind::I386Object || r.unchanged;
        out.add(fromInput ? input.data() + m.data : trimmed[k].data(), size);
        // The input's own pad byte, where it is the one written, keeps the
        // run going; the last member may have none.
        if (size & 1)
            out.add(fromInput && uint64_t{m.data} + size < input.size() &&
                            input[m.data + size] == PadByte
                        ? input.data() + m.data + size
                        : &PadByte,
                    1);
    }
}

} // namespace

ByteBuffer ArchiveOutput::flatten() const {
    ByteBuffer out = ByteBuffer::uninitialised(static_cast<size_t>(size));
    size_t at = 0;
    for (const platform::OutputBytes& b : blocks) {
        if (b.size)
            std::memcpy(out.data() + at, b.data, b.size);
        at += b.size;
    }
    return out;
}

bool ArchiveOutput::equals(std::span<const uint8_t> input) const {
    if (size != input.size())
        return false;
    size_t at = 0;
    for (const platform::OutputBytes& b : blocks) {
        if (b.data != input.data() + at && std::memcmp(b.data, input.data() + at, b.size) != 0)
            return false;
        at += b.size;
    }
    return true;
}

Error processArchive(std::span<const uint8_t> input, unsigned threads, ArchiveOutput& output,
                     const MemberInspector& inspect) {
    output = ArchiveOutput();
    // The workers the members will need, as far as the archive's size
    // tells, start while it is parsed.
    prepareWorkers(workersFor(threads, input.size(), BytesPerWorker));
    ParsedArchive archive;
    if (Error e = parseArchiveMembers(input, archive))
        return e;

    TrimmedMembers trim;
    trimMembers(input, threads, archive, output.trimmed, trim, inspect);
    // What follows (the index, the layout, the write) runs on this thread.
    restWorkers();
    if (Error e = firstFault(archive, trim))
        return e;
    for (size_t k = 0; k < archive.members.size(); ++k)
        for (const std::string& warning : trim.results[k].warnings)
            output.warnings.push_back("member " + printableName(archive.members[k].name) + ": " +
                                      warning);
    collectIndexNames(archive, trim);
    const IndexTotals totals = countMembers(archive, trim, output.counts);
    if (hasLinkerMembers(archive) && totals.members > MostLinkerMembers)
        return Error::malformedArchive(
            "it has " + std::to_string(totals.members) +
            " members, more than the 65535 that a Microsoft-format index can number");

    const Layout layout = layOut(archive, trim, output.trimmed, totals);
    if (layout.size > UINT32_MAX)
        return Error::malformedArchive("the output would be larger than 4 GiB - 1 bytes, which "
                                       "its index cannot address");

    // Room for every header, though most go out as the input has them.
    BlockWriter out(
        output, static_cast<size_t>(layout.indexBytes + MemberHeaderSize * archive.members.size()));
    output.blocks.reserve(3 + 3 * archive.members.size());
    out.add(input.data(), ArchiveMagicSize);
    if (archive.hasIndex)
        writeFirstIndex(out, input, archive, trim, layout, totals);
    if (hasLinkerMembers(archive))
        writeSecondLinkerMember(out, input, archive, trim, layout, totals);
    writeMembers(out, input, archive, trim, output.trimmed);
    return {};
}

} // namespace obsnip
