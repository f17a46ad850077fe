// Times commands against each other: runs them in turn, round after round,
// and prints each one's median wall time in seconds, one line per command,
// in the order given. On a machine whose speed drifts (a virtual machine
// sharing its host), running them in turn keeps their ratios honest where
// timing one command's runs and then the next one's would not.
//   obsnip-interleave RUNS WARMUP 'cmd args...' 'cmd args...' ...
//
// Each round starts one command further on (the first round with the first
// command, the second with the second, ...), so each command follows each
// other one as often: a command pays for the writing back of the one that
// ran before it (ext4 starts writing a file back when it replaces another,
// by a rename over it or a truncation and close), and on the development
// machine the same obsnip run took 67 ms after obsnip and 80 to 90 ms right
// after cp had written its 74 MB.
// A command is split at spaces (no quoting); its output is discarded; a
// command that fails stops the timing with exit 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Runs one command to its end; its seconds, or a negative number if it failed.
double timeOne(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& w : command)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS WARMUP COMMAND...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
    std::vector<std::vector<std::string>> commands;
    for (int k = 3; k < argc; ++k)
        commands.push_back(words(argv[k]));
    std::vector<std::vector<double>> times(commands.size());
    for (int round = 0; round < warmup + runs; ++round)
        for (size_t turn = 0; turn < commands.size(); ++turn) {
            const size_t c = (static_cast<size_t>(round) + turn) % commands.size();
            const double t = timeOne(commands[c]);
            if (t < 0) {
                std::fprintf(stderr, "failed: %s\n", argv[3 + c]);
                return 1;
            }
            if (round >= warmup)
                times[c].push_back(t);
        }
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        const size_t n = t.size();
        std::printf("%.6f\n", n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2);
    }
    return 0;
}
