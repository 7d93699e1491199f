#pragma once

// The assistant conversation kept on a session (a JSON array in the session
// record's askVelnorConversation).

#include <string>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

enum class AskVelnorConversationRole { user, assistant, error };

VELNOR_RAW_CASES(AskVelnorConversationRole, {AskVelnorConversationRole::user, "user"},
                 {AskVelnorConversationRole::assistant, "assistant"}, {AskVelnorConversationRole::error, "error"})

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::AskVelnorConversationRole)
}

namespace velnor {

struct AskVelnorConversationMessage {
    platform::foundation::UUID id;
    AskVelnorConversationRole role = AskVelnorConversationRole::user;
    std::string text;
    platform::foundation::Date createdAt;

    // Oldest first; messages with equal times keep their stored order.
    static std::vector<AskVelnorConversationMessage> sortedByCreatedAt(std::vector<AskVelnorConversationMessage> messages);

    bool operator==(const AskVelnorConversationMessage&) const = default;
    static constexpr auto fields() {
        using R = AskVelnorConversationMessage;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("role", &R::role), field("text", &R::text),
                               field("createdAt", &R::createdAt));
    }
};

// "You: ..." / "Velnor: ..." lines in time order, for the library search.
std::string askVelnorConversationText(const std::vector<AskVelnorConversationMessage>& messages);

}  // namespace velnor
