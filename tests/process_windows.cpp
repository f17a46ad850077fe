// Running the obsnip binary on Windows (under wine in the cross build).
#include "process_windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>

namespace obsnip::test {

std::wstring widePath(const std::string& utf8) {
    if (utf8.empty())
        return {};
    // The first call only counts the wide characters. The length is passed explicitly, so no
    // terminating NUL is counted, and the empty string has to return earlier because the function
    // fails on length 0.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// One argument of a command line as CommandLineToArgvW and the C runtime
// split it: quoted, with backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote,
        // n of them become 2n + 1, so one backslash and a quote come out as three backslashes and
        // a quote; before anything else they stay as they are.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

namespace {

// CR LF as LF, as the tests compare text.
std::string withoutCr(const std::string& raw) {
    std::string text;
    // A CR goes only when an LF follows directly, so CR CR LF becomes CR LF and a CR at the very
    // end stays.
    for (size_t k = 0; k < raw.size(); ++k)
        if (!(raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n'))
            text += raw[k];
    return text;
}

} // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& directory, bool captureErrors) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, inRead, inWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&inRead, &inWrite, &inherit, 0))
        throw std::runtime_error("CreatePipe");
    // Both ends of each pipe were made inheritable. If the program inherited its own copy of
    // inWrite, closing ours would never end its input.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quoted(widePath(program));
    for (const std::string& a : args)
        line += L" " + quoted(widePath(a));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (captureErrors) {
        // A file, not a pipe: read once the program has ended, it cannot
        // fill up and stall it.
        wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
        // Passing 0 makes GetTempFileNameW create the file under a unique name, which is why
        // CREATE_ALWAYS below opens over an existing one.
        if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"err", 0, name))
            throw std::runtime_error("GetTempFileNameW");
        // Inheritable through `inherit`, and deleted by the system once the last handle to it is
        // closed.
        const HANDLE file = CreateFileW(
            name, GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            throw std::runtime_error("CreateFileW for standard error");
        errors_ = file;
        si.hStdError = file;
    }
    const std::wstring start = widePath(directory);
    PROCESS_INFORMATION pi = {};
    // With no application name, the program is taken from the first quoted part of the line, so a
    // path with spaces stays whole. CreateProcessW may write into the line, hence the non-const
    // buffer.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        start.empty() ? nullptr : start.c_str(), &si, &pi))
        throw std::runtime_error("CreateProcessW " + program);
    CloseHandle(pi.hThread);
    // The program has its own copies of these two ends. Keeping outWrite open here would stop
    // reads of its output from ever ending.
    CloseHandle(outWrite);
    CloseHandle(inRead);
    process_ = pi.hProcess;
    output_ = outRead;
    input_ = inWrite;
}

// Input is closed first so that a program waiting on it can end. The wait is limited to 10 seconds
// and the program is not killed after it; following finish() it returns at once.
Process::~Process() {
    closeInput();
    if (process_) {
        WaitForSingleObject(static_cast<HANDLE>(process_), 10000);
        CloseHandle(static_cast<HANDLE>(process_));
    }
    if (output_)
        CloseHandle(static_cast<HANDLE>(output_));
    if (errors_)
        CloseHandle(static_cast<HANDLE>(errors_));
}

std::string Process::readLine() {
    std::string line;
    char c;
    DWORD n;
    // Reading one byte at a time leaves everything after the LF in the pipe for the next
    // readLine() or finish(). An empty result means either an empty line or the end of the output.
    while (ReadFile(static_cast<HANDLE>(output_), &c, 1, &n, nullptr) && n == 1 && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void Process::closeInput() {
    if (input_) {
        CloseHandle(static_cast<HANDLE>(input_));
        // Cleared so that finish() and the destructor can both call this after a test already has.
        input_ = nullptr;
    }
}

CommandResult Process::finish(std::string* errors) {
    closeInput();
    CommandResult result;
    char buf[4096];
    DWORD n;
    // Drained before the wait, since a program blocked on a full pipe would never end. Lines
    // already taken by readLine() are not in the result.
    while (ReadFile(static_cast<HANDLE>(output_), buf, sizeof buf, &n, nullptr) && n > 0)
        result.raw.append(buf, n);
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    result.exitCode = static_cast<int>(code);
    result.output = withoutCr(result.raw);
    if (errors && errors_) {
        const HANDLE file = static_cast<HANDLE>(errors_);
        LARGE_INTEGER zero = {};
        // The inherited handle shares its file position with this one, so it stands after the
        // program's last write and must go back to the start.
        SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
        std::string raw;
        while (ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0)
            raw.append(buf, n);
        *errors = withoutCr(raw);
    }
    return result;
}

CommandResult runObsnipBinary(const std::vector<std::string>& args) {
    return Process(OBSNIP_BINARY, args).finish();
}

CommandResult runObsnipBinaryIn(const std::string& directory, const std::vector<std::string>& args,
                                std::string& errors) {
    return Process(OBSNIP_BINARY, args, directory, true).finish(&errors);
}

} // namespace obsnip::test
