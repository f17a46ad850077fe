// The command line and the console on Linux and other POSIX systems, and
// the system's words for its errors.
#include "platform/platform.h"
#include "platform/system_error.h"

#include <cstdio>
#include <cstring>

namespace obsnip::platform {

// ---- Errors, command line, console -----------------------------------------

std::string systemErrorText(SystemError error) {
    return std::strerror(error);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    return {argv, argv + argc};
}

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void flushOut() {
    std::fflush(stdout);
}

void writeErr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

} // namespace obsnip::platform
