// A failed call to the system as the tool's Error: the one place where a
// system error code becomes an Error, with the system's words for it.
#pragma once

#include "error/error.h"
#include "platform/platform.h"

namespace obsnip::platform {

// An Error of `kind` in the words errorText gives for `error`; no error for
// 0. The caller adds the file it concerns.
Error systemFailure(ErrorKind kind, SystemError error);

// A failure while an output is written: the input ending before its bytes
// were copied (EndOfFile) is a ReadFailure, anything else a WriteFailure; no
// error for 0.
Error writeFailure(SystemError error);

} // namespace obsnip::platform
