#include "speech/records/vocabulary_records.h"

#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "platform/coding/json.h"
#include "platform/crypto/sha256.h"
#include "speech/records/wire_coding.h"

namespace velnor {

namespace {

std::string buildPolicyDescription() {
    // Similarity is the single-precision 0.7 in its shortest form.
    const std::array<std::string_view, 16> lines{
        "velnor-specialist-vocabulary-v3",
        kSpecialistVocabularyModelRevision,
        kSpecialistVocabularyManifestSHA256,
        "cpuAndNeuralEngine",
        "cbw=0",
        "similarity=0.7",
        "margin=0.1",
        "rescue=false",
        "adaptive=true",
        "referenceTokens=3",
        "taper=5,2",
        "exactPhraseContext=true",
        "typedBuffers=true",
        "zeroPadding=true",
        "normalizationCache=v1",
        "termCentric=true",
    };
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

std::string ParakeetWorkerVocabularyRequest::policyDescription() { return buildPolicyDescription(); }

const std::string& ParakeetWorkerVocabularyRequest::currentPolicyDigest() {
    static const std::string digest = platform::crypto::sha256Hex(buildPolicyDescription());
    return digest;
}

std::string ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(const std::vector<VocabularySourceWord>& words) {
    namespace json = platform::coding::json;
    return platform::crypto::sha256Hex(json::encode(words, json::Profile::sortedKeys()));
}

ParakeetWorkerVocabularyIdentity ParakeetWorkerVocabularyRequest::identity() const {
    return {audio.protocolVersion,
            audio.requestID,
            audio.clientInstanceID,
            audio.connectionBindingID,
            audio.jobID,
            audio.attemptID,
            audio.controllerGenerationID,
            audio.expectedWorkerGenerationID,
            audio.profileID,
            audio.profileDigest,
            audio.modelID,
            audio.inputDigestSHA256,
            sourceWordsDigest,
            policyDigest};
}

bool ParakeetWorkerVocabularyRequest::meetsProcessingContract() const {
    if (policyDigest != currentPolicyDigest()) return false;
    if (audio.sampleCount > kVocabularyMaximumSampleCount) return false;
    const double duration = static_cast<double>(audio.sampleCount) / static_cast<double>(kParakeetWorkerSampleRateHz);
    if (!VocabularySourceWord::validateAll(words, duration)) return false;
    try {
        return sourceWordsDigest == ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(words);
    } catch (const std::exception&) {
        return false;
    }
}

bool VocabularySourceWord::validateAll(const std::vector<VocabularySourceWord>& words, double audioDurationSeconds) {
    if (words.size() > kVocabularyMaximumSourceWords) return false;
    if (!std::isfinite(audioDurationSeconds) || !(audioDurationSeconds > 0)) return false;
    double previousStart = -std::numeric_limits<double>::infinity();
    for (const auto& word : words) {
        if (!hasNonWhitespace(word.text)) return false;
        if (word.text.size() > kVocabularyMaximumTextBytes) return false;
        if (!std::isfinite(word.startTimeSeconds) || !std::isfinite(word.endTimeSeconds)) return false;
        if (word.startTimeSeconds < 0) return false;
        if (word.startTimeSeconds > word.endTimeSeconds) return false;
        if (word.endTimeSeconds > audioDurationSeconds + kVocabularyEndToleranceSeconds) return false;
        if (word.startTimeSeconds < previousStart) return false;
        previousStart = word.startTimeSeconds;
    }
    return true;
}

bool VocabularyCorrectionProposal::validateAll(const std::vector<VocabularyCorrectionProposal>& proposals,
                                               int64_t wordCount) {
    if (wordCount < 0 || proposals.size() > static_cast<uint64_t>(wordCount)) return false;
    std::set<int64_t> claimed;
    for (const auto& proposal : proposals) {
        if (proposal.sourceWordStart < 0) return false;
        if (proposal.sourceWordEnd <= proposal.sourceWordStart || proposal.sourceWordEnd > wordCount ||
            proposal.sourceWordEnd - proposal.sourceWordStart > kVocabularyMaximumSpanWords)
            return false;
        if (!hasNonWhitespace(proposal.replacement)) return false;
        if (proposal.replacement.size() > kVocabularyMaximumTextBytes) return false;
        for (int64_t index = proposal.sourceWordStart; index < proposal.sourceWordEnd; ++index)
            if (!claimed.insert(index).second) return false;
    }
    return true;
}

VELNOR_VOCABULARY_WIRE_RECORDS(VELNOR_WIRE_RECORD_INSTANTIATE)

}  // namespace velnor
