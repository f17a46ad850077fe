// The input on Windows: opened without sharing writing, and read.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <atomic>

namespace obsnip::platform {

// ---- The input ---------------------------------------------------------------

namespace {
std::atomic<bool> noHolds{false};
} // namespace

InputFile::~InputFile() {
    close();
}

void InputFile::close() {
    if (file_ != NoFile)
        CloseHandle(handle(file_));
    file_ = NoFile;
}

SystemError InputFile::open(const std::string& path) {
    // Not shared for writing: no other program can open the file for
    // writing while the run has it, so its bytes stay as they were read.
    const std::wstring name = systemPath(path);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const SystemError e = lastError();
        if (e != ERROR_SHARING_VIOLATION)
            return e;
        // Refused for sharing: when an open that shares writing passes,
        // another program has the file open for writing.
        const HANDLE shared = CreateFileW(name.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (shared == INVALID_HANDLE_VALUE)
            return e;
        CloseHandle(shared);
        return OpenForWriting;
    }
    // A device (CON, NUL, COM1) or a pipe: nothing to read as a file.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return NotRegularFile;
    }
    file_ = toNative(h);
    return 0;
}

SystemError InputFile::size(uint64_t& bytes) const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle(file_), &size))
        return lastError();
    bytes = size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
    return 0;
}

SystemError readAt(NativeFile file, uint8_t* into, size_t size, uint64_t offset) {
    for (size_t done = 0; done < size;) {
        const DWORD step = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD n = 0;
        if (!ReadFile(handle(file), into + done, step, &n, &at)) {
            const DWORD e = GetLastError();
            return e == ERROR_HANDLE_EOF ? EndOfFile : static_cast<SystemError>(e);
        }
        if (n == 0)
            return EndOfFile;
        done += n;
    }
    return 0;
}

// The input is opened without sharing writing (InputFile::open): while it
// is open no other program can change it, and one that had it open for
// writing made the open fail.
Hold holdOffWriters(NativeFile) {
    return noHolds.load() ? Hold::NotHeld : Hold::Held;
}

bool writersStillHeldOff(NativeFile) {
    return true;
}

void grantHolds(bool grant) {
    noHolds.store(!grant);
}

SystemError stateOf(NativeFile file, FileState& state) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle(file), &info) ||
        !GetFileInformationByHandleEx(handle(file), FileBasicInfo, &basic, sizeof basic))
        return lastError();
    state.identity = {info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // In 100 ns units.
    state.modified = basic.LastWriteTime.QuadPart * 100;
    state.changed = basic.ChangeTime.QuadPart * 100;
    return 0;
}

bool mapFileInto(NativeFile, uint64_t, uint8_t*, size_t) {
    return false;
}

void unmapFileFrom(uint8_t*, size_t) {}

size_t pageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

} // namespace obsnip::platform
