#pragma once

// Reads the JSON blobs kept on a session record. A blob that is present but
// cannot be read is never replaced: readers get a failure to report (and an
// empty value), and writers refuse to store over it.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/error.h"
#include "platform/coding/json.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace SessionBlobCodec {

using Data = std::vector<uint8_t>;
using platform::foundation::UUID;

enum class BlobKind { generatedDocuments, askVelnorConversation, generatedNotesMetadata };

// Also the name used in messages and report keys.
std::string rawValue(BlobKind kind);
std::optional<BlobKind> blobKindFromRawValue(std::string_view raw);

// "<kind raw value>:<UPPER-CASE SESSION UUID>".
std::string reportKey(BlobKind kind, const UUID& sessionID);

struct DecodeFailure {
    BlobKind kind;
    UUID sessionID;
    std::string message;

    std::string reportKey() const { return SessionBlobCodec::reportKey(kind, sessionID); }
    bool operator==(const DecodeFailure&) const = default;

    // The failure of a blob of this kind and session that could not be read.
    static DecodeFailure unreadable(BlobKind kind, const UUID& sessionID);
};

struct Missing {
    bool operator==(const Missing&) const = default;
};

// decoded (T), failed (DecodeFailure) or missing.
template <class T>
class DecodeResult {
public:
    static DecodeResult decoded(T value) { return DecodeResult(std::move(value)); }
    static DecodeResult failed(DecodeFailure failure) { return DecodeResult(std::move(failure)); }
    static DecodeResult missing() { return DecodeResult(Missing{}); }

    bool isDecoded() const { return std::holds_alternative<T>(v_); }
    bool isFailed() const { return std::holds_alternative<DecodeFailure>(v_); }
    bool isMissing() const { return std::holds_alternative<Missing>(v_); }
    const T* value() const { return std::get_if<T>(&v_); }
    const DecodeFailure* failure() const { return std::get_if<DecodeFailure>(&v_); }

    // The decoded value, or the empty value a reader hands out otherwise.
    T valueOrEmpty() const { return isDecoded() ? std::get<T>(v_) : T{}; }

    bool operator==(const DecodeResult&) const = default;

private:
    template <class V>
    explicit DecodeResult(V v) : v_(std::move(v)) {}
    std::variant<T, DecodeFailure, Missing> v_;
};

class OverwriteError : public Error {
public:
    enum class Kind { corruptBlobPreserved };

    explicit OverwriteError(DecodeFailure failure)
        : Error(failure.message), failure_(std::move(failure)) {}
    Kind kind() const noexcept { return Kind::corruptBlobPreserved; }
    const DecodeFailure& failure() const noexcept { return failure_; }
    // The user-facing description is the failure's message.
    std::string message() const override { return failure_.message; }

private:
    DecodeFailure failure_;
};

// Absent bytes are missing; any present bytes (zero bytes included) must
// decode as T or the result is failed. The reason of a decoding error is
// deliberately dropped: the message is the same for every unreadable blob.
template <class T>
DecodeResult<T> decode(const std::optional<Data>& bytes, BlobKind kind, const UUID& sessionID) {
    if (!bytes) return DecodeResult<T>::missing();
    try {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return DecodeResult<T>::decoded(platform::coding::json::decode<T>(text));
    } catch (const std::exception&) {
        return DecodeResult<T>::failed(DecodeFailure::unreadable(kind, sessionID));
    }
}

// The JSON bytes stored for a value (the platform default coder).
template <class T>
Data encode(const T& value) {
    const std::string text = platform::coding::json::encode(value);
    return Data(text.begin(), text.end());
}

// The bytes to store in place of `stored`: refuses with OverwriteError, and
// leaves the stored bytes to the caller untouched, when they are unreadable.
template <class T>
Data replacing(const std::optional<Data>& stored, BlobKind kind, const UUID& sessionID, const T& newValue) {
    auto current = decode<T>(stored, kind, sessionID);
    if (const auto* failure = current.failure()) throw OverwriteError(*failure);
    return encode(newValue);
}

// The failure thrown when a conversation is saved over an unreadable one.
DecodeFailure conversationSaveFailure(const UUID& sessionID);

}  // namespace SessionBlobCodec

}  // namespace velnor
