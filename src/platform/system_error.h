// The one part of errorText that each system answers itself.
#pragma once

#include "platform/platform.h"

#include <string>

namespace obsnip::platform {

// The system's own words for one of its error codes (errno on POSIX,
// GetLastError() on Windows), without a final period or line break.
std::string systemErrorText(SystemError error);

} // namespace obsnip::platform
