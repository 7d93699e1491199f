#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::coding {

// Base of the coders' errors: where in the value it happened (a dotted key
// path such as "items[2].id", empty for the whole value) and what went wrong.
class CodingError : public std::runtime_error {
public:
    const std::string& codingPath() const noexcept { return codingPath_; }
    const std::string& detail() const noexcept { return detail_; }
    // A readable sentence naming the path and the problem.
    std::string message() const { return what(); }

protected:
    // The sentence is "<verb> <where>[ (<kind>)]: <detail>".
    CodingError(const char* verb, const char* kind, std::string codingPath, std::string detail)
        : std::runtime_error(sentence(verb, kind, codingPath, detail)),
          codingPath_(std::move(codingPath)),
          detail_(std::move(detail)) {}

private:
    static std::string sentence(const char* verb, const char* kind, const std::string& path, const std::string& detail);

    std::string codingPath_;
    std::string detail_;
};

class EncodingError : public CodingError {
public:
    enum class Kind {
        invalidValue,  // non-finite number, invalid UTF-8, value the format cannot hold
    };

    EncodingError(Kind kind, std::string codingPath, std::string detail);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class DecodingError : public CodingError {
public:
    enum class Kind {
        keyNotFound,
        typeMismatch,
        valueOutOfRange,
        dataCorrupted,
        unknownRawValue,
    };

    DecodingError(Kind kind, std::string codingPath, std::string detail);
    Kind kind() const noexcept { return kind_; }

    // The same error seen from an enclosing value at prefix.
    DecodingError under(std::string_view prefix) const;

    static const char* kindName(Kind kind) noexcept;

private:
    Kind kind_;
};

// Joins an enclosing path and a relative one ("a" + "b[1]" -> "a.b[1]").
std::string joinCodingPath(std::string_view prefix, std::string_view rest);

}  // namespace platform::coding
