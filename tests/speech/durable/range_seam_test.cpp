#include <gtest/gtest.h>

#include <functional>

#include "speech/durable/range_merger.h"
#include "tests/speech/durable/durable_fixtures.h"

// The seam between two neighbouring ranges: the words both recognised in
// their 7.5 s overlap must come out once, whether the two recognitions share
// an agreeing run or not, and whatever their timing differences.

namespace velnor {
namespace {

using namespace velnor::testing;
using Merger = TranscriptionRangeResultMerger;

struct Piece {
    std::string text;  // "_" at the front marks a word start
    double start;
    double end;
};

TranscriptToken tokenOf(const Piece& p, double shift) {
    std::string text = p.text;
    if (!text.empty() && text[0] == '_') text = "\u2581" + text.substr(1);
    const auto id = int64_t(std::hash<std::string>{}(text) % 100000);
    return {id, text, p.start + shift, p.end - p.start, p.end + shift, 0.9, std::nullopt};
}

std::vector<Piece> spaced(const std::string& prefix, double from, double to) {
    std::vector<Piece> out;
    for (int i = int(from * 2); i < int(to * 2); ++i) out.push_back({"_" + prefix + std::to_string(i), i * 0.5, i * 0.5 + 0.4});
    return out;
}

// A sealed mic track of `frames` whose two planned ranges ([0, 90 s) and
// [82.5 s, ...)) succeed with the given pieces, in track time; the second
// range's pieces are shifted by `shift` (its recognition's timing error).
TranscriptionTrackCheckpoint twoRanges(int64_t frames, const std::vector<Piece>& first,
                                       const std::vector<Piece>& second, double shift) {
    auto track = plannedRun(frames, true).tracks[0];
    EXPECT_EQ(track.jobs.size(), 2u);
    const double offsets[] = {0, 82.5};
    const std::vector<Piece>* lists[] = {&first, &second};
    for (size_t i = 0; i < 2; ++i) {
        TranscriptionRangeResult result;
        for (const auto& p : *lists[i]) result.tokens.push_back(tokenOf(p, (i == 1 ? shift : 0) - offsets[i]));
        track.jobs[i].beginAttempt(kAttempt, kT0);
        track.jobs[i].markSucceeded(result, kAttempt, kT0);
    }
    return track;
}

// The merged tokens' words in merged order (pieces joined at word starts).
std::vector<std::string> mergedWords(const TranscriptionTrackCheckpoint& track) {
    std::vector<std::string> out;
    const std::string mark = "\u2581";
    for (const auto& t : Merger::merge(track, TranscriptionPipelineProfile::system()).tokens) {
        if (t.text.rfind(mark, 0) == 0) out.push_back(t.text.substr(mark.size()));
        else if (!out.empty()) out.back() += t.text;
        else out.push_back(t.text);
    }
    return out;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> wordTexts(const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces)
        if (p.text[0] == '_') out.push_back(p.text.substr(1));
        else out.back() += p.text;
    return out;
}

const std::vector<Piece> kLead = spaced("a", 70, 75);
const std::vector<Piece> kTail = spaced("z", 95, 97);

// Short replies in the overlap (0 to 3 words): too few tokens for an agreeing
// run of four, so the seam is cut at the midpoint; each word appears once.
TEST(RangeSeam, OverlapsHoldingFewWordsComeOutOnce) {
    struct Case {
        const char* name;
        std::vector<Piece> firstOverlap;   // what the first range heard in the overlap
        std::vector<Piece> secondOverlap;  // what the second range heard there
        double shift;
        std::vector<std::string> expected;
    };
    // Replies before the window's midpoint (86.25 s), across it, and a
    // recognition that ends before it.
    const std::vector<Piece> yes{{"_yes", 85.0, 85.4}};
    const std::vector<Piece> thankYou{{"_thank", 85.0, 85.3}, {"_you", 85.35, 85.7}};
    const std::vector<Piece> howAreYou{{"_how", 86.0, 86.3}, {"_are", 86.35, 86.55}, {"_you", 86.6, 86.9}};
    const std::vector<Piece> late{{"_so", 88.0, 88.3}, {"_what", 88.4, 88.7}, {"_now", 88.8, 89.1}};
    const std::vector<Case> cases{
        {"no word", {}, {}, 0, {}},
        {"one word", yes, yes, 0, {"yes"}},
        {"one word, second later", yes, yes, 0.15, {"yes"}},
        {"one word, second earlier", yes, yes, -0.2, {"yes"}},
        {"one word at the midpoint", {{"_yes", 86.1, 86.4}}, {{"_yes", 86.1, 86.4}}, 0.1, {"yes"}},
        {"two words", thankYou, thankYou, 0, {"thank", "you"}},
        {"two words, second later", thankYou, thankYou, 0.1, {"thank", "you"}},
        {"two words, second earlier", thankYou, thankYou, -0.1, {"thank", "you"}},
        {"three words across the midpoint", howAreYou, howAreYou, 0, {"how", "are", "you"}},
        {"three words across the midpoint, second later", howAreYou, howAreYou, 0.1, {"how", "are", "you"}},
        {"three words across the midpoint, second earlier", howAreYou, howAreYou, -0.1, {"how", "are", "you"}},
        {"three words after the midpoint", late, late, 0.1, {"so", "what", "now"}},
        {"three words split differently", howAreYou,
         {{"_how", 86.0, 86.3}, {"_are", 86.35, 86.55}, {"_yo", 86.6, 86.75}, {"u", 86.75, 86.9}}, 0,
         {"how", "are", "you"}},
        // The midpoint falls inside a word in both recognitions: the earlier
        // keeps it whole, the later resumes at its next word start.
        {"word straddling the midpoint", {{"_thera", 86.1, 86.3}, {"pist", 86.3, 86.6}},
         {{"_thera", 86.12, 86.3}, {"pi", 86.3, 86.45}, {"st", 86.45, 86.7}}, 0, {"therapist"}},
        {"word straddling the midpoint after another", {{"_my", 85.6, 85.9}, {"_thera", 86.0, 86.2}, {"pist", 86.2, 86.6}},
         {{"_my", 85.6, 85.9}, {"_the", 86.0, 86.1}, {"ra", 86.1, 86.3}, {"pist", 86.3, 86.6}}, 0,
         {"my", "therapist"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = kLead;
        first.insert(first.end(), c.firstOverlap.begin(), c.firstOverlap.end());
        auto second = c.secondOverlap;
        second.insert(second.end(), kTail.begin(), kTail.end());
        EXPECT_EQ(mergedWords(twoRanges(2000000, first, second, c.shift)),
                  join({wordTexts(kLead), c.expected, wordTexts(kTail)}));
    }
}

// A full overlap of speech recognised by both ranges, the second one's timing
// off by 0.5 to 1.2 s either way: still one agreeing run, joined along it, no
// word twice and none lost.
TEST(RangeSeam, RecognitionsWithDifferentTimingsAreJoinedAlongTheirRun) {
    const auto first = spaced("w", 60, 90);
    const auto second = spaced("w", 82.5, 110);
    const auto expected = wordTexts(spaced("w", 60, 110));
    for (double shift : {0.5, 0.8, 1.2, -0.5, -0.8, -1.2}) {
        SCOPED_TRACE(shift);
        EXPECT_EQ(mergedWords(twoRanges(2000000, first, second, shift)), expected);
    }
}

// A track one sample longer than a range: the second range is the overlap
// plus one sample, so all it heard, the first range heard too.
TEST(RangeSeam, TrackOneSampleLongerThanARange) {
    const int64_t frames = TranscriptionPipelineProfile::system().chunkFrameCount + 1;
    ASSERT_EQ(plannedRun(frames, true).tracks[0].jobs[1].metadata.range.startFrame, 1320000);
    const std::vector<Piece> reply{{"_how", 86.0, 86.3}, {"_are", 86.35, 86.55}, {"_you", 86.6, 86.9}};
    auto first = kLead;
    first.insert(first.end(), reply.begin(), reply.end());
    EXPECT_EQ(mergedWords(twoRanges(frames, first, reply, 0.05)), join({wordTexts(kLead), {"how", "are", "you"}}));

    const auto longer = spaced("w", 83, 89.5);  // enough words for an agreeing run
    first = kLead;
    first.insert(first.end(), longer.begin(), longer.end());
    EXPECT_EQ(mergedWords(twoRanges(frames, first, longer, 0.1)), join({wordTexts(kLead), wordTexts(longer)}));

    EXPECT_EQ(mergedWords(twoRanges(frames, kLead, {}, 0)), wordTexts(kLead));
}

}  // namespace
}  // namespace velnor
