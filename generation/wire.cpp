#include "generation/wire.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "generation/errors.h"
#include "platform/foundation/error.h"
#include "platform/log/log.h"

namespace velnor {

std::string generationTimestamp(Date date) { return date.iso8601(); }

json::Value JSONValue::encodeJSON(const JSONValue& v) {
    return std::visit(
        [](const auto& x) -> json::Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Array>) {
                json::Value a = json::Value::array();
                for (const auto& e : x) a.push_back(encodeJSON(e));
                return a;
            } else if constexpr (std::is_same_v<T, Object>) {
                json::Value o = json::Value::object();
                for (const auto& [k, e] : x) o[k] = encodeJSON(e);
                return o;
            } else {
                return json::Value(x);
            }
        },
        v.value_);
}

JSONValue JSONValue::decodeJSON(const json::Value& j) {
    if (j.is_string()) return string(j.get<std::string>());
    if (j.is_boolean()) return boolean(j.get<bool>());
    if (j.is_number_integer() || j.is_number_unsigned() || j.is_number_float()) {
        return integer(json::fromJSON<int64_t>(j));
    }
    if (j.is_array()) {
        Array a;
        for (const auto& e : j) a.push_back(decodeJSON(e));
        return array(std::move(a));
    }
    // The object attempt is the last one; its error is the one reported.
    return object(json::fromJSON<std::map<std::string, JSONValue>>(j));
}

std::optional<ProxyErrorResponseBody> ProxyErrorResponseBody::decode(std::string_view bytes) {
    try {
        return json::decode<ProxyErrorResponseBody>(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<LegalAgreementAcceptanceRecord> latestLegalAcceptance(const std::filesystem::path& applicationSupport) {
    const auto folder = applicationSupport / kLegalAgreementAcceptancesFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw platform::foundation::PlatformError::posix(ec.value(), "create " + folder.string());
    ::chmod(folder.c_str(), 0700);
    const auto file = folder / "latest.json";
    if (!std::filesystem::exists(std::filesystem::symlink_status(file))) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw platform::foundation::PlatformError::posix(errno, "open " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const json::Value j = json::parse(buffer.str());
    if (!j.is_object()) throw std::runtime_error("latest.json is not an acceptance record");
    LegalAgreementAcceptanceRecord record;
    record.id = json::fromJSON<std::string>(j.at("id"));
    record.documentBundleHash = json::fromJSON<std::string>(j.at("documentBundleHash"));
    const auto accepted = Date::fromISO8601(json::fromJSON<std::string>(j.at("acceptedAt")));
    if (!accepted) throw std::runtime_error("latest.json has an unreadable acceptedAt");
    record.acceptedAt = *accepted;
    return record;
}

ProxyLegalAcceptance currentLegalAcceptance(const LegalAcceptanceReader& reader, const platform::log::Logger& logger) {
    std::optional<LegalAgreementAcceptanceRecord> record;
    try {
        record = reader ? reader() : std::nullopt;
    } catch (const OpenAINoteServiceError&) {
        throw;
    } catch (const std::exception& e) {
        logger.error("Legal agreement acceptance read failed: {}", platform::log::pub(std::string(e.what())));
        throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::missingLegalAcceptance);
    }
    if (!record) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::missingLegalAcceptance);
    return ProxyLegalAcceptance{record->id, generationTimestamp(record->acceptedAt), record->documentBundleHash};
}

}  // namespace velnor
