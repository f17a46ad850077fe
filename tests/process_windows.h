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
    // `directory`, when given, is where the program starts; with
    // `captureErrors` its standard error is kept for finish() (else it
    // goes where the test's own goes).
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& directory = {}, bool captureErrors = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line the program prints, without its line end (LF or CR LF).
    std::string readLine();
    // Closes the program's standard input, which tells a holder to let go.
    void closeInput();
    // Waits for the program to end; what it printed and its exit code, and
    // into `errors` (when given and captured) what it printed on standard
    // error, CR LF made LF.
    CommandResult finish(std::string* errors = nullptr);

  private:
    void* errors_ = nullptr;
    void* process_ = nullptr;
    void* output_ = nullptr;
    void* input_ = nullptr;
};

// obsnip.exe started in `directory`, its standard error kept in `errors`.
CommandResult runObsnipBinaryIn(const std::string& directory, const std::vector<std::string>& args,
                                std::string& errors);

} // namespace obsnip::test
