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

std::string printableName(std::string_view name) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            text += "\\\\";
        else if (byte >= 0x20 && byte <= 0x7E)
            text += c;
        else
            text += {'\\', 'x', Hex[byte >> 4], Hex[byte & 0xF]};
    }
    return text;
}

} // namespace obsnip
