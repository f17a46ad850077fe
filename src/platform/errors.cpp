// What the platform's errors say, the same on every system: the tool's own
// codes here, the system's codes in its own file.
#include "platform/platform.h"
#include "platform/system_error.h"

namespace obsnip::platform {

std::string errorText(SystemError error) {
    if (error == EndOfFile)
        return "the file ended before its size was read";
    if (error == InputChanged)
        return "it changed while it was read";
    if (error == NoMatch)
        return "no file matches the pattern";
    if (error == TooLarge)
        return "the file is too large";
    if (error == NotRegularFile)
        return "not a regular file";
    if (error == OpenForWriting)
        return "another program has it open for writing";
    return systemErrorText(error);
}

} // namespace obsnip::platform
