#pragma once

// Why local speech inference may not run now. Kept apart so that callers
// that only carry a reason need not include the admission.

#include <optional>
#include <string_view>

namespace velnor {

enum class LocalSpeechResourceAdmissionReason { thermal, memory, thermalAndMemory, unavailable, recovering };

std::string_view rawValue(LocalSpeechResourceAdmissionReason reason);
std::optional<LocalSpeechResourceAdmissionReason> localSpeechResourceAdmissionReasonFromRaw(std::string_view raw);

}  // namespace velnor
