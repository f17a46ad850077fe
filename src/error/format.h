// printf-style text into a std::string, for messages: the one place that
// formats with a format string; and a name from an input as messages print it.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace obsnip {

// The text `fmt` gives with `...`, whole at any length. mingw-w64's printf
// checks know no %zu: sizes are passed as text (std::to_string) or cast.
__attribute__((format(printf, 1, 2))) std::string formatText(const char* fmt, ...);
// The same with the arguments of a caller's own printf-style function.
__attribute__((format(printf, 1, 0))) std::string formatTextList(const char* fmt, va_list args);

// A name from an input (a symbol's, a section's, a library member's) as the
// messages and the text report print it: printable ASCII (0x20 to 0x7E) as
// it is, but a backslash as "\\", and every other byte as "\xNN" (lower-case
// hex), so no name can break a line, move the cursor or hide its bytes.
std::string printableName(std::string_view name);

} // namespace obsnip
