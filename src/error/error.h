// What went wrong with an input or an output, as a value: the kind (which
// decides the exit code), the words for it, and where it happened (the file,
// and in a library the member), each added once by whoever knows it. An
// Error that is set reads as true, so a step hands its caller's error on with
//   if (Error e = step()) return e;
// Exceptions are left for faults of memory and of the program's own logic.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace obsnip {

enum class ErrorKind : uint8_t {
    MissingInput,     // the input path names nothing, or a directory
    ReadFailure,      // the input could not be read, or changed while the run used it
    WriteFailure,     // the output could not be written
    MalformedObject,  // the object breaks the format, or is too large for it
    MalformedArchive, // the library breaks the ar format, or is too large for its index
    OutputTooLarge,   // the trimmed object would be larger than COFF can address
    OutOfMemory,
    Internal, // a fault of the program itself; nothing was written
};

class [[nodiscard]] Error {
  public:
    // No error.
    Error() = default;
    Error(ErrorKind kind, std::string text) : failed_(true), kind_(kind), text_(std::move(text)) {}

    static Error malformedObject(std::string text) {
        return {ErrorKind::MalformedObject, std::move(text)};
    }
    static Error malformedArchive(std::string text) {
        return {ErrorKind::MalformedArchive, std::move(text)};
    }

    explicit operator bool() const { return failed_; }
    ErrorKind kind() const { return kind_; }
    // What is wrong, without the file or member: "the symbol table ends
    // past the end of the file", or the system's words for a failed call.
    const std::string& text() const { return text_; }
    // The file it concerns (the input, or the output for a failed write).
    const std::string& file() const { return file_; }
    // In a library, the member: "member NAME at offset N".
    const std::string& member() const { return member_; }

    // The file and the member are added where they are known; the first
    // one given stays, so an error passed up through several callers names
    // the place it happened.
    Error& inFile(std::string path) & {
        if (failed_ && file_.empty())
            file_ = std::move(path);
        return *this;
    }
    Error&& inFile(std::string path) && { return std::move(inFile(std::move(path))); }
    Error& inMember(std::string member) & {
        if (failed_ && member_.empty())
            member_ = std::move(member);
        return *this;
    }
    Error&& inMember(std::string member) && { return std::move(inMember(std::move(member))); }

  private:
    bool failed_ = false;
    ErrorKind kind_ = ErrorKind::Internal;
    std::string text_, file_, member_;
};

} // namespace obsnip
