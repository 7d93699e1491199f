#include "capture/echo/recovered_transcript.h"

#include "model/documents/text.h"
#include "speech/session_transcription/transcript_utterances.h"

namespace velnor {

namespace {

const char* const kFixedWarning =
    "[Velnor transcript warning: Speaker labels could not be safely restored. The recovered transcript is shown "
    "without speaker attribution.]";

}  // namespace

RecoveredInPersonTranscriptProjection RecoveredInPersonTranscriptProjection::make(
    const PersistedSessionTranscription& transcription) {
    // Utterances of the microphone's segments; blank segments dropped.
    std::string recovered(text::trimmed(
        TranscriptUtterances::joinedText(TranscriptUtterances::utterances(transcription.microphone.segments))));
    if (recovered.empty()) {
        std::vector<TranscriptWord> words = TranscriptWordBuilder::words(transcription.microphone.tokens);
        std::vector<std::string_view> texts;
        for (const auto& word : words) texts.push_back(word.text);
        recovered = std::string(text::trimmed(text::join(texts, " ")));
    }
    if (recovered.empty()) throw RecoveredTranscriptProjectionError();

    std::vector<std::string_view> warnings;
    const std::string joinedWarnings = [&] {
        std::vector<std::string_view> parts(transcription.transcriptWarnings.begin(),
                                            transcription.transcriptWarnings.end());
        return text::join(parts, "\n");
    }();
    for (std::string_view candidate : {std::string_view(kFixedWarning), std::string_view(joinedWarnings)})
        if (!text::trimmed(candidate).empty()) warnings.push_back(candidate);

    std::vector<std::string> body;
    for (std::string_view line : text::splitLines(recovered))
        body.push_back(text::trimmed(line).empty() ? std::string() : "Unattributed\t" + std::string(line));
    std::vector<std::string_view> bodyViews(body.begin(), body.end());

    RecoveredInPersonTranscriptProjection projection;
    projection.transcriptText = text::join(warnings, "\n") + "\n\n" + text::join(bodyViews, "\n");
    projection.transcriptVersionID = "recovered-unlabelled-asr-v1:" + transcription.transcriptionContentDigest();
    projection.noteErrorMessage =
        "The transcript was recovered without speaker labels. Review it, then retry Note generation when you\u2019re "
        "ready.";
    return projection;
}

}  // namespace velnor
