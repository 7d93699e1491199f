#include "generation/client/sources.h"

#include <algorithm>

#include "generation/client/transport.h"
#include "generation/errors.h"
#include "model/documents/text.h"

namespace velnor {

namespace {
// Blanks: space separators and the tab (line breaks excluded).
std::string_view trimBlanks(std::string_view line) {
    auto isBlankAt = [&](size_t i, bool fromEnd, size_t& width) {
        // ASCII space and tab, and the UTF-8 forms of U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000.
        static const char* kBlanks[] = {" ", "\t", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF",
                                        "\xE2\x81\x9F", "\xE3\x80\x80"};
        for (const char* b : kBlanks) {
            const std::string_view blank(b);
            if (!fromEnd && line.substr(i).starts_with(blank)) return width = blank.size(), true;
            if (fromEnd && line.substr(0, i).ends_with(blank)) return width = blank.size(), true;
        }
        return false;
    };
    size_t width = 0;
    size_t start = 0;
    while (start < line.size() && isBlankAt(start, false, width)) start += width;
    size_t end = line.size();
    while (end > start && isBlankAt(end, true, width)) end -= width;
    return line.substr(start, end - start);
}
}  // namespace

bool containsDictationAddendum(const std::optional<std::string>& text) {
    if (!text) return false;
    if (text->find("Dictated by therapist") != std::string::npos) return true;
    for (const auto line : text::splitLines(*text))
        if (trimBlanks(line) == "Dictated by participant") return true;
    return false;
}

NoteParticipantScope participantScope(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID) {
    if (!templateID) return NoteParticipantScope::singleClient;
    if (const auto found = templates.templateWithID(templateID)) {
        if (found->generationContext != NoteGenerationContext::therapy) return NoteParticipantScope::notApplicable;
        return found->id == "couples-therapy-note" ? NoteParticipantScope::couple : NoteParticipantScope::singleClient;
    }
    const std::string id(text::trimmed(*templateID));
    if (id == "couples-therapy-note") return NoteParticipantScope::couple;
    if (id == "supervision-summary-note" || id == "clinical_supervision_summary_v1" ||
        id == "professional-meeting-summary-note")
        return NoteParticipantScope::notApplicable;
    return NoteParticipantScope::singleClient;
}

QCoro::Task<void> waitBeforeSpeakerRoleRetry(std::optional<platform::net::HTTPURLResponse> response,
                                             GenerationRequestBudget budget,
                                             platform::async::CancellationToken token) {
    const double remaining = budget.timeLeft();
    if (remaining <= 0)
        throw OpenAINoteServiceError::apiFailure("Speaker role classification could not complete before its deadline.");
    const std::optional<std::string> header = response ? response->value("Retry-After") : std::nullopt;
    const double delay = retryAfterDelay(header, platform::foundation::SystemClock::shared()->now());
    co_await budget.clock.sleep(std::min(remaining, delay), token);
    token.throwIfCancelled();
}

}  // namespace velnor
