// Holds a file open, as another program would, until its standard input
// closes: hold_file PATH none|read|readwrite [write] (the sharing it allows,
// never delete sharing; with "write" it opens the file for writing too).
// Prints "held" once the file is open, or "failed N".
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <shellapi.h>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3 || argc > 4)
        return 2;
    const bool writes = argc == 4 && std::wcscmp(argv[3], L"write") == 0;
    DWORD share = 0;
    if (std::wcscmp(argv[2], L"read") == 0)
        share = FILE_SHARE_READ;
    else if (std::wcscmp(argv[2], L"readwrite") == 0)
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ | (writes ? GENERIC_WRITE : 0), share,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        std::printf("failed %lu\n", GetLastError());
    else
        std::printf("held\n");
    std::fflush(stdout);
    char c;
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return 0;
}
