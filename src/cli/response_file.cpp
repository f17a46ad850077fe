#include "cli/response_file.h"

namespace obsnip {

namespace {

// NUL counts as a separator too, so it never ends up inside an argument.
bool separates(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// The backslashes from `at` on, onto `token`: halved before a quote, with
// the quote itself literal after an odd number of them. Returns the index
// of the last character taken, so that an even run leaves the quote to
// group.
size_t takeBackslashes(std::string_view text, size_t at, std::string& token) {
    // `at` must be the index of a backslash: the run is then at least one long, and `end - 1`
    // cannot fall before `at`.
    size_t end = at;
    while (end < text.size() && text[end] == '\\')
        ++end;
    const size_t count = end - at;
    if (end < text.size() && text[end] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote, and the quote is
        // consumed. Two and a quote give one backslash, and the caller meets the quote next.
        token.append(count / 2, '\\');
        if (count % 2 == 0)
            return end - 1;
        token += '"';
        return end;
    }
    token.append(count, '\\');
    return end - 1;
}

// Encodes one code point in one to four bytes. It does not check for surrogates; fromUtf16 refuses
// unpaired ones and combines pairs before calling it.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> fromUtf16(std::string_view bytes, bool bigEndian) {
    // The byte-order mark is already removed by the caller; an odd count here means half a unit is
    // left over.
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    auto unit = [&](size_t k) {
        const auto hi = static_cast<uint8_t>(bytes[2 * k + (bigEndian ? 0 : 1)]);
        const auto lo = static_cast<uint8_t>(bytes[2 * k + (bigEndian ? 1 : 0)]);
        return static_cast<uint32_t>(hi << 8 | lo);
    };
    std::string out;
    // Only a first guess: a single unit from 0x800 up takes two bytes here and three in UTF-8, so
    // the string may still grow.
    out.reserve(bytes.size());
    const size_t units = bytes.size() / 2;
    for (size_t k = 0; k < units; ++k) {
        const uint32_t u = unit(k);
        // A low half is only valid right after a high half, which the branch below consumes
        // together with it.
        if (u >= 0xDC00 && u < 0xE000)
            return std::nullopt;
        if (u >= 0xD800 && u < 0xDC00) {
            if (k + 1 >= units)
                return std::nullopt;
            const uint32_t low = unit(k + 1);
            if (low < 0xDC00 || low >= 0xE000)
                return std::nullopt;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, written as F0 9F 98 80.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++k;
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// State of one expansion. expand() and add() call each other, and both return false once `failure`
// is set, after which `out` and `chain` are left half done and must not be used further.
struct Expander {
    const ResponseFileReader& read;
    std::vector<std::string> out;
    std::optional<ResponseFileFailure> failure;

    // The response files being read, outermost first.
    struct Open {
        std::string name;
        platform::FileIdentity identity;
    };
    // Holds only files still being expanded, so listing the same file twice side by side is
    // allowed; only nesting it in itself is refused.
    std::vector<Open> chain;

    bool fail(ResponseFileFailure::Kind kind, const std::string& file, std::string message,
              platform::SystemError error = 0) {
        failure = ResponseFileFailure{kind, file, std::move(message), error};
        return false;
    }

    // A known identity catches the same file under another spelling of its path; names are
    // compared only when there is none.
    bool isRepeat(const std::string& name, const platform::FileIdentity& identity) const {
        for (const Open& open : chain)
            if (identity.known() ? open.identity == identity : open.name == name)
                return true;
        return false;
    }

    bool expand(const std::string& name) {
        // Tested before reading: with 16 files open, a seventeenth is refused without being
        // touched.
        if (chain.size() >= MaxResponseFileDepth)
            return fail(ResponseFileFailure::Kind::TooDeep, name,
                        "response files nested more than " + std::to_string(MaxResponseFileDepth) +
                            " deep");
        std::string bytes;
        platform::FileIdentity identity;
        if (const platform::SystemError e = read(name, bytes, identity))
            return fail(ResponseFileFailure::Kind::Unreadable, name,
                        "cannot read the response file: " + platform::errorText(e), e);
        // Must follow the read, which supplies the identity, and precede the push, or the file
        // would match its own entry.
        if (isRepeat(name, identity)) {
            std::string names;
            for (const Open& open : chain)
                names += open.name + " -> ";
            return fail(ResponseFileFailure::Kind::Recursive, name,
                        "the response file includes itself (" + names + name + ")");
        }
        const std::optional<std::string> text = responseFileText(bytes);
        if (!text)
            return fail(ResponseFileFailure::Kind::NotText, name,
                        "the response file is not valid UTF-16 text");
        chain.push_back({name, identity});
        for (const std::string& arg : splitWindowsArguments(*text))
            if (!add(arg))
                return false;
        chain.pop_back();
        return true;
    }

    bool add(const std::string& arg) {
        // A lone "@" is an ordinary argument, since it names no file.
        if (arg.size() > 1 && arg[0] == '@')
            return expand(arg.substr(1));
        out.push_back(arg);
        return true;
    }
};

} // namespace

std::vector<std::string> splitWindowsArguments(std::string_view text) {
    // Between means no argument has begun, which differs from an empty token: `""` leaves Between
    // and so yields an empty argument.
    enum class State { Between, Unquoted, Quoted } state = State::Between;
    std::vector<std::string> args;
    std::string token;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        switch (state) {
        case State::Between:
            if (separates(c))
                break;
            state = State::Unquoted;
            if (c == '"')
                state = State::Quoted;
            else if (c == '\\')
                k = takeBackslashes(text, k, token);
            else
                token += c;
            break;
        case State::Unquoted:
            if (separates(c)) {
                args.push_back(std::move(token));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // argument is built.
                token.clear();
                state = State::Between;
            } else if (c == '"') {
                state = State::Quoted;
            } else if (c == '\\') {
                k = takeBackslashes(text, k, token);
            } else {
                token += c;
            }
            break;
        case State::Quoted:
            if (c == '"') {
                // Inside quotes, `"a""b"` becomes a"b: the pair adds one quote and the group stays
                // open.
                if (k + 1 < text.size() && text[k + 1] == '"') {
                    token += '"';
                    ++k;
                } else {
                    // Closing the quotes does not end the argument: `"a b"c` is the single
                    // argument `a bc`.
                    state = State::Unquoted;
                }
            } else if (c == '\\') {
                k = takeBackslashes(text, k, token);
            } else {
                token += c;
            }
            break;
        }
    }
    // Stores an argument that runs to the end of the text, including one whose quotes were never
    // closed.
    if (state != State::Between)
        args.push_back(std::move(token));
    return args;
}

std::optional<std::string> responseFileText(std::string_view bytes) {
    // substr clamps its length, so files shorter than a mark are compared without reading past the
    // end.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return std::string(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE")
        return fromUtf16(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF")
        return fromUtf16(bytes.substr(2), true);
    return std::string(bytes);
}

ExpandedArguments expandResponseFiles(const std::vector<std::string>& commandLine,
                                      const ResponseFileReader& read) {
    // An option anywhere before "--" makes a many-file form.
    bool anyOption = commandLine.size() > 1 && commandLine[1].starts_with('-');
    for (size_t k = 1; k < commandLine.size() && commandLine[k] != "--"; ++k)
        anyOption = anyOption || (commandLine[k].size() > 1 && commandLine[k][0] == '-');
    if (!anyOption)
        return {commandLine, std::nullopt};
    const ResponseFileReader fromDisk = [](const std::string& path, std::string& bytes,
                                           platform::FileIdentity& identity) {
        return platform::readWholeFile(path, MaxResponseFileBytes, bytes, identity);
    };
    Expander expander{read ? read : fromDisk, {}, {}, {}};
    expander.out.push_back(commandLine[0]);
    for (size_t k = 1; k < commandLine.size(); ++k)
        if (!expander.add(commandLine[k]))
            return {{}, std::move(expander.failure)};
    return {std::move(expander.out), std::nullopt};
}

} // namespace obsnip
