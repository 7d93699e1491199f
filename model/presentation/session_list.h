#pragma once

// The values the session list, the sidebar groups and the client sheets
// receive. Plain values: screens read them and never write back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/documents/ask_conversation.h"
#include "model/documents/generated_session_document.h"
#include "model/presentation/date_format.h"
#include "model/presentation/running_formulation.h"
#include "model/session_enums.h"

namespace velnor {

struct SessionListItem {
    UUID id;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<UUID> clientID;
    std::optional<std::string> clientName;
    std::optional<std::string> clientAvatarColorName;
    bool isArchived = false;
    SessionState state = SessionState::draft;
    std::optional<Date> startedAt;
    std::optional<Date> endedAt;
    std::optional<int64_t> durationSeconds;
    std::optional<Date> recordingActiveStartedAt;
    std::optional<Date> recordingPausedAt;
    std::optional<double> recordingAccumulatedDurationSeconds;
    std::optional<std::string> transcriptionErrorMessage;
    std::optional<std::string> noteErrorMessage;
    Date createdAt;
    Date updatedAt;
    std::optional<std::string> contextText;
    std::optional<std::string> transcriptText;
    std::optional<std::string> processNoteText;
    std::vector<GeneratedSessionDocument> generatedDocuments;
    std::vector<AskVelnorConversationMessage> askVelnorConversation;

    // The title, or the long date of the start (creation when never started).
    std::string displayTitle(DateTimeDisplayFormat format, const DisplayTimeZone& zone = DisplayTimeZone::current()) const;

    bool operator==(const SessionListItem&) const = default;
};

struct ClientPresentation {
    UUID id;
    std::string name;
    std::string avatarColorName;
    std::optional<std::string> priorContext;
    bool isArchived = false;
    Date createdAt;
    Date updatedAt;
    std::optional<RunningFormulationPresentation> runningFormulation;
    bool operator==(const ClientPresentation&) const = default;
};

struct SessionGroup {
    std::string title;
    std::optional<UUID> clientID;
    std::optional<std::string> avatarColorName;
    std::vector<SessionListItem> sessions;

    // The client's upper-case UUID, else "session-group:" and the title.
    std::string id() const;

    bool operator==(const SessionGroup&) const = default;
};

enum class SessionClientSortOrder { alphabetical, lastUpdated };
VELNOR_RAW_CASES(SessionClientSortOrder, {SessionClientSortOrder::alphabetical, "alphabetical"},
                 {SessionClientSortOrder::lastUpdated, "lastUpdated"})

// The system colours avatars are drawn in.
enum class SystemColor { red, orange, yellow, green, mint, teal, cyan, blue, indigo, purple, pink, brown, gray };

// The twelve palette names, in palette order.
const std::vector<std::string>& avatarColorNames();
// One of the avatar colour names, drawn uniformly at random.
std::string randomAvatarColorName();

// The palette colour of an exact (lower-case) name; anything else is grey.
SystemColor avatarColor(const std::optional<std::string>& colorName);

}  // namespace velnor
