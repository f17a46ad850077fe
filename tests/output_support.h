// Putting test bytes at an output path the way the tool puts its output:
// platform::replaceFile, with the bytes in memory.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace obsnip::test {

using platform::replaceFile;

inline platform::SystemError replaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    return platform::replaceFile(path, [bytes](platform::NativeFile file) {
        std::vector<platform::OutputBytes> blocks = {{bytes.data(), bytes.size()}};
        return platform::writeBlocks(file, blocks);
    });
}

} // namespace obsnip::test
