#include "speech/diarization/diarization_silence_policy.h"

#include <system_error>

#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "platform/coding/json_writer.h"
#include "platform/foundation/files.h"

namespace velnor {

namespace {

namespace json = platform::coding::json;
using platform::coding::DecodingError;

constexpr size_t kMaxSilencePolicyBytes = 64 * 1024;

}  // namespace

std::string DiarizationSilencePolicyRecord::fileName(const UUID& sessionID) {
    return "diarization-silence-" + sessionID.lowercaseString() + ".json";
}

std::string DiarizationSilencePolicyRecord::encoded() const {
    json::Value object = json::Value::object();
    object["sessionID"] = sessionID.uuidString();
    if (policy) object["policy"] = rawValue(*policy);
    return json::write(object, json::Profile::sortedKeys());
}

void DiarizationSilencePolicyRecord::save(const std::filesystem::path& directory) const {
    platform::foundation::atomicReplaceFile((directory / fileName(sessionID)).string(), encoded());
}

std::optional<SilenceCompactionPolicy> DiarizationSilencePolicyRecord::load(const std::filesystem::path& directory,
                                                                            const UUID& sessionID) {
    const std::filesystem::path path = directory / fileName(sessionID);
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;

    const auto bytes = platform::foundation::readFile(path.string(), kMaxSilencePolicyBytes);
    const json::Value object = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!object.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected an object.");
    const auto idIt = object.find("sessionID");
    if (idIt == object.end()) throw DecodingError(DecodingError::Kind::keyNotFound, "sessionID", "No value.");
    if (!idIt->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "sessionID", "Expected a string.");
    const auto stored = UUID::fromString(idIt->get<std::string>());
    if (!stored) throw DecodingError(DecodingError::Kind::dataCorrupted, "sessionID", "Not a UUID.");

    std::optional<SilenceCompactionPolicy> policy;
    if (const auto it = object.find("policy"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "policy", "Expected a string.");
        policy = silenceCompactionPolicy(it->get<std::string>());
        if (!policy) throw DecodingError(DecodingError::Kind::unknownRawValue, "policy", "Unknown policy.");
    }
    if (*stored != sessionID) throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap);
    return policy;
}

}  // namespace velnor
