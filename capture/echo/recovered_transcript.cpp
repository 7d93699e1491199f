#include "capture/echo/recovered_transcript.h"

#include "model/documents/text.h"
#include "platform/coding/json.h"
#include "platform/crypto/sha256.h"
#include "speech/session_transcription/transcript_utterances.h"

namespace velnor {

namespace {

namespace json = platform::coding::json;

// A track as the platform's coder writes it: absent words omitted.
json::Value encodeTrack(const PersistedTrackTranscription& track) {
    json::Value object = json::Value::object();
    object["segments"] = json::toJSON(track.segments);
    object["tokens"] = json::toJSON(track.tokens);
    if (track.timedWords) object["timedWords"] = json::toJSON(*track.timedWords);
    return object;
}

const char* const kFixedWarning =
    "[Velnor transcript warning: Speaker labels could not be safely restored. The recovered transcript is shown "
    "without speaker attribution.]";

}  // namespace

std::string PersistedSessionTranscription::asrContentDigest() const {
    json::Value content = json::Value::object();
    content["microphone"] = encodeTrack(microphone);
    content["system"] = encodeTrack(system);
    content["transcriptWarnings"] = json::toJSON(transcriptWarnings);
    std::string bytes = json::write(content, json::Profile::sortedKeys());
    return "asr-content-v1:" + platform::crypto::sha256Hex(std::string_view(bytes));
}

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
    projection.transcriptVersionID = "recovered-unlabelled-asr-v1:" + transcription.asrContentDigest();
    projection.noteErrorMessage =
        "The transcript was recovered without speaker labels. Review it, then retry Note generation when you\u2019re "
        "ready.";
    return projection;
}

}  // namespace velnor
