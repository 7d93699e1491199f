#pragma once

// Earlier process notes sent as context with a generation, and the record of
// which of them went in.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

struct PriorProcessNoteSection {
    std::string heading;
    std::string content;
    bool operator==(const PriorProcessNoteSection&) const = default;
    static constexpr auto fields() {
        using R = PriorProcessNoteSection;
        using platform::foundation::field;
        return std::make_tuple(field("heading", &R::heading), field("content", &R::content));
    }
};

struct PriorProcessNoteContextItem {
    UUID sessionID;
    Date sessionDate;
    std::string sessionTitle;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> processNoteTemplateName;
    std::string processNoteVersion;
    std::vector<PriorProcessNoteSection> sections;
    bool operator==(const PriorProcessNoteContextItem&) const = default;
    static constexpr auto fields() {
        using R = PriorProcessNoteContextItem;
        using platform::foundation::field;
        return std::make_tuple(field("sessionID", &R::sessionID), field("sessionDate", &R::sessionDate),
                               field("sessionTitle", &R::sessionTitle), field("sessionSubtitle", &R::sessionSubtitle),
                               field("processNoteTemplateName", &R::processNoteTemplateName),
                               field("processNoteVersion", &R::processNoteVersion), field("sections", &R::sections));
    }
};

struct PriorProcessNoteDateRange {
    Date oldest;
    Date newest;
    bool operator==(const PriorProcessNoteDateRange&) const = default;
    static constexpr auto fields() {
        using R = PriorProcessNoteDateRange;
        using platform::foundation::field;
        return std::make_tuple(field("oldest", &R::oldest), field("newest", &R::newest));
    }
};

struct PriorProcessNoteContextGenerationMetadata {
    bool priorProcessNoteContextEnabled = false;
    int64_t priorProcessNoteCount = 0;
    std::vector<UUID> priorProcessNoteSessionIds;
    std::vector<std::string> priorProcessNoteVersions;
    std::optional<PriorProcessNoteDateRange> priorProcessNoteDateRange;

    // Ids and versions keep item order; the range spans the sorted session dates.
    static PriorProcessNoteContextGenerationMetadata make(bool enabled,
                                                          const std::vector<PriorProcessNoteContextItem>& items);

    bool operator==(const PriorProcessNoteContextGenerationMetadata&) const = default;
    static constexpr auto fields() {
        using R = PriorProcessNoteContextGenerationMetadata;
        using platform::foundation::field;
        return std::make_tuple(field("priorProcessNoteContextEnabled", &R::priorProcessNoteContextEnabled),
                               field("priorProcessNoteCount", &R::priorProcessNoteCount),
                               field("priorProcessNoteSessionIds", &R::priorProcessNoteSessionIds),
                               field("priorProcessNoteVersions", &R::priorProcessNoteVersions),
                               field("priorProcessNoteDateRange", &R::priorProcessNoteDateRange));
    }
};

// The session note a running formulation was derived from; never encoded.
struct ClientPriorContextSourceNoteIdentity {
    std::string processNoteText;
    std::optional<UUID> generatedNoteID;
    std::optional<Date> generatedNoteUpdatedAt;
    bool operator==(const ClientPriorContextSourceNoteIdentity&) const = default;
};

}  // namespace velnor
