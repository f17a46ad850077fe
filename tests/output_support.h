// Putting test bytes at an output path the way the tool puts its output:
// platform::replaceFile, with the bytes in memory.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace obsnip::test {

using platform::replaceFile;

inline platform::SystemError replaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    return platform::replaceFile(path, [bytes](platform::NativeFile file) {
        std::vector<platform::OutputBytes> blocks = {{bytes.data(), bytes.size()}};
        return platform::writeBlocks(file, blocks);
    });
}

// Whether the file system of `dir` makes unnamed files (O_TMPFILE), which a
// replacement is written as: without them it is written under a temporary
// name from the start, and a killed run can leave that.
inline bool makesUnnamedFiles(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
    const int file = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    close(file);
    return true;
#else
    (void)dir;
    return false;
#endif
}

} // namespace obsnip::test
