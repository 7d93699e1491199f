#include "model/documents/generated_notes_metadata.h"

#include <algorithm>
#include <cctype>

#include "model/documents/text.h"
#include "platform/crypto/sha256.h"

namespace velnor {

GeneratedNotesMetadata GeneratedNotesMetadata::newSession() {
    GeneratedNotesMetadata m;
    m.usesAutomaticDraftTemplate = true;
    return m;
}

namespace {

bool digestEquals(const Data& stored, std::string_view text) {
    const auto digest = platform::crypto::sha256(text);
    return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

// A line's key: trimmed, lower-cased, spaces removed.
bool isICD10Line(std::string_view line) {
    std::string key;
    for (char c : text::trimmed(line)) {
        if (c == ' ') continue;
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text::startsWith(key, "icd-10") || text::startsWith(key, "icd10");
}

}  // namespace

bool PendingProcessNoteMetadata::matches(std::string_view accountID, std::string_view serviceURL) const {
    if (!UUID::fromString(requestID)) return false;
    if (jobID.empty() || jobID.size() > 128) return false;
    return digestEquals(accountHash, accountID) && digestEquals(endpointHash, serviceURL);
}

std::string removingICD10CodingParagraphs(std::string_view input) {
    std::vector<std::string> kept;
    for (auto paragraph : text::splitOn(input, "\n\n")) {
        paragraph = text::trimmed(paragraph);
        if (paragraph.empty()) continue;
        const auto lines = text::splitLines(paragraph);
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](std::string_view l) { return !text::trimmed(l).empty(); });
        if (first != lines.end() && isICD10Line(*first)) continue;
        std::vector<std::string_view> remaining;
        for (auto line : lines)
            if (!isICD10Line(line)) remaining.push_back(line);
        const std::string joined = text::join(remaining, "\n");
        const auto result = text::trimmed(joined);
        if (!result.empty()) kept.emplace_back(result);
    }
    std::vector<std::string_view> views(kept.begin(), kept.end());
    const std::string joined = text::join(views, "\n\n");
    return std::string(text::trimmed(joined));
}

std::optional<ProcessNoteSourceOutcome> applicableProcessNoteAttemptOutcome(
    const std::optional<GeneratedNotesMetadata>& metadata, const std::optional<std::string>& transcriptVersionID,
    const std::string& effectiveTemplateID, const NoteTemplateLookup& templates) {
    if (!metadata || !metadata->lastProcessNoteAttempt) return std::nullopt;
    const auto& attempt = *metadata->lastProcessNoteAttempt;
    if (!transcriptVersionID || *transcriptVersionID != attempt.transcriptVersionID) return std::nullopt;
    if (attempt.templateID != effectiveTemplateID) return std::nullopt;
    if (attempt.promptVersion != currentPromptVersion(templates, effectiveTemplateID)) return std::nullopt;
    return attempt.outcome;
}

bool processNoteOutdatedByTranscript(const std::optional<GeneratedNotesMetadata>& metadata,
                                     const std::optional<std::string>& transcriptVersionID,
                                     const std::optional<std::string>& processNoteText) {
    if (!transcriptVersionID) return false;
    if (!processNoteText || processNoteText->empty()) return false;
    if (!metadata || !metadata->process) return true;
    return metadata->process->sourceTranscriptVersionID != *transcriptVersionID;
}

bool processNoteOutdatedByContext(const std::optional<GeneratedNotesMetadata>& metadata,
                                  const std::optional<std::string>& contextVersionID,
                                  const std::optional<std::string>& processNoteText,
                                  const std::optional<std::string>& processNoteTemplateID,
                                  const std::string& effectiveTemplateID, const NoteTemplateLookup& templates) {
    if (const auto effective = templates.templateWithID(effectiveTemplateID);
        effective && effective->generationContext != NoteGenerationContext::therapy)
        return false;
    const GeneratedNoteRecordMetadata* process = metadata && metadata->process ? &*metadata->process : nullptr;
    if (isNonTherapyProcessNote(templates, process ? std::optional(process->templateID) : std::nullopt,
                                process ? std::optional(process->promptVersion) : std::nullopt, processNoteTemplateID))
        return false;
    if (!contextVersionID) return false;
    if (!processNoteText || processNoteText->empty()) return false;
    if (!process || !process->sourceContextVersionID) return true;
    return *process->sourceContextVersionID != *contextVersionID;
}

std::optional<std::string> normalizedGeneratedSubtitle(const std::optional<std::string>& subtitle) {
    if (!subtitle) return std::nullopt;
    auto pieces = text::words(*subtitle);
    if (pieces.size() > 7) pieces.resize(7);
    std::string joined = text::join(pieces, " ");
    if (joined.empty()) return std::nullopt;
    return joined;
}

SubtitleAdoption generatedSubtitleAdoption(const std::optional<std::string>& currentSubtitle,
                                           const std::optional<std::string>& previousGeneratedSubtitle,
                                           const std::optional<std::string>& newGeneratedSubtitle) {
    auto presentTrimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        const auto t = text::trimmed(*s);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    const auto normalized = normalizedGeneratedSubtitle(newGeneratedSubtitle);
    const auto current = presentTrimmed(currentSubtitle);
    const auto previous = presentTrimmed(previousGeneratedSubtitle);
    if (!current || (previous && *previous == *current)) return {true, normalized};
    return {false, std::nullopt};
}

}  // namespace velnor
