#pragma once

// The last step of the session context text that note generation and the
// assistant send: the resolved additional context and the client's earlier
// session notes under one size budget. And the text form of a SHA-256
// digest used for document source identities.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "store/services/client_context.h"

namespace velnor {
class SessionStore;
}

namespace velnor::session_context {

// Budget, in UTF-16 units, for the additional context and the notes together.
inline constexpr int kTotalBudget = 49'900;
// Ceiling for the rendered notes alone.
inline constexpr int kNotesCeiling = 20'000;

// UTF-16 code units of a UTF-8 text.
int utf16Length(std::string_view text);

// The limit handed to the notes' renderer; zero or negative when the
// additional context alone fills the budget.
int previousNotesLimit(const std::optional<std::string>& additionalContext);

// Renders eligible notes within a UTF-16 limit; none when they do not fit.
using PreviousNotesRenderer =
    std::function<std::optional<std::string>(const std::vector<PreviousSessionNote>& notes, int limit)>;

// Joins the additional context (under its heading) and the rendered notes.
// With no eligible note the additional context is answered unchanged. Throws
// PreviousSessionNoteError(insufficientContextSpace) when the renderer gives
// nothing: the additional context is then not sent alone.
std::optional<std::string> compose(const std::optional<std::string>& additionalContext,
                                   const std::vector<PreviousSessionNote>& eligibleNotes,
                                   const PreviousNotesRenderer& render);

// The composition step of the session context text, once the additional
// context has been resolved: with earlier notes asked for and a client
// given, adds the client's notes eligible before the session's date. Throws
// the cancellation error when the session is gone or belongs to another
// client; read failures are rethrown unchanged.
std::optional<std::string> composeWithPreviousNotes(SessionStore& store, const platform::foundation::UUID& sessionID,
                                                    const std::optional<platform::foundation::UUID>& clientID,
                                                    bool includePreviousNotes,
                                                    const std::optional<std::string>& additionalContext,
                                                    const PreviousNotesRenderer& render);

// 64 lowercase hexadecimal characters, two per byte in order.
std::string lowercaseHexText(const platform::crypto::SHA256Digest& digest);

}  // namespace velnor::session_context
