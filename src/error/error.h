// What went wrong with an input or an output, as a value: the kind (which
// decides the exit code), the words for it, and where it happened (the file,
// and in a library the member), each added once by whoever knows it. An
// Error that is set reads as true, so a step hands its caller's error on with
//   if (Error e = step()) return e;
// Exceptions are left for faults of memory and of the program's own logic.
#pragma once

#include <cstdint>
#include <memory>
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

// No error is one null pointer: most steps return one, many times a member
// in a library, so the words and places live apart, made only on a failure.
class [[nodiscard]] Error {
  public:
    // No error.
    Error() = default;
    Error(ErrorKind kind, std::string text)
        : details_(std::make_unique<Details>(Details{kind, std::move(text), {}, {}})) {}
    Error(const Error& other)
        : details_(other.details_ ? std::make_unique<Details>(*other.details_) : nullptr) {}
    Error(Error&&) noexcept = default;
    Error& operator=(const Error& other) {
        if (this != &other)
            details_ = other.details_ ? std::make_unique<Details>(*other.details_) : nullptr;
        return *this;
    }
    Error& operator=(Error&&) noexcept = default;

    static Error malformedObject(std::string text) {
        return {ErrorKind::MalformedObject, std::move(text)};
    }
    static Error malformedArchive(std::string text) {
        return {ErrorKind::MalformedArchive, std::move(text)};
    }

    explicit operator bool() const { return details_ != nullptr; }
    ErrorKind kind() const { return details_ ? details_->kind : ErrorKind::Internal; }
    // What is wrong, without the file or member: "the symbol table ends
    // past the end of the file", or the system's words for a failed call.
    const std::string& text() const { return details_ ? details_->text : none(); }
    // The file it concerns (the input, or the output for a failed write).
    const std::string& file() const { return details_ ? details_->file : none(); }
    // In a library, the member: "member NAME at offset N".
    const std::string& member() const { return details_ ? details_->member : none(); }

    // The file and the member are added where they are known; the first
    // one given stays, so an error passed up through several callers names
    // the place it happened.
    Error& inFile(std::string path) & {
        if (details_ && details_->file.empty())
            details_->file = std::move(path);
        return *this;
    }
    Error&& inFile(std::string path) && { return std::move(inFile(std::move(path))); }
    Error& inMember(std::string member) & {
        if (details_ && details_->member.empty())
            details_->member = std::move(member);
        return *this;
    }
    Error&& inMember(std::string member) && { return std::move(inMember(std::move(member))); }

  private:
    struct Details {
        ErrorKind kind;
        std::string text, file, member;
    };
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
    std::unique_ptr<Details> details_;
};

} // namespace obsnip
