#pragma once

// What every generation request body shares: the response-format value, the
// legal-acceptance block, the service's error body, and the reader of the
// stored legal acceptance.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/coding/json.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"

namespace platform::log {
class Logger;
}

namespace velnor {

using platform::foundation::Date;
namespace json = platform::coding::json;

inline constexpr const char* kGenerationContractVersion = "velnor_generation_contract_v1";

// Internet date-time in UTC with whole seconds and "Z".
std::string generationTimestamp(Date date);

// A JSON value without null and without fractions.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;
    using Storage = std::variant<std::string, bool, int64_t, Array, Object>;

    JSONValue() : value_(std::string()) {}
    JSONValue(Storage value) : value_(std::move(value)) {}
    static JSONValue string(std::string s) { return JSONValue(Storage(std::move(s))); }
    static JSONValue boolean(bool b) { return JSONValue(Storage(b)); }
    static JSONValue integer(int64_t i) { return JSONValue(Storage(i)); }
    static JSONValue array(Array a) { return JSONValue(Storage(std::move(a))); }
    static JSONValue object(Object o) { return JSONValue(Storage(std::move(o))); }

    const Storage& storage() const noexcept { return value_; }
    bool operator==(const JSONValue&) const = default;

    static json::Value encodeJSON(const JSONValue& v);
    // Tries string, bool, int, array, object in that order.
    static JSONValue decodeJSON(const json::Value& j);

private:
    Storage value_;
};

struct ProxyLegalAcceptance {
    std::string id;
    std::string acceptedAt;
    std::string documentBundleHash;
    bool operator==(const ProxyLegalAcceptance&) const = default;
    static constexpr auto fields() {
        using R = ProxyLegalAcceptance;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("acceptedAt", &R::acceptedAt),
                               field("documentBundleHash", &R::documentBundleHash));
    }
};

struct ProxyErrorResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> code;
    std::optional<std::string> error;
    static constexpr auto fields() {
        using R = ProxyErrorResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("code", &R::code), field("error", &R::error));
    }
    // None when the bytes are not such a body.
    static std::optional<ProxyErrorResponseBody> decode(std::string_view bytes);
};

// The stored acceptance of the legal agreements; only these three members
// are read here, other keys of the file are ignored.
struct LegalAgreementAcceptanceRecord {
    std::string id;
    Date acceptedAt;
    std::string documentBundleHash;
};

inline constexpr const char* kLegalAgreementAcceptancesFolder = "LegalAgreementAcceptances";

// The latest acceptance under applicationSupport/LegalAgreementAcceptances
// ("latest.json", ISO 8601 dates). The folder is created (0700) when missing;
// no file gives none. A read or decode failure throws.
std::optional<LegalAgreementAcceptanceRecord> latestLegalAcceptance(const std::filesystem::path& applicationSupport);

using LegalAcceptanceReader = std::function<std::optional<LegalAgreementAcceptanceRecord>()>;

// The block a request carries, from the reader: none read is
// missingLegalAcceptance; an OpenAINoteServiceError passes unchanged; any
// other failure is logged at error level and becomes missingLegalAcceptance.
ProxyLegalAcceptance currentLegalAcceptance(const LegalAcceptanceReader& reader, const platform::log::Logger& logger);

}  // namespace velnor
