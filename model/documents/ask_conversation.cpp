#include "model/documents/ask_conversation.h"

#include <algorithm>

namespace velnor {

std::vector<AskVelnorConversationMessage> AskVelnorConversationMessage::sortedByCreatedAt(
    std::vector<AskVelnorConversationMessage> messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    return messages;
}

std::string askVelnorConversationText(const std::vector<AskVelnorConversationMessage>& messages) {
    std::string out;
    bool first = true;
    for (const auto& m : AskVelnorConversationMessage::sortedByCreatedAt(messages)) {
        if (!first) out += '\n';
        first = false;
        out += m.role == AskVelnorConversationRole::user ? "You" : "Velnor";
        out += ": ";
        out += m.text;
    }
    return out;
}

}  // namespace velnor
