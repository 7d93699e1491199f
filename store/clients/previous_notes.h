#pragma once

// Previous session notes: notes of sessions held before the client was kept
// in the library, each dated with that session's day ("yyyy-mm-dd").

#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "platform/foundation/date.h"
#include "store/services/client_context.h"

namespace velnor {

class PreviousSessionNoteError : public Error {
public:
    enum class Kind { invalidNote, unavailableClient, insufficientContextSpace, changedSources };
    explicit PreviousSessionNoteError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace previous_notes {

// Longest note text, in UTF-16 units after trimming.
inline constexpr int kMaximumTextLength = 50'000;

// The local calendar day of the date, "%04d-%02d-%02d".
std::string sessionDateString(platform::foundation::Date date);
// A real Gregorian day written "yyyy-mm-dd" (year above 0) and a text that
// is not blank and has at most 50,000 UTF-16 units once trimmed.
bool isValid(const PreviousSessionNote& note);
// The valid notes on or before the day of `before` when given, newest day
// first; notes of one day by the upper-case text of their id.
std::vector<PreviousSessionNote> eligibleNotes(std::vector<PreviousSessionNote> notes,
                                               const std::optional<platform::foundation::Date>& before);

}  // namespace previous_notes
}  // namespace velnor
