// The operating system on Windows. Paths and text are UTF-8 in the rest of
// the tool and UTF-16 at every call here; a path too long for the classic
// limit is made absolute and given the \\?\ prefix, which lifts it.
#include "platform/platform.h"
#include "platform/system_error.h"

#include "platform/existence.h"
#include "platform/wildcard.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <optional>

namespace obsnip::platform {

namespace {

HANDLE handle(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

NativeFile toNative(HANDLE h) {
    return reinterpret_cast<NativeFile>(h);
}

SystemError lastError() {
    return static_cast<SystemError>(GetLastError());
}

std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                            nullptr, nullptr);
    return text;
}

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The absolute form of a path, "." and ".." resolved, "/" made "\\".
std::optional<std::wstring> fullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return std::nullopt;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n)
        return std::nullopt;
    full.resize(written);
    return full;
}

// The path for a system call: as given while it is short (also with
// `extra` characters more, for a name made from it), else absolute with the
// \\?\ (or \\?\UNC\) prefix, which takes no "." or ".." and no "/", so
// GetFullPathNameW resolves those first.
std::wstring systemPath(const std::string& path, size_t extra = 0) {
    std::wstring wide = widen(path);
    if (wide.size() + extra < MAX_PATH - 12 || startsWith(wide, L"\\\\?\\"))
        return wide;
    const std::optional<std::wstring> absolute = fullPath(wide);
    if (!absolute)
        return wide;
    const std::wstring& full = *absolute;
    if (startsWith(full, L"\\\\.\\"))
        return full; // a device
    if (startsWith(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

} // namespace

// ---- Errors, command line, console -----------------------------------------

std::string systemErrorText(SystemError error) {
    const DWORD code = static_cast<DWORD>(error);
    const DWORD flags =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    wchar_t* text = nullptr;
    // English where the system has it, else the user's language.
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0)
        n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "system error %lu", static_cast<unsigned long>(code));
        return buf;
    }
    std::wstring message(text, n);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return narrow(message);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return {argv, argv + argc};
    std::vector<std::string> args;
    for (int k = 0; k < count; ++k)
        args.push_back(narrow(wide[k]));
    LocalFree(wide);
    return args;
}

namespace {

void writeTo(DWORD stream, std::string_view text) {
    std::string lines;
    for (char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    const HANDLE out = GetStdHandle(stream);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const std::wstring wide = widen(lines);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    for (size_t done = 0; done < lines.size();) {
        DWORD written = 0;
        if (!WriteFile(out, lines.data() + done, static_cast<DWORD>(lines.size() - done), &written,
                       nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

} // namespace

void writeOut(std::string_view text) {
    writeTo(STD_OUTPUT_HANDLE, text);
}

void writeErr(std::string_view text) {
    writeTo(STD_ERROR_HANDLE, text);
}

void flushOut() {}

namespace {

// Failures of GetFileAttributesW that say the entry is not there.
bool meansAbsent(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
        return true;
    default:
        return false;
    }
}

} // namespace

bool existsByAttributes(std::optional<uint32_t> attributes, uint32_t error,
                        const std::function<std::optional<uint32_t>()>& search) {
    if (!attributes) {
        if (meansAbsent(error))
            return false;
        attributes = search();
        if (!attributes)
            return false;
    }
    return !(*attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isExistingFile(const std::string& path) {
    if (path.empty())
        return false;
    const std::wstring wide = systemPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    // Locked, or not ours to look at: the folder's listing decides.
    auto search = [&]() -> std::optional<uint32_t> {
        WIN32_FIND_DATAW found;
        const HANDLE h = FindFirstFileW(wide.c_str(), &found);
        if (h == INVALID_HANDLE_VALUE)
            return std::nullopt;
        FindClose(h);
        return found.dwFileAttributes;
    };
    return existsByAttributes(
        attributes == INVALID_FILE_ATTRIBUTES ? std::nullopt : std::optional<uint32_t>(attributes),
        error, search);
}

// ---- Wildcards and response files ----------------------------------------------

size_t lastComponentStart(std::wstring_view path) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos)
        return slash + 1;
    if (path.size() >= 2 && path[1] == L':' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')))
        return 2;
    return 0;
}

namespace {

std::wstring upper(std::wstring_view text) {
    std::wstring copy(text);
    if (!copy.empty())
        CharUpperBuffW(copy.data(), static_cast<DWORD>(copy.size()));
    return copy;
}

// One character at `at` of `text`: two UTF-16 units for a surrogate pair.
size_t characterSize(std::wstring_view text, size_t at) {
    return at + 1 < text.size() && text[at] >= 0xD800 && text[at] < 0xDC00 &&
                   text[at + 1] >= 0xDC00 && text[at + 1] < 0xE000
               ? 2
               : 1;
}

// `*` and `?` over upper-cased text: on a mismatch the last `*` takes one
// character more, which finds a match whenever there is one.
bool globMatches(std::wstring_view pattern, std::wstring_view name) {
    size_t p = 0, n = 0;
    size_t starAt = std::wstring_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starAt = p++;
            starName = n;
        } else if (p < pattern.size() && pattern[p] == L'?') {
            ++p;
            n += characterSize(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starAt != std::wstring_view::npos) {
            p = starAt + 1;
            starName += characterSize(name, starName);
            n = starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool wildcardMatches(std::wstring_view pattern, std::wstring_view name) {
    const std::wstring p = upper(pattern), n = upper(name);
    if (globMatches(p, n))
        return true;
    return p.size() >= 2 && p.substr(p.size() - 2) == L".*" && n.find(L'.') == std::wstring::npos &&
           globMatches(std::wstring_view(p).substr(0, p.size() - 2), n);
}

std::vector<std::string> expandWildcards(const std::string& argument, SystemError& failure) {
    failure = 0;
    const std::wstring wide = widen(argument);
    const size_t last = lastComponentStart(wide);
    const std::wstring_view pattern = std::wstring_view(wide).substr(last);
    if (pattern.find_first_of(L"*?") == std::wstring_view::npos)
        return {argument};
    // The search matches short 8.3 names too, and by DOS rules ("a?.obj"
    // finds "a.obj"): each name it finds is matched again by the plain rule.
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(systemPath(argument).c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        failure = error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES
                      ? NoMatch
                      : static_cast<SystemError>(error);
        return {};
    }
    std::vector<std::wstring> names;
    DWORD error = 0;
    for (;;) {
        constexpr DWORD LeftOut =
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if (!(found.dwFileAttributes & LeftOut) && wildcardMatches(pattern, found.cFileName))
            names.emplace_back(found.cFileName);
        if (!FindNextFileW(search, &found)) {
            error = GetLastError();
            break;
        }
    }
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        failure = static_cast<SystemError>(error);
        return {};
    }
    if (names.empty()) {
        failure = NoMatch;
        return {};
    }
    // As NTFS orders a folder: by the upper-cased names, code unit by code
    // unit; names that differ only in case (possible on other file
    // systems) in their own order after that.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        const int folded = CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                static_cast<int>(b.size()), TRUE);
        return folded != CSTR_EQUAL ? folded == CSTR_LESS_THAN : a < b;
    });
    const std::string folder = narrow(std::wstring_view(wide).substr(0, last));
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::wstring& name : names)
        paths.push_back(folder + narrow(name));
    return paths;
}

SystemError readWholeFile(const std::string& path, size_t limit, std::string& bytes,
                          FileIdentity& identity) {
    bytes.clear();
    identity = {};
    const HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info))
        identity = {info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    SystemError failure = 0;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            // A pipe whose writer is gone has ended.
            if (GetLastError() != ERROR_BROKEN_PIPE)
                failure = lastError();
            break;
        }
        if (n == 0)
            break;
        if (n > limit - bytes.size()) {
            failure = TooLarge;
            break;
        }
        bytes.append(buf, n);
    }
    CloseHandle(file);
    if (failure)
        bytes.clear();
    return failure;
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // No access asked for: the attributes can be read also of a file that
    // another program holds open without sharing.
    const HANDLE file = CreateFileW(systemPath(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool told = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!told)
        return std::nullopt;
    const FileIdentity identity{info.dwVolumeSerialNumber,
                                (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return identity.known() ? std::optional(identity) : std::nullopt;
}

bool isDirectory(const std::string& path) {
    if (path.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() ||
        !GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.find_last_of("/\\:");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string pathIn(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\' && path.back() != ':')
        path += '\\';
    return path.append(name);
}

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

size_t pageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// ---- Memory and CPUs ---------------------------------------------------------

uint8_t* mapPages(size_t size) {
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void populatePages(uint8_t* pages, size_t size) {
    // Committed memory is zero-filled on the first touch of each page; large
    // pages need a privilege ordinary accounts lack. One write per page here
    // brings the range in on this thread before the workers write it.
    constexpr size_t Page = 4096;
    if (size == 0)
        return;
    const auto end = reinterpret_cast<uintptr_t>(pages) + size;
    for (auto at = reinterpret_cast<uintptr_t>(pages); at < end; at = (at | (Page - 1)) + 1) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
        *byte = *byte; // the range may hold bytes read before
    }
}

void populateMappedPages(const uint8_t* pages, size_t size) {
    constexpr size_t Page = 4096;
    const auto end = reinterpret_cast<uintptr_t>(pages) + size;
    for (auto at = reinterpret_cast<uintptr_t>(pages); at < end; at = (at | (Page - 1)) + 1)
        static_cast<void>(*reinterpret_cast<const volatile uint8_t*>(at));
}

void releasePages(uint8_t* pages, size_t) {
    VirtualFree(pages, 0, MEM_RELEASE);
}

unsigned availableCpus() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

// Console events arrive on a thread of the system's own; workers need no
// guard.
void startThreadsQuietly(const std::function<void()>& start) {
    start();
}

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

// ---- Replacing the output ----------------------------------------------------

namespace {

// The temporaries being written (one a thread that replaces a file), for
// the console handler, which runs on a thread of its own: the lock keeps it
// from looking while a temporary is created or put over its target.
CRITICAL_SECTION pendingLock;
std::vector<std::wstring> pendingTemporaries;
std::atomic<bool> handlerInstalled{false};

struct PendingGuard {
    PendingGuard() { EnterCriticalSection(&pendingLock); }
    ~PendingGuard() { LeaveCriticalSection(&pendingLock); }
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
};

void initPendingLock() {
    static const bool initialised = [] {
        InitializeCriticalSection(&pendingLock);
        return true;
    }();
    (void)initialised;
}

BOOL WINAPI removeTemporaryAndExit(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    EnterCriticalSection(&pendingLock);
    // The temporary is open with delete sharing: it goes when the process
    // ends, which closes the handle. The lock is held to the end, so the run
    // cannot put it over the target meanwhile.
    for (const std::wstring& temporary : pendingTemporaries)
        DeleteFileW(temporary.c_str());
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The folder part of a path and its last part, split at the last \ or /.
void splitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        // "C:name" is relative to the drive's current folder.
        const bool drive = path.size() >= 2 && path[1] == L':';
        folder = drive ? path.substr(0, 2) : L"";
        name = drive ? path.substr(2) : path;
        return;
    }
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
}

// A device (NUL, CON, \\.\...) is written to, not replaced.
bool isDevice(const std::wstring& path) {
    if (startsWith(path, L"\\\\.\\"))
        return true;
    const std::optional<std::wstring> full = fullPath(path);
    return full && startsWith(*full, L"\\\\.\\");
}

SystemError writeToDevice(const std::wstring& target,
                          const std::function<SystemError(NativeFile)>& write) {
    const HANDLE out =
        CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return lastError();
    const SystemError written = write(toNative(out));
    const SystemError closed = CloseHandle(out) ? 0 : lastError();
    return written ? written : closed;
}

// Errors of the replace that another program's brief hold on the target
// gives (a virus scanner, an indexer): worth another try.
bool mayPass(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

SystemError moveOver(const std::wstring& temporary, const std::wstring& target) {
    constexpr DWORD Flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    DWORD waited = 0, pause = 1;
    for (;;) {
        if (MoveFileExW(temporary.c_str(), target.c_str(), Flags))
            return 0;
        const DWORD error = GetLastError();
        if (!mayPass(error) || waited >= 1000)
            return static_cast<SystemError>(error);
        // A read-only target or a directory will not pass.
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
            return static_cast<SystemError>(error);
        Sleep(pause);
        waited += pause;
        pause = std::min<DWORD>(pause * 2, 100);
    }
}

} // namespace

void installInterruptCleanup() {
    initPendingLock();
    if (!handlerInstalled.exchange(true))
        SetConsoleCtrlHandler(removeTemporaryAndExit, TRUE);
}

SystemError replaceFile(const std::string& path,
                        const std::function<SystemError(NativeFile)>& write,
                        const std::function<void()>& release, Durability durability) {
    initPendingLock();
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    // Room for the temporary's name, which is made from the target's.
    const std::wstring target = systemPath(path, 80);
    if (isDevice(target))
        return writeToDevice(target, write);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_ACCESS_DENIED; // what Windows says of writing to a directory
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return ERROR_ACCESS_DENIED;

    std::wstring folder, name;
    splitPath(target, folder, name);
    // The temporary's name stays short whatever the target's.
    const std::wstring base = L"." + name.substr(0, 64) + L".obsnip-";
    static std::atomic<unsigned> counter{0};
    HANDLE out = INVALID_HANDLE_VALUE;
    std::wstring temporary;
    for (int attempt = 0; attempt < 100 && out == INVALID_HANDLE_VALUE; ++attempt) {
        const unsigned unique =
            GetCurrentProcessId() * 2654435761u ^ GetTickCount() ^ (counter.fetch_add(1) * 40503u);
        wchar_t suffix[16];
        std::swprintf(suffix, 16, L"%06x", unique & 0xFFFFFFu);
        temporary = folder + base + suffix;
        PendingGuard guard;
        out = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
                return lastError();
            continue;
        }
        pendingTemporaries.push_back(temporary);
    }
    if (out == INVALID_HANDLE_VALUE)
        return ERROR_FILE_EXISTS;

    // Under the lock.
    auto notPending = [&] {
        const auto it = std::find(pendingTemporaries.begin(), pendingTemporaries.end(), temporary);
        if (it != pendingTemporaries.end())
            pendingTemporaries.erase(it);
    };
    auto fail = [&](SystemError error, bool close) {
        if (close)
            CloseHandle(out);
        PendingGuard guard;
        DeleteFileW(temporary.c_str());
        notPending();
        return error;
    };
    SystemError written;
    try {
        written = write(toNative(out));
    } catch (...) {
        fail(0, true);
        throw;
    }
    if (written)
        return fail(written, true);
    // Only the copy that replaces its own input waits for the disk: flushing
    // every new output was most of the time of a many-file run.
    if (durability == Durability::OnlyCopy && !FlushFileBuffers(out))
        return fail(lastError(), true);
    if (!CloseHandle(out))
        return fail(lastError(), false);
    if (release)
        release();

    PendingGuard guard;
    if (const SystemError e = moveOver(temporary, target)) {
        DeleteFileW(temporary.c_str());
        notPending();
        return e;
    }
    notPending();
    return 0;
}

} // namespace obsnip::platform
