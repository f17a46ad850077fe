// printf-style text into a std::string, for messages: the one place that
// formats with a format string.
#pragma once

#include <cstdarg>
#include <string>

namespace obsnip {

// The text `fmt` gives with `...`, whole at any length. mingw-w64's printf
// checks know no %zu: sizes are passed as text (std::to_string) or cast.
__attribute__((format(printf, 1, 2))) std::string formatText(const char* fmt, ...);
// The same with the arguments of a caller's own printf-style function.
__attribute__((format(printf, 1, 0))) std::string formatTextList(const char* fmt, va_list args);

} // namespace obsnip
