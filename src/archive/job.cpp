// One archive, every member: trimmed on the cores, the index rebuilt, the
// output laid out as blocks.
#include "archive/archive.h"

#include "coff/bytes.h"
#include "job/job.h"
#include "parallel/parallel.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

namespace obsnip {

namespace {

// Object bytes per worker before another one pays: trimming a small member
// takes a few microseconds, and a worker started costs some tens of them.
constexpr size_t BytesPerWorker = 256 * 1024;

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

// What each member gives the output and the index.
struct MemberResult {
    // The index's names for it, each ending in NUL: [namesAt, namesAt +
    // namesSize) of the names its worker gathered (one allocation a worker,
    // not one a member).
    uint32_t pool = 0;
    size_t namesAt = 0, namesSize = 0;
    uint32_t symbols = 0;
    bool fromInputIndex = false; // its entries are the input index's
    bool cut = false;
    bool unchanged = false; // written from the input's bytes
    std::optional<std::string> error;
};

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

std::optional<std::string> processArchive(std::span<const uint8_t> input, unsigned threads,
                                          ArchiveOutput& output) {
    output = ArchiveOutput();
    // The workers the members will need, as far as the archive's size
    // tells, start while it is parsed.
    prepareWorkers(workersFor(threads, input.size(), BytesPerWorker));
    ParsedArchive archive;
    if (auto error = parseArchiveMembers(input, archive))
        return "Malformed archive: " + *error;
    const std::vector<ArchiveMember>& members = archive.members;
    const size_t count = members.size();
    output.trimmed.resize(count);
    std::vector<MemberResult> results(count);

    // The members are independent: each worker takes the next one, and
    // whatever order they are done in, each result lands in its own slot.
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
    std::vector<RunState> states(workers);
    // Each worker's names, and last those that the input index gives.
    std::vector<std::string> pools(workers + 1);
    // The index is checked by the caller while the other workers start on
    // the members: it is needed only once they are done.
    std::optional<std::string> indexError;
    auto work = [&](unsigned worker) {
        if (worker == 0)
            indexError = parseArchiveIndex(input, archive);
        RunState& state = states[worker];
        std::string& names = pools[worker];
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            const ArchiveMember& m = members[k];
            MemberResult& r = results[k];
            if (m.kind == MemberKind::LongNames)
                continue;
            std::span<const uint8_t> bytes = input.subspan(m.data, m.size);
            if (m.kind == MemberKind::I386Object) {
                state.threads = memberThreads;
                ObjectResult result = ObjectResult::NoCode;
                if (Error e = trimMember(state, bytes, result, r.unchanged, output.trimmed[k])) {
                    r.error = e.text();
                    continue;
                }
                r.cut = result == ObjectResult::Trimmed;
                if (!r.unchanged)
                    bytes = output.trimmed[k].span();
            }
            r.pool = worker;
            r.namesAt = names.size();
            if (const std::optional<uint32_t> n = memberSymbols(bytes, m.kind, names))
                r.symbols = *n;
            else
                r.fromInputIndex = true;
            r.namesSize = names.size() - r.namesAt;
        }
    };
    if (workers <= 1)
        work(0);
    else
        runTasks(workers, work);

    if (indexError)
        return "Malformed archive: " + *indexError;
    for (size_t k = 0; k < count; ++k)
        if (results[k].error)
            return "Malformed COFF file: member " + std::string(members[k].name) + " at offset " +
                   std::to_string(members[k].header) + ": " + *results[k].error;

    // Members that are neither objects nor import entries keep what the
    // input index said they define. The index lists them by member, so each
    // member's names lie together.
    std::string& fromIndex = pools[workers];
    for (const ArchiveIndexEntry& e : archive.index) {
        MemberResult& r = results[e.member];
        if (r.fromInputIndex) {
            if (r.symbols == 0) {
                r.pool = workers;
                r.namesAt = fromIndex.size();
            }
            fromIndex.append(e.name).push_back('\0');
            r.namesSize = fromIndex.size() - r.namesAt;
            ++r.symbols;
        }
    }
    auto namesOf = [&](size_t k) {
        const MemberResult& r = results[k];
        return std::string_view(pools[r.pool]).substr(r.namesAt, r.namesSize);
    };

    ArchiveCounts& counts = output.counts;
    uint64_t symbols = 0, stringBytes = 0, regular = 0;
    for (size_t k = 0; k < count; ++k) {
        if (members[k].kind == MemberKind::LongNames)
            continue;
        ++regular;
        symbols += results[k].symbols;
        stringBytes += results[k].namesSize;
        if (members[k].kind != MemberKind::I386Object)
            ++counts.carried;
        else if (results[k].cut)
            ++counts.trimmed;
        else
            ++counts.noModuleCode;
    }
    counts.members = regular;
    const bool microsoft = archive.hasIndex && archive.format == ArchiveFormat::Microsoft;
    if (microsoft && regular > UINT16_MAX)
        return "Malformed archive: it has " + std::to_string(regular) +
               " members, more than the 65535 that a Microsoft-format index can number";

    // The index's size does not depend on where the members land, so the
    // layout is known before the index is written. The GNU index is padded
    // to an even size inside its member, as ar and llvm-ar write it; the
    // linker members of the Microsoft format have their exact sizes and a
    // pad byte after them.
    uint64_t firstSize = 0, secondSize = 0;
    if (archive.hasIndex) {
        firstSize = 4 + 4 * symbols + stringBytes;
        if (!microsoft)
            firstSize += firstSize & 1;
        else
            secondSize = 4 + 4 * regular + 4 + 2 * symbols + stringBytes;
    }
    const uint64_t indexBytes = (archive.hasIndex ? MemberHeaderSize + firstSize : 0) +
                                (microsoft ? MemberHeaderSize + secondSize : 0);
    std::vector<uint64_t> headerAt(count);
    uint64_t pos = ArchiveMagicSize;
    if (archive.hasIndex)
        pos += MemberHeaderSize + firstSize + (firstSize & 1);
    if (microsoft)
        pos += MemberHeaderSize + secondSize + (secondSize & 1);
    auto outputSize = [&](size_t k) -> uint64_t {
        return members[k].kind == MemberKind::I386Object && !results[k].unchanged
                   ? output.trimmed[k].size()
                   : members[k].size;
    };
    for (size_t k = 0; k < count; ++k) {
        headerAt[k] = pos;
        const uint64_t size = outputSize(k);
        pos += MemberHeaderSize + size + (size & 1);
    }
    if (pos > UINT32_MAX)
        return std::string("Malformed archive: the output would be larger than 4 GiB - 1 bytes, "
                           "which its index cannot address");

    // Room for every header, though most go out as the input has them: left
    // unfilled, the room no header takes is never brought in.
    ByteBuffer& owned = output.owned;
    owned = ByteBuffer::uninitialised(static_cast<size_t>(indexBytes + MemberHeaderSize * count));
    std::vector<platform::OutputBytes>& blocks = output.blocks;
    blocks.reserve(3 + 3 * count);
    // Bytes that follow the last block's in memory extend it: a run of
    // members that go out as they came in, headers and pad bytes included,
    // is one block of the input, and the write takes a few large pieces
    // instead of three per member.
    auto add = [&](const uint8_t* data, uint64_t size) {
        if (size == 0)
            return;
        if (!blocks.empty() && blocks.back().data + blocks.back().size == data)
            blocks.back().size += static_cast<size_t>(size);
        else
            blocks.push_back({data, static_cast<size_t>(size)});
        output.size += size;
    };
    add(input.data(), ArchiveMagicSize);
    uint8_t* w = owned.data();
    if (archive.hasIndex) {
        uint8_t* const start = w;
        copyHeader(w, input.data() + archive.indexHeader, firstSize);
        if (archive.index64) { // the output is below 4 GiB: 32-bit offsets
            std::memset(w + NameField.at, ' ', NameField.size);
            std::memcpy(w + NameField.at, SymbolIndexName.data(), SymbolIndexName.size());
        }
        w += MemberHeaderSize;
        storeBig32(w, static_cast<uint32_t>(symbols));
        w += 4;
        for (size_t k = 0; k < count; ++k)
            for (uint32_t s = 0; s < results[k].symbols; ++s, w += 4)
                storeBig32(w, static_cast<uint32_t>(headerAt[k]));
        for (size_t k = 0; k < count; ++k) {
            const std::string_view names = namesOf(k);
            std::memcpy(w, names.data(), names.size());
            w += names.size();
        }
        if (!microsoft && (w - start) % 2 != 0)
            *w++ = 0;
        add(start, static_cast<uint64_t>(w - start));
        if (firstSize & 1)
            add(&PadByte, 1);
    }
    if (microsoft) {
        uint8_t* const start = w;
        copyHeader(w, input.data() + archive.secondIndexHeader, secondSize);
        w += MemberHeaderSize;
        store32(w, static_cast<uint32_t>(regular));
        w += 4;
        struct Entry {
            std::string_view name;
            uint16_t member; // 1-based, as the index numbers them
        };
        std::vector<Entry> sorted;
        sorted.reserve(static_cast<size_t>(symbols));
        uint16_t number = 0;
        for (size_t k = 0; k < count; ++k) {
            if (members[k].kind == MemberKind::LongNames)
                continue;
            store32(w, static_cast<uint32_t>(headerAt[k]));
            w += 4;
            ++number;
            const std::string_view names = namesOf(k);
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
        store32(w, static_cast<uint32_t>(symbols));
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
        add(start, static_cast<uint64_t>(w - start));
        if (secondSize & 1)
            add(&PadByte, 1);
    }
    for (size_t k = 0; k < count; ++k) {
        const ArchiveMember& m = members[k];
        const uint64_t size = outputSize(k);
        const uint8_t* header = input.data() + m.header;
        if (headerAsWritten(header, size)) {
            add(header, MemberHeaderSize);
        } else {
            copyHeader(w, header, size);
            add(w, MemberHeaderSize);
            w += MemberHeaderSize;
        }
        const bool fromInput = m.kind != MemberKind::I386Object || results[k].unchanged;
        add(fromInput ? input.data() + m.data : output.trimmed[k].data(), size);
        // The input's own pad byte, where it is the one written, keeps the
        // run going; the last member may have none.
        if (size & 1)
            add(fromInput && uint64_t{m.data} + size < input.size() &&
                        input[m.data + size] == PadByte
                    ? input.data() + m.data + size
                    : &PadByte,
                1);
    }
    return std::nullopt;
}

} // namespace obsnip
