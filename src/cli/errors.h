// What the command line makes of a failed job: one table gives each
// ErrorKind its exit code and its words, in the one-file (classic) form and
// in the many-file forms.
#pragma once

#include "error/error.h"

#include <cstdint>
#include <string>

namespace obsnip {

enum class MessageForm : uint8_t {
    // The one-file form, which prints "\nError: " WORDS "!\n". Each value in
    // the words (the file, the member, what is wrong) ends at its first NUL,
    // as it always has: a member's name is the archive's bytes, and may
    // hold one.
    Classic,
    // The many-file forms, which print "obsnip: PATH: " WORDS "\n" (and
    // the words in JSON); values are whole.
    Many,
};

// The exit code of a job that failed with an error of `kind`.
int exitCodeFor(ErrorKind kind);

// The words for `error` in `form`, without the form's decoration.
std::string errorWords(const Error& error, MessageForm form);

} // namespace obsnip
