#include "json_check.h"

#include <cstdint>

namespace obsnip::test {

namespace {

struct Reader {
    std::string_view text;
    size_t at = 0;
    std::string error;
    int depth = 0;

    bool fail(const std::string& what) {
        if (error.empty())
            error = what + " at byte " + std::to_string(at);
        return false;
    }
    bool more() const { return at < text.size(); }
    char peek() const { return more() ? text[at] : '\0'; }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at;
    }
    bool literal(std::string_view word) {
        if (text.substr(at, word.size()) != word)
            return fail("expected " + std::string(word));
        at += word.size();
        return true;
    }

    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(uint32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k, ++at) {
            const char c = peek();
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("a \\u escape needs four hex digits");
        }
        return true;
    }

    // One UTF-8 character of a string, checked as utf8 requires.
    bool utf8Char(std::string& out) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return fail("a byte that begins no UTF-8 character");
        }
        if (text.size() - at < length)
            return fail("a UTF-8 character cut short");
        for (size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[at + k]);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
                return fail("an invalid UTF-8 sequence");
        }
        out.append(text, at, length);
        at += length;
        return true;
    }

    bool string(std::string& out) {
        ++at; // the opening quote
        for (;;) {
            if (!more())
                return fail("a string without its closing quote");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20)
                return fail("a raw control character in a string");
            if (c >= 0x80) {
                if (!utf8Char(out))
                    return false;
                continue;
            }
            ++at;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const char e = peek();
            ++at;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail("a low surrogate alone");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (text.substr(at, 2) != "\\u")
                        return fail("a high surrogate alone");
                    at += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("a high surrogate without its low one");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                return fail("an unknown escape");
            }
        }
    }

    bool digits() {
        const size_t from = at;
        while (more() && peek() >= '0' && peek() <= '9')
            ++at;
        return at > from || fail("expected a digit");
    }

    bool number(std::string& out) {
        const size_t from = at;
        if (peek() == '-')
            ++at;
        if (peek() == '0')
            ++at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at;
            if (peek() == '+' || peek() == '-')
                ++at;
            if (!digits())
                return false;
        }
        out.assign(text, from, at - from);
        return true;
    }

    bool value(JsonValue& v) {
        if (++depth > 64)
            return fail("nested too deep");
        space();
        bool ok = false;
        switch (peek()) {
        case '{': {
            v.kind = JsonValue::Kind::Object;
            ++at;
            space();
            if (peek() == '}') {
                ++at;
                ok = true;
                break;
            }
            for (;;) {
                space();
                if (peek() != '"')
                    return fail("expected a member name");
                std::string name;
                if (!string(name))
                    return false;
                space();
                if (peek() != ':')
                    return fail("expected ':'");
                ++at;
                JsonValue member;
                if (!value(member))
                    return false;
                v.names.push_back(std::move(name));
                v.values.push_back(std::move(member));
                space();
                if (peek() == ',') {
                    ++at;
                    continue;
                }
                if (peek() != '}')
                    return fail("expected ',' or '}'");
                ++at;
                ok = true;
                break;
            }
            break;
        }
        case '[': {
            v.kind = JsonValue::Kind::Array;
            ++at;
            space();
            if (peek() == ']') {
                ++at;
                ok = true;
                break;
            }
            for (;;) {
                JsonValue item;
                if (!value(item))
                    return false;
                v.items.push_back(std::move(item));
                space();
                if (peek() == ',') {
                    ++at;
                    continue;
                }
                if (peek() != ']')
                    return fail("expected ',' or ']'");
                ++at;
                ok = true;
                break;
            }
            break;
        }
        case '"':
            v.kind = JsonValue::Kind::String;
            ok = string(v.text);
            break;
        case 't':
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            ok = literal("true");
            break;
        case 'f':
            v.kind = JsonValue::Kind::Bool;
            ok = literal("false");
            break;
        case 'n':
            ok = literal("null");
            break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                v.kind = JsonValue::Kind::Number;
                ok = number(v.text);
            } else {
                ok = fail("expected a value");
            }
        }
        --depth;
        return ok;
    }
};

} // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
    for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == name)
            return &values[k];
    return nullptr;
}

JsonParse parseJson(std::string_view text) {
    JsonParse parse;
    Reader r;
    r.text = text;
    if (r.value(parse.value)) {
        r.space();
        if (r.more())
            r.fail("text after the value");
    }
    parse.ok = r.error.empty();
    parse.error = r.error;
    return parse;
}

} // namespace obsnip::test
