#include "speech/durable/range_merger.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "model/documents/text.h"

namespace velnor {

namespace {

using Merger = TranscriptionRangeResultMerger;

constexpr double kNoOverlapSeconds = 0.25;
constexpr double kSearchMarginSeconds = 5;
constexpr double kMatchToleranceSeconds = 1.25;
constexpr size_t kMinimumRun = 4;
constexpr double kSegmentGapSeconds = 0.85;
constexpr double kSentencePauseSeconds = 0.12;
constexpr double kCanonicalRate = 16000;

bool segmentPrecedes(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (std::fabs(a.startTimeSeconds - b.startTimeSeconds) >= 1e-6) return a.startTimeSeconds < b.startTimeSeconds;
    return a.endTimeSeconds.value_or(a.startTimeSeconds) < b.endTimeSeconds.value_or(b.startTimeSeconds);
}

bool tokensMatch(const TranscriptToken& a, const TranscriptToken& b) {
    return a.id == b.id && a.text == b.text && std::fabs(a.startTimeSeconds - b.startTimeSeconds) <= kMatchToleranceSeconds &&
           std::fabs(a.endTimeSeconds - b.endTimeSeconds) <= kMatchToleranceSeconds;
}

std::vector<TranscriptToken> withOrigins(const TranscriptionRangeJob& job) {
    std::vector<TranscriptToken> tokens = job.result->tokens;
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i].sourceOrigin = TranscriptTokenOrigin{job.id, int64_t(i)};
    return tokens;
}

// A token that begins a word: its text starts with the word-start mark or
// white space (a piece without either continues the word before it).
bool startsWord(const std::string& text) {
    if (text.empty()) return false;
    return text.rfind("\u2581", 0) == 0 || text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r';
}

// Where the two recognitions share no agreeing run, the earlier one supplies
// the overlap before its midpoint and the later one the rest, both cut on
// word starts, so the overlap's words are kept once. The cut stays inside the
// time both lists cover: at the earlier list's end when that comes before the
// midpoint, and halfway through the shared time when the later list starts
// after it (a cut before its first token would keep both copies of a word).
std::vector<TranscriptToken> midpointCut(const std::vector<TranscriptToken>& merged,
                                         const std::vector<TranscriptToken>& next, double overlapStart,
                                         double overlapEnd) {
    const double d = next.front().startTimeSeconds, e = merged.back().endTimeSeconds;
    double mid = (overlapStart + overlapEnd) / 2;
    if (mid > e) mid = e;
    if (mid < d) mid = (d + e) / 2;
    const auto firstAtOrAfter = [mid](const std::vector<TranscriptToken>& tokens) {
        size_t i = 0;
        while (i < tokens.size() && tokens[i].startTimeSeconds < mid) ++i;
        return i;
    };
    const auto nextWordStart = [](const std::vector<TranscriptToken>& tokens, size_t i) {
        while (i < tokens.size() && !startsWord(tokens[i].text)) ++i;
        return i;
    };
    size_t k = firstAtOrAfter(merged);
    if (k > 0 && k < merged.size()) k = nextWordStart(merged, k);
    size_t K = firstAtOrAfter(next);
    if (K < next.size()) {
        const size_t moved = nextWordStart(next, K);
        if (moved < next.size()) K = moved;
    }
    std::vector<TranscriptToken> out(merged.begin(), merged.begin() + ptrdiff_t(k));
    out.insert(out.end(), next.begin() + ptrdiff_t(K), next.end());
    return out;
}

bool endsSentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

}  // namespace

Merger::Merged Merger::merge(const TranscriptionTrackCheckpoint& track, const TranscriptionPipelineProfile& profile) {
    profile.validate();
    track.descriptor.validate();
    bool proposalsInPlay = false;
    for (const auto& job : track.jobs)
        proposalsInPlay = proposalsInPlay || (job.result && job.result->vocabularyProposals &&
                                              !job.result->vocabularyProposals->empty());

    std::vector<MergeChunk> chunks;
    for (const auto& job : track.jobs) {
        if (job.status != TranscriptionRangeJobStatus::succeeded) continue;
        job.validate();
        if (!job.result)
            throw DurableTranscriptionError::invalidCheckpoint("A succeeded transcription range has no persisted result.");
        const double rate = double(job.metadata.sourceSampleRateHz);
        const double offset = double(job.metadata.range.startFrame) / rate;
        MergeChunk chunk;
        chunk.id = job.id;
        chunk.range = job.metadata.range;
        chunk.rangeStartTimeSeconds = offset;
        chunk.rangeEndTimeSeconds = double(job.metadata.range.endFrame) / rate;
        for (auto segment : job.result->segments) {
            segment.startTimeSeconds += offset;
            if (segment.endTimeSeconds) *segment.endTimeSeconds += offset;
            chunk.segments.push_back(std::move(segment));
        }
        chunk.tokens = proposalsInPlay ? withOrigins(job) : job.result->tokens;
        for (auto& token : chunk.tokens) {
            token.startTimeSeconds += offset;
            token.endTimeSeconds += offset;
        }
        chunks.push_back(std::move(chunk));
    }
    std::stable_sort(chunks.begin(), chunks.end(), [](const MergeChunk& a, const MergeChunk& b) {
        if (a.range.startFrame != b.range.startFrame) return a.range.startFrame < b.range.startFrame;
        if (a.range.endFrame != b.range.endFrame) return a.range.endFrame < b.range.endFrame;
        return a.id < b.id;
    });

    Merged out;
    out.tokens = mergeTokens(chunks, double(profile.overlapFrameCount) / double(profile.canonicalSampleRateHz));
    if (profile.silenceCompactionPolicy) validateTokenTiming(out.tokens, track.jobs);
    if (out.tokens.empty()) {
        for (const auto& chunk : chunks) out.segments.insert(out.segments.end(), chunk.segments.begin(), chunk.segments.end());
    } else {
        out.segments = segments(out.tokens, track.descriptor.speaker, track.descriptor.sourceTrack);
        for (const auto& chunk : chunks)
            if (chunk.tokens.empty()) out.segments.insert(out.segments.end(), chunk.segments.begin(), chunk.segments.end());
    }
    std::stable_sort(out.segments.begin(), out.segments.end(), segmentPrecedes);
    if (proposalsInPlay) out.timedWords = applyVocabularyProposals(out.tokens, track.jobs);
    return out;
}

std::vector<TranscriptToken> Merger::mergeTokens(const std::vector<MergeChunk>& chunks, double overlapSeconds) {
    std::vector<TranscriptToken> merged;
    const MergeChunk* previous = nullptr;
    for (const auto& chunk : chunks) {
        std::vector<TranscriptToken> tokens = chunk.tokens;
        sortInTranscriptTimeOrder(tokens);
        if (!tokens.empty()) {
            if (merged.empty()) {
                merged = std::move(tokens);
            } else {
                const double windowEnd = previous ? std::min(chunk.rangeEndTimeSeconds, previous->rangeEndTimeSeconds)
                                                  : chunk.rangeEndTimeSeconds;
                merged = stitch(merged, tokens, overlapSeconds, chunk.rangeStartTimeSeconds, windowEnd);
            }
        }
        previous = &chunk;
    }
    return merged;
}

std::vector<TranscriptToken> Merger::stitch(const std::vector<TranscriptToken>& merged,
                                            const std::vector<TranscriptToken>& next, double overlapSeconds,
                                            double overlapStart, double overlapEnd) {
    const auto append = [&] {
        std::vector<TranscriptToken> out = merged;
        out.insert(out.end(), next.begin(), next.end());
        return out;
    };
    if (merged.empty() || next.empty() || !(overlapStart < overlapEnd)) return append();
    const double d = next.front().startTimeSeconds;
    const double e = merged.back().endTimeSeconds;
    if (e <= d) return append();
    if (e - d <= kNoOverlapSeconds) return midpointCut(merged, next, overlapStart, overlapEnd);

    const double from = std::max(d - overlapSeconds - kSearchMarginSeconds, 0.0);
    size_t mBegin = merged.size();
    for (size_t i = 0; i < merged.size(); ++i)
        if (merged[i].endTimeSeconds >= from) {
            mBegin = i;
            break;
        }
    if (mBegin == merged.size()) return midpointCut(merged, next, overlapStart, overlapEnd);
    size_t nEnd = 0;  // one past the last qualifying token of next
    for (size_t j = 0; j < next.size(); ++j)
        if (next[j].startTimeSeconds <= overlapSeconds + e + kSearchMarginSeconds) nEnd = j + 1;
    if (nEnd == 0) return midpointCut(merged, next, overlapStart, overlapEnd);

    // Longest common contiguous run; ties go to the run ending first in the
    // merged list, then first in the next list.
    const size_t m = merged.size() - mBegin;
    std::vector<size_t> previousRow(nEnd + 1, 0), row(nEnd + 1, 0);
    size_t bestLength = 0, bestMergedEnd = 0, bestNextEnd = 0;  // ends are inclusive indices
    for (size_t i = 1; i <= m; ++i) {
        for (size_t j = 1; j <= nEnd; ++j) {
            row[j] = tokensMatch(merged[mBegin + i - 1], next[j - 1]) ? previousRow[j - 1] + 1 : 0;
            if (row[j] > bestLength) {
                bestLength = row[j];
                bestMergedEnd = mBegin + i - 1;
                bestNextEnd = j - 1;
            }
        }
        std::swap(row, previousRow);
        std::fill(row.begin(), row.end(), 0);
    }
    if (bestLength < kMinimumRun) return midpointCut(merged, next, overlapStart, overlapEnd);
    const size_t mFirst = bestMergedEnd + 1 - bestLength, nFirst = bestNextEnd + 1 - bestLength;
    const double K = std::min(merged[mFirst].startTimeSeconds, next[nFirst].startTimeSeconds);
    const double I = std::max(merged[bestMergedEnd].endTimeSeconds, next[bestNextEnd].endTimeSeconds);
    if (!(K <= overlapEnd + kMatchToleranceSeconds && I >= overlapStart - kMatchToleranceSeconds)) return append();
    std::vector<TranscriptToken> out(merged.begin(), merged.begin() + ptrdiff_t(bestMergedEnd + 1));
    out.insert(out.end(), next.begin() + ptrdiff_t(bestNextEnd + 1), next.end());
    return out;
}

std::vector<TranscriptSegment> Merger::segments(const std::vector<TranscriptToken>& tokens, TranscriptSpeaker speaker,
                                                AudioTrackKind sourceTrack) {
    const auto words = TranscriptWordBuilder::words(tokens);
    std::vector<TranscriptSegment> out;
    struct Current {
        std::string text;
        std::vector<double> confidences;
        double start = 0;
        double end = 0;
        bool empty() const { return confidences.empty() && text.empty(); }
    } current;
    bool open = false;
    const auto close = [&] {
        if (open) {
            const std::string trimmedText(text::trimmed(current.text));
            double mean = 0;
            for (double c : current.confidences) mean += c;
            if (!current.confidences.empty()) mean /= double(current.confidences.size());
            const bool dropped = current.end - current.start >= 1.5 && current.confidences.size() >= 8 && mean < 0.55;
            if (!trimmedText.empty() && !dropped)
                out.push_back({speaker, current.start, current.end, trimmedText, sourceTrack});
        }
        current = Current{};
        open = false;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (open && word.startTimeSeconds > current.end + kSegmentGapSeconds) close();
        if (!open) {
            open = true;
            current.start = word.startTimeSeconds;
        }
        current.text = current.text.empty() ? word.text : current.text + " " + word.text;
        current.confidences.push_back(word.confidence);
        current.end = word.endTimeSeconds;
        const bool last = i + 1 == words.size();
        if (endsSentence(word.text) &&
            (last || words[i + 1].startTimeSeconds > word.endTimeSeconds + kSentencePauseSeconds))
            close();
    }
    close();
    return out;
}

void Merger::validateTokenTiming(const std::vector<TranscriptToken>& tokens,
                                 const std::vector<TranscriptionRangeJob>& jobs) {
    std::vector<std::pair<double, double>> kept;
    for (const auto& job : jobs) {
        if (job.status != TranscriptionRangeJobStatus::succeeded || !job.silenceCompactionMap) continue;
        const double s = double(job.metadata.range.startFrame) / double(job.metadata.sourceSampleRateHz);
        for (const auto& span : job.silenceCompactionMap->spans)
            kept.emplace_back(s + double(span.start) / kCanonicalRate, s + double(span.end) / kCanonicalRate);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, double>> joined;
    for (const auto& interval : kept) {
        if (!joined.empty() && interval.first <= joined.back().second + 1e-7)
            joined.back().second = std::max(joined.back().second, interval.second);
        else
            joined.push_back(interval);
    }
    if (joined.size() < 2) return;
    const auto words = TranscriptWordBuilder::words(tokens);
    for (size_t g = 0; g + 1 < joined.size(); ++g) {
        const double gapStart = joined[g].second, gapEnd = joined[g + 1].first;
        for (const auto& word : words)
            if (word.startTimeSeconds < gapStart && word.endTimeSeconds > gapEnd)
                throw SilenceCompactionError(SilenceCompactionError::Kind::unresolvedTokenTiming);
    }
}

std::vector<TranscriptWord> Merger::applyVocabularyProposals(const std::vector<TranscriptToken>& tokens,
                                                             const std::vector<TranscriptionRangeJob>& jobs) {
    auto located = TranscriptWordBuilder::locatedWords(tokens);
    std::vector<TranscriptWord> words;
    words.reserve(located.size());
    std::map<TranscriptTokenOrigin, size_t> byFirstOrigin;
    for (size_t i = 0; i < located.size(); ++i) {
        words.push_back(located[i].word);
        if (!located[i].origins.empty()) byFirstOrigin[located[i].origins.front()] = i;
    }
    std::vector<const TranscriptionRangeJob*> ordered;
    for (const auto& job : jobs)
        if (job.result && job.result->vocabularyProposals) ordered.push_back(&job);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->id < b->id; });

    std::set<size_t> claimed;
    for (const auto* job : ordered) {
        const auto source = TranscriptWordBuilder::locatedWords(withOrigins(*job));
        for (const auto& proposal : *job->result->vocabularyProposals) {
            const int64_t start = proposal.sourceWordStart, end = proposal.sourceWordEnd;
            if (!(0 <= start && start < end && end <= int64_t(source.size()))) continue;
            const auto& first = source[size_t(start)];
            if (first.origins.empty()) continue;
            const auto it = byFirstOrigin.find(first.origins.front());
            if (it == byFirstOrigin.end()) continue;
            const size_t p = it->second;
            const auto count = size_t(end - start);
            if (p + count > words.size()) continue;
            bool fits = true;
            for (size_t t = 0; t < count && fits; ++t) {
                const auto& s = source[size_t(start) + t];
                const auto& w = located[p + t];
                fits = s.word.text == w.word.text && s.origins == w.origins && !claimed.count(p + t);
            }
            if (!fits) continue;
            const std::vector<TranscriptWord> run(words.begin() + ptrdiff_t(p), words.begin() + ptrdiff_t(p + count));
            TranscriptWordReplacement replacement{int64_t(count), transcriptSourceTextDigest(run), proposal.replacement};
            if (!collapsedWord(replacement, run)) continue;
            words[p].vocabularyReplacement = std::move(replacement);
            for (size_t t = 0; t < count; ++t) claimed.insert(p + t);
        }
    }
    return words;
}

}  // namespace velnor
