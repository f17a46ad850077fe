// What a path names on Windows: whether a file is there, the wildcards
// the shell leaves unexpanded, a response file read whole, a file's
// identity and size, the parts of a path.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include "platform/existence.h"
#include "platform/wildcard.h"

#include <algorithm>
#include <optional>

namespace obsnip::platform {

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

} // namespace obsnip::platform
