// What the POSIX files of platform/ share: the descriptor of a NativeFile.
#pragma once

#include "platform/platform.h"

namespace obsnip::platform {

inline int fd(NativeFile file) {
    return static_cast<int>(file);
}

} // namespace obsnip::platform
