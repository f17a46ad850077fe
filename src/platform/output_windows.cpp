// Writing the output on Windows: blocks, and ranges copied from the input.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>

namespace obsnip::platform {

// ---- Writing -----------------------------------------------------------------

namespace {

SystemError writeAll(HANDLE out, const uint8_t* data, size_t size) {
    while (size > 0) {
        const DWORD step = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, data, step, &written, nullptr))
            return lastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        data += written;
        size -= written;
    }
    return 0;
}

// Small blocks are gathered into one write of about this size.
constexpr size_t GatherSize = size_t{1} << 20;

} // namespace

SystemError reserveFileSpace(NativeFile, uint64_t) {
    // Nothing to do: the flush at the replace that this spares ext4 is a
    // Linux file system's; NTFS allocates as the file is written.
    return 0;
}

SystemError writeBlocks(NativeFile file, std::vector<OutputBytes>& blocks) {
    std::vector<uint8_t> gathered;
    auto flush = [&]() -> SystemError {
        const SystemError e = writeAll(handle(file), gathered.data(), gathered.size());
        gathered.clear();
        return e;
    };
    for (const OutputBytes& b : blocks) {
        if (b.size >= GatherSize / 4) {
            if (const SystemError e = flush())
                return e;
            if (const SystemError e = writeAll(handle(file), b.data, b.size))
                return e;
            continue;
        }
        if (gathered.size() + b.size > GatherSize)
            if (const SystemError e = flush())
                return e;
        if (gathered.capacity() == 0)
            gathered.reserve(GatherSize);
        gathered.insert(gathered.end(), b.data, b.data + b.size);
    }
    return flush();
}

SystemError copyFileRange(NativeFile from, uint64_t offset, uint64_t size, NativeFile to) {
    constexpr size_t Block = size_t{4} << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, Block)));
    for (uint64_t done = 0; done < size;) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
        if (const SystemError e = readAt(from, buffer.data(), step, offset + done))
            return e;
        if (const SystemError e = writeAll(handle(to), buffer.data(), step))
            return e;
        done += step;
    }
    return 0;
}

bool copiesAlongside(NativeFile) {
    // Written in order: the copy goes through the process's memory here, so
    // a second thread copying would compete with the layout for it.
    return false;
}

SystemError seekTo(NativeFile file, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle(file), at, nullptr, FILE_BEGIN) ? 0 : lastError();
}

SystemError copyFileRangeAt(NativeFile from, uint64_t offset, uint64_t size, NativeFile to,
                            uint64_t toOffset) {
    LARGE_INTEGER now, zero = {};
    if (!SetFilePointerEx(handle(to), zero, &now, FILE_CURRENT))
        return lastError();
    if (const SystemError e = seekTo(to, toOffset))
        return e;
    const SystemError copied = copyFileRange(from, offset, size, to);
    const SystemError back = seekTo(to, static_cast<uint64_t>(now.QuadPart));
    return copied ? copied : back;
}

} // namespace obsnip::platform
