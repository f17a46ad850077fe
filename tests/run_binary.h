// Runs the obsnip binary and captures what it prints.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace obsnip::test {

struct CommandResult {
    int exitCode = -1;  // -signal when killed
    std::string output; // standard output, each line ending in "\n"
    std::string raw;    // standard output as printed (on Windows with CR LF)
};

CommandResult runObsnipBinary(const std::vector<std::string>& args);

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// Files in `dir` whose name marks them as the tool's temporaries.
std::vector<std::string> leftoverTemporaries(const std::filesystem::path& dir);

extern const std::string Banner;

// A command run by the shell in `dir`, its output captured in files there
// named after `tag`.
struct Shell {
    int exitCode;
    std::string out, err;
};
Shell shell(const std::filesystem::path& dir, const std::string& command,
            const std::string& tag = "cmd");

// The lines of a tool's output that are not empty.
std::vector<std::string> lines(const std::string& text);

// Runs work() on as many threads as the machine has (at least two) and
// waits for them: checks over many files, each thread taking the next.
void onAllThreads(const std::function<void()>& work);

// Reports the first 20 of the failures that are not empty (one per file of
// such a check, empty where the file passed) and returns how many there are.
size_t reportFailures(const std::vector<std::string>& failures);

// Whether a tool the build found (its path, or "" when it did not) is there.
bool haveTool(const char* path);

} // namespace obsnip::test
