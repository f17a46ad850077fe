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
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

Process::Process(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, inRead, inWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&inRead, &inWrite, &inherit, 0))
        throw std::runtime_error("CreatePipe");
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
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        throw std::runtime_error("CreateProcessW " + program);
    CloseHandle(pi.hThread);
    CloseHandle(outWrite);
    CloseHandle(inRead);
    process_ = pi.hProcess;
    output_ = outRead;
    input_ = inWrite;
}

Process::~Process() {
    closeInput();
    if (process_) {
        WaitForSingleObject(static_cast<HANDLE>(process_), 10000);
        CloseHandle(static_cast<HANDLE>(process_));
    }
    if (output_)
        CloseHandle(static_cast<HANDLE>(output_));
}

std::string Process::readLine() {
    std::string line;
    char c;
    DWORD n;
    while (ReadFile(static_cast<HANDLE>(output_), &c, 1, &n, nullptr) && n == 1 && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void Process::closeInput() {
    if (input_) {
        CloseHandle(static_cast<HANDLE>(input_));
        input_ = nullptr;
    }
}

CommandResult Process::finish() {
    closeInput();
    CommandResult result;
    char buf[4096];
    DWORD n;
    while (ReadFile(static_cast<HANDLE>(output_), buf, sizeof buf, &n, nullptr) && n > 0)
        result.raw.append(buf, n);
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    result.exitCode = static_cast<int>(code);
    for (size_t k = 0; k < result.raw.size(); ++k)
        if (!(result.raw[k] == '\r' && k + 1 < result.raw.size() && result.raw[k + 1] == '\n'))
            result.output += result.raw[k];
    return result;
}

CommandResult runObsnipBinary(const std::vector<std::string>& args) {
    return Process(OBSNIP_BINARY, args).finish();
}

} // namespace obsnip::test
