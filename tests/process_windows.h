// A Windows program run with its standard input and output on pipes, for
// the tests of obsnip.exe.
#pragma once

#include "run_binary.h"

#include <string>
#include <vector>

namespace obsnip::test {

std::wstring widePath(const std::string& utf8);

class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line the program prints, without its line end (LF or CR LF).
    std::string readLine();
    // Closes the program's standard input, which tells a holder to let go.
    void closeInput();
    // Waits for the program to end; what it printed and its exit code.
    CommandResult finish();

  private:
    void* process_ = nullptr;
    void* output_ = nullptr;
    void* input_ = nullptr;
};

} // namespace obsnip::test
