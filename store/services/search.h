#pragma once

// The sidebar's session search: the library's search index and the pure
// search over it. Until the index builder and the search arrive, the base
// classes stand in: an empty index and no results.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "model/presentation/session_list.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

// Where a search hit was found; a generated document carries its title.
struct VelnorSearchSource {
    enum class Kind { clientName, sessionTitle, context, transcript, processNote, generatedDocument, askVelnor };
    Kind kind = Kind::sessionTitle;
    std::optional<std::string> documentTitle;  // generatedDocument only
    bool operator==(const VelnorSearchSource&) const = default;
};

// One library search hit.
struct VelnorSearchResult {
    std::string id;
    platform::foundation::UUID sessionID;
    std::string clientName;
    std::string sessionTitle;
    VelnorSearchSource source;
    std::string excerpt;
    double score = 0;
    platform::foundation::Date sessionDate;
    bool operator==(const VelnorSearchResult&) const = default;
};

// Builds the search index of the library from the stored records.
class SessionSearchIndexSource {
public:
    virtual ~SessionSearchIndexSource() = default;
    // Every stored session with its texts, newest first. Nothing when the
    // records could not be read; the source has reported that itself, and
    // the store keeps no index so that the next search tries again.
    virtual QCoro::Task<std::optional<std::vector<SessionListItem>>> loadSessionSearchIndex() {
        co_return std::vector<SessionListItem>{};
    }
};

// The search over the index: pure, so the store runs it on a pool thread.
class SessionSearching {
public:
    virtual ~SessionSearching() = default;
    // Best first, at most limit results; none for a blank query.
    virtual std::vector<VelnorSearchResult> searchSessionItems(const std::string& /*query*/,
                                                               const std::vector<SessionListItem>& /*items*/,
                                                               std::size_t /*limit*/) const {
        return {};
    }
};

}  // namespace velnor
