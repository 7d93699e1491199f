#pragma once

// The stored vocabularies of three user choices (the date display format
// itself is declared with the date formatting, the retention period with
// the records it governs, in model/retention_period.h). Raw strings are shared with
// earlier versions, replicated settings and the generation service, so they
// never change.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/presentation/date_format.h"
#include "model/retention_period.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace velnor {

enum class ProcessNoteDetailLevel { concise, standard, detailed };

inline constexpr const char* kProcessNoteDetailLevelKey = "tarnwick.Velnor.processNoteDetailLevel";

inline constexpr std::array kAllDateTimeDisplayFormats = {DateTimeDisplayFormat::uk, DateTimeDisplayFormat::us};
inline constexpr std::array kAllProcessNoteDetailLevels = {
    ProcessNoteDetailLevel::concise, ProcessNoteDetailLevel::standard, ProcessNoteDetailLevel::detailed};

std::string_view rawValue(ProcessNoteDetailLevel level) noexcept;

// Exact, case-sensitive matches of the raw values; anything else is none.
std::optional<ProcessNoteDetailLevel> processNoteDetailLevel(std::string_view raw) noexcept;

// Missing or unrecognised text is `standard`.
ProcessNoteDetailLevel storedProcessNoteDetailLevel(const std::optional<std::string>& raw) noexcept;
// `us` only for exactly "us"; `uk` otherwise, also when nothing is stored.
DateTimeDisplayFormat currentDateTimeDisplayFormat(const platform::defaults::UserDefaults& defaults);
DateTimeDisplayFormat currentDateTimeDisplayFormat();

// The identifiers whose date is at or before the cutoff, exempt ones left out.
std::unordered_set<platform::foundation::UUID> identifiersDueForRetention(
    const std::unordered_map<platform::foundation::UUID, platform::foundation::Date>& dates,
    const std::unordered_set<platform::foundation::UUID>& exempt, platform::foundation::Date cutoff);

}  // namespace velnor

// Raw-value mappings for the coders.
template <>
struct platform::foundation::RawEnum<velnor::ProcessNoteDetailLevel> {
    using Raw = std::string;
    static Raw toRaw(velnor::ProcessNoteDetailLevel v) { return std::string(velnor::rawValue(v)); }
    static std::optional<velnor::ProcessNoteDetailLevel> fromRaw(const Raw& raw) {
        return velnor::processNoteDetailLevel(raw);
    }
};
