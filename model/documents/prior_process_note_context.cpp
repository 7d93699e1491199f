#include "model/documents/prior_process_note_context.h"

#include <algorithm>

namespace velnor {

PriorProcessNoteContextGenerationMetadata PriorProcessNoteContextGenerationMetadata::make(
    bool enabled, const std::vector<PriorProcessNoteContextItem>& items) {
    PriorProcessNoteContextGenerationMetadata m;
    m.priorProcessNoteContextEnabled = enabled;
    m.priorProcessNoteCount = static_cast<int64_t>(items.size());
    std::vector<Date> dates;
    for (const auto& item : items) {
        m.priorProcessNoteSessionIds.push_back(item.sessionID);
        m.priorProcessNoteVersions.push_back(item.processNoteVersion);
        dates.push_back(item.sessionDate);
    }
    if (!dates.empty()) {
        const auto [oldest, newest] = std::minmax_element(dates.begin(), dates.end());
        m.priorProcessNoteDateRange = PriorProcessNoteDateRange{*oldest, *newest};
    }
    return m;
}

}  // namespace velnor
