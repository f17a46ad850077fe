// What the Windows files of platform/ share: the system's header, a
// NativeFile as a HANDLE, the last error, UTF-8 and UTF-16, and the form of
// a path for a system call. Paths and text are UTF-8 in the rest of the
// tool and UTF-16 at every call; a path too long for the classic limit is
// made absolute and given the \\?\ prefix, which lifts it.
#pragma once

#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace obsnip::platform {

inline HANDLE handle(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

inline NativeFile toNative(HANDLE h) {
    return reinterpret_cast<NativeFile>(h);
}

inline SystemError lastError() {
    return static_cast<SystemError>(GetLastError());
}

inline std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string narrow(std::wstring_view wide) {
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

inline bool startsWith(std::wstring_view s, std::wstring_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The absolute form of a path, "." and ".." resolved, "/" made "\\".
inline std::optional<std::wstring> fullPath(const std::wstring& path) {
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
inline std::wstring systemPath(const std::string& path, size_t extra = 0) {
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

} // namespace obsnip::platform
