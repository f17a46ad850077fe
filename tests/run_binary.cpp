/*
 * Helpers shared by the tests on each platform: scratch directories, whole-file reads and writes,
 * line splitting, running work on threads and reporting failures. A typical test makes a TempDir,
 * writes its input there, runs the binary on it and compares the files it reads back. The
 * directory vanishes with its object, so that object must outlive the use of paths into it.
 */
#include "run_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace obsnip::test {

// Tests put this in front of the output they expect, so it has to match what the tool prints byte
// for byte.
const std::string Banner =
    "OBSNIP 1.0 Remove Modules from COFF obj file for Corvane\n"
    "Removes module initialization and finalization code from 32-bit COFF objects.\n"
    "Usage: obsnip <input obj> [output obj]\n";

bool haveTool(const char* path) {
    return path[0] != '\0' && std::filesystem::exists(path);
}

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "obsnip-test-%012llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        // create_directory returns false when the name already exists, and another random name is
        // tried; other errors throw.
        if (std::filesystem::create_directory(base / name)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::vector<uint8_t> bytes;
    char buf[1 << 16];
    // The last, short read fails but still delivers bytes, which gcount() tells: 70000 bytes
    // arrive as 65536 and then 4464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        bytes.insert(bytes.end(), buf, buf + in.gcount());
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> leftoverTemporaries(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".obsnip-") != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

void onAllThreads(const std::function<void()>& work) {
    std::vector<std::thread> threads;
    // hardware_concurrency() may return 0, which max turns into two threads. Each runs its own
    // copy of work, so whatever it captures by reference is shared and needs synchronizing.
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
}

size_t reportFailures(const std::vector<std::string>& failures) {
    size_t failed = 0;
    // The count rises for each non-empty entry, even past the limit: 25 failures report 20 and
    // return 25.
    for (const std::string& f : failures)
        if (!f.empty() && failed++ < 20)
            ADD_FAILURE() << f;
    return failed;
}

} // namespace obsnip::test
