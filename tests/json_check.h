// A small strict JSON reader for the checks of the tool's --report=json
// lines: the grammar of RFC 8259 exactly (no trailing commas, no leading
// zeros, escapes as listed, no raw control character in a string), every
// string valid UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF) and every \u escape a whole character (a high surrogate only
// with its low one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip::test {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text; // a string's UTF-8, decoded; a number as written
    std::vector<JsonValue> items;
    std::vector<std::string> names; // an object's member names, in order
    std::vector<JsonValue> values;  // and their values

    // The member `name` of an object, or nullptr.
    const JsonValue* find(std::string_view name) const;
};

struct JsonParse {
    bool ok = false;
    std::string error; // what is wrong, and where
    JsonValue value;
};

// One JSON text: a value with optional white space around it.
JsonParse parseJson(std::string_view text);

} // namespace obsnip::test
