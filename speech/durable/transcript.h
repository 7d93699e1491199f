#pragma once

// The transcript model every stage after recognition reads: segments,
// tokens and words as separate lists (a segment does not hold its words),
// and the one builder that turns recognition tokens into timed words, so
// every consumer sees the same words for the same tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/session_enums.h"
#include "platform/foundation/fields.h"
#include "speech/records/vocabulary_records.h"  // VocabularyCorrectionProposal

namespace velnor {

struct TranscriptSegment {
    TranscriptSpeaker speaker = TranscriptSpeaker::unattributed;
    double startTimeSeconds = 0;
    std::optional<double> endTimeSeconds;
    std::string text;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;

    bool operator==(const TranscriptSegment&) const = default;
    static constexpr auto fields() {
        using R = TranscriptSegment;
        using platform::foundation::field;
        return std::make_tuple(field("speaker", &R::speaker), field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("text", &R::text),
                               field("sourceTrack", &R::sourceTrack));
    }
};

// Which persisted range result a token came from.
struct TranscriptTokenOrigin {
    std::string jobID;
    int64_t ordinal = 0;  // index in that result's tokens, from 0

    auto operator<=>(const TranscriptTokenOrigin&) const = default;
    static constexpr auto fields() {
        using R = TranscriptTokenOrigin;
        using platform::foundation::field;
        return std::make_tuple(field("jobID", &R::jobID), field("ordinal", &R::ordinal));
    }
};

struct TranscriptToken {
    int64_t id = 0;
    std::string text;  // a leading U+2581 or white space starts a new word
    double startTimeSeconds = 0;
    double durationSeconds = 0;
    double endTimeSeconds = 0;
    double confidence = 0;
    std::optional<TranscriptTokenOrigin> sourceOrigin;

    bool operator==(const TranscriptToken&) const = default;
    static constexpr auto fields() {
        using R = TranscriptToken;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("text", &R::text),
                               field("startTimeSeconds", &R::startTimeSeconds),
                               field("durationSeconds", &R::durationSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("confidence", &R::confidence),
                               field("sourceOrigin", &R::sourceOrigin));
    }
};

// A vocabulary correction annotating the first word of a run; the replaced
// words stay in the list unchanged.
struct TranscriptWordReplacement {
    int64_t sourceWordCount = 0;  // 1 to 4
    std::string sourceTextDigest;
    std::string replacement;  // 1 to 512 UTF-8 bytes

    bool operator==(const TranscriptWordReplacement&) const = default;
    static constexpr auto fields() {
        using R = TranscriptWordReplacement;
        using platform::foundation::field;
        return std::make_tuple(field("sourceWordCount", &R::sourceWordCount),
                               field("sourceTextDigest", &R::sourceTextDigest), field("replacement", &R::replacement));
    }
};

struct TranscriptWord;

// The digest of the words' texts as a compact JSON array (slashes escaped,
// non-ASCII raw), SHA-256 in lower-case hex. Stored, so its bytes are fixed.
std::string transcriptSourceTextDigest(const std::vector<TranscriptWord>& words);

struct TranscriptWord {
    std::string text;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double confidence = 0;
    std::optional<TranscriptWordReplacement> vocabularyReplacement;

    bool operator==(const TranscriptWord&) const = default;
    static constexpr auto fields() {
        using R = TranscriptWord;
        using platform::foundation::field;
        return std::make_tuple(field("text", &R::text), field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("confidence", &R::confidence),
                               field("vocabularyReplacement", &R::vocabularyReplacement));
    }
};

// The run of words a replacement stands for, collapsed into one word; none
// when the run no longer matches the replacement (edited words, a digest that
// differs, over 4 words, an empty or over-long replacement, words that are
// not contiguous).
std::optional<TranscriptWord> collapsedWord(const TranscriptWordReplacement& replacement,
                                            const std::vector<TranscriptWord>& run);

enum class VocabularyRangeOutcome { corrected, noChange, disabled, skippedForHeadroom, failed, recoveredOriginal };
std::string rawValue(VocabularyRangeOutcome outcome);
std::optional<VocabularyRangeOutcome> vocabularyRangeOutcome(const std::string& raw);

// Transcript time order: earlier start first when the starts differ by 1e-6 s
// or more, else earlier end first; stable.
bool transcriptTokenPrecedes(const TranscriptToken& a, const TranscriptToken& b);
void sortInTranscriptTimeOrder(std::vector<TranscriptToken>& tokens);

struct TranscriptWordBuilder {
    struct LocatedWord {
        TranscriptWord word;
        std::vector<TranscriptTokenOrigin> origins;  // of the tokens that added text
    };
    // Tokens in any order; words in time order. Never fails.
    static std::vector<LocatedWord> locatedWords(const std::vector<TranscriptToken>& tokens);
    static std::vector<TranscriptWord> words(const std::vector<TranscriptToken>& tokens);
};

}  // namespace velnor

namespace platform::foundation {
template <>
struct RawEnum<velnor::VocabularyRangeOutcome> {
    using Raw = std::string;
    static Raw toRaw(velnor::VocabularyRangeOutcome v) { return velnor::rawValue(v); }
    static std::optional<velnor::VocabularyRangeOutcome> fromRaw(const Raw& r) {
        return velnor::vocabularyRangeOutcome(r);
    }
};
}  // namespace platform::foundation
