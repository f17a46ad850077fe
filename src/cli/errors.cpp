#include "cli/errors.h"

#include "cli/driver.h"
#include "platform/platform.h"

#include <iterator>
#include <string_view>

namespace obsnip {

namespace {

// One kind's exit code and words. In the words, {file} is the file the
// error concerns, {text} what is wrong, {where} the library member and what
// is wrong ("member NAME at offset N: text"; the text alone outside a
// library), {missing} why the input path names no file.
struct KindRow {
    ErrorKind kind;
    int exitCode;
    std::string_view classic;
    std::string_view many;
};

constexpr KindRow Rows[] = {
    {ErrorKind::MissingInput, ExitNoInput, "{file} not exists", "{missing}"},
    {ErrorKind::ReadFailure, ExitIoFailure, "Cannot read {file}: {text}",
     "Cannot read {file}: {text}"},
    {ErrorKind::WriteFailure, ExitIoFailure, "Cannot write {file}: {text}",
     "Cannot write {file}: {text}"},
    {ErrorKind::MalformedObject, ExitMalformed, "Malformed COFF file: {where}",
     "Malformed COFF file: {where}"},
    {ErrorKind::MalformedArchive, ExitMalformed, "Malformed archive: {where}",
     "Malformed archive: {where}"},
    {ErrorKind::OutputTooLarge, ExitTooLarge, "Output of {file} too large: {where}", "{where}"},
    {ErrorKind::OutOfMemory, ExitIoFailure, "Out of memory", "Out of memory"},
    {ErrorKind::Internal, ExitIoFailure, "{text}", "{text}"},
};

// Each {name} closed before the next one opens.
constexpr bool wellFormed(std::string_view words) {
    bool open = false;
    for (const char c : words) {
        if (c == '{' || c == '}') {
            if (open == (c == '{'))
                return false;
            open = !open;
        }
    }
    return !open;
}

// Every kind has its row, at its own place, and its words are well formed.
constexpr bool rowsComplete() {
    for (size_t k = 0; k < std::size(Rows); ++k)
        if (Rows[k].kind != static_cast<ErrorKind>(k) || !wellFormed(Rows[k].classic) ||
            !wellFormed(Rows[k].many))
            return false;
    return std::size(Rows) == static_cast<size_t>(ErrorKind::Internal) + 1;
}
static_assert(rowsComplete());

const KindRow& rowOf(ErrorKind kind) {
    return Rows[static_cast<size_t>(kind)];
}

// The value a {name} in the words stands for.
std::string valueOf(std::string_view name, const Error& e) {
    if (name == "file")
        return e.file();
    if (name == "text")
        return e.text();
    if (name == "where")
        return e.member().empty() ? e.text() : e.member() + ": " + e.text();
    if (name == "missing")
        return platform::isDirectory(e.file()) ? "Is a directory" : "No such file or directory";
    return std::string(name);
}

} // namespace

int exitCodeFor(ErrorKind kind) {
    return rowOf(kind).exitCode;
}

std::string errorWords(const Error& error, MessageForm form) {
    const KindRow& row = rowOf(error.kind());
    const std::string_view words = form == MessageForm::Classic ? row.classic : row.many;
    std::string out;
    size_t at = 0;
    while (at < words.size()) {
        const size_t open = words.find('{', at);
        if (open == std::string_view::npos) {
            out += words.substr(at);
            break;
        }
        const size_t close = words.find('}', open);
        out += words.substr(at, open - at);
        std::string value = valueOf(words.substr(open + 1, close - open - 1), error);
        if (form == MessageForm::Classic)
            value.resize(std::string_view(value.c_str()).size());
        out += value;
        at = close + 1;
    }
    return out;
}

} // namespace obsnip
