// The command line and the console on Windows, and the system's words for
// its errors.
#include "platform/platform.h"
#include "platform/system_error.h"
#include "platform/windows_common.h"

#include <shellapi.h>

#include <cstdio>

namespace obsnip::platform {

// ---- Errors, command line, console -----------------------------------------

std::string systemErrorText(SystemError error) {
    const DWORD code = static_cast<DWORD>(error);
    // IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no arguments are passed
    // for them. ALLOCATE_BUFFER has the system allocate the text, so the calls take the address of
    // the pointer, and LocalFree must follow once the text is copied.
    const DWORD flags =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    wchar_t* text = nullptr;
    // English where the system has it, else the user's language.
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0)
        n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text) {
        // The longest result, 13 characters and a 32-bit code of up to 10 digits, fits with its
        // terminator.
        char buf[40];
        std::snprintf(buf, sizeof buf, "system error %lu", static_cast<unsigned long>(code));
        return buf;
    }
    std::wstring message(text, n);
    LocalFree(text);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which can stand inside a longer message.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return narrow(message);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    int count = 0;
    // Split from the UTF-16 command line, because argv has been through the ANSI code page and
    // loses characters that page lacks. argv serves only when the split fails.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return {argv, argv + argc};
    std::vector<std::string> args;
    for (int k = 0; k < count; ++k)
        args.push_back(narrow(wide[k]));
    // The array and its strings are one block, freed by this one call.
    LocalFree(wide);
    return args;
}

namespace {

void writeTo(DWORD stream, std::string_view text) {
    // Each \n becomes \r\n, for files and pipes as well as the console: "a\nb" goes out as four
    // bytes.
    std::string lines;
    for (char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    const HANDLE out = GetStdHandle(stream);
    // A process may have no such stream; the text is then dropped silently.
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    // Succeeds only for a console; output redirected to a file or pipe takes the byte loop below.
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const std::wstring wide = widen(lines);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // A write may take only part of the bytes, so the loop goes on from `done`; stopping at zero
    // written keeps it from spinning forever.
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

// writeTo hands its text straight to the system and keeps nothing back, so there is nothing to
// flush.
void flushOut() {}

} // namespace obsnip::platform
