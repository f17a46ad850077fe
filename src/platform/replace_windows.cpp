// Replacing the output on Windows, and removing its temporary when the
// console is interrupted or closed.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <atomic>

namespace obsnip::platform {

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
