/*
 * Formats in two passes: one measures the text, one fills a string.
 */
#include "error/format.h"

#include <cstdio>

namespace obsnip {

std::string formatTextList(const char* fmt, va_list args) {
    va_list again;
    // Measuring uses up args; the second pass needs this copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is the string's own terminator.
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

std::string formatText(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = formatTextList(fmt, args);
    va_end(args);
    return text;
}

} // namespace obsnip
