// Running the obsnip binary and shell commands on POSIX systems.
#include "run_binary.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace obsnip::test {

// Standard output goes through a pipe, while standard error and input stay those of the test.
CommandResult runObsnipBinary(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    // execv takes writable char pointers, so argv points into binary and copies, which must stay
    // alive and unresized until the fork.
    std::vector<char*> argv;
    std::string binary = OBSNIP_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execv(binary.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffers copied from the
        // test process.
        _exit(127);
    }
    // With this write end still open, read below would never see the end of the output.
    close(pipeFds[1]);
    CommandResult result;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Waiting comes after reading, as a child facing a full pipe would never exit.
    waitpid(pid, &status, 0);
    // Exit code 3 gives 3, death by signal 11 gives -11.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.raw = result.output;
    return result;
}

Shell shell(const std::filesystem::path& dir, const std::string& command, const std::string& tag) {
    const std::filesystem::path out = dir / (tag + ".out"), err = dir / (tag + ".err");
    const int status = std::system(
        ("cd '" + dir.string() + "' && " + command + " >" + out.string() + " 2>" + err.string())
            .c_str());
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

} // namespace obsnip::test
