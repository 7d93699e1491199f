#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/coding/errors.h"
#include "speech/records/vocabulary_records.h"
#include "speech/records/wire_coding.h"
#include "tests/speech/records/record_test_support.h"

namespace velnor {
namespace {

using Word = VocabularySourceWord;
using Proposal = VocabularyCorrectionProposal;
using Request = ParakeetWorkerVocabularyRequest;

// Golden values computed outside this code base (python3 hashlib and a
// hand-written JSON text) from the definitions of the two digests.
constexpr const char* kGoldenPolicyDigest = "9ffad3ca8339b5c53aecc91b3ae0ec7ba1aa110ca464981b8c6ac617d7ac87b6";
constexpr const char* kPolicyDigestWithTrailingLineFeed =
    "aa39a89e0dff5bee1ba09f1f6d48423575ef8dd829d991e575225e82859ba133";
constexpr const char* kGoldenEmptyWordsDigest = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
// [{"endTimeSeconds":1,"startTimeSeconds":0.25,"text":"Sertraline"},
//  {"endTimeSeconds":2.5,"startTimeSeconds":1,"text":"and\/or"}]
constexpr const char* kGoldenTwoWordsDigest = "e58a9ffb983ffcccafce4bbf07611fea1cdeb436656a12bdb7b8ac9d714401ae";
// [{"endTimeSeconds":0.30000000000000004,"startTimeSeconds":0.1,"text":"Müller \"quote\""}]
constexpr const char* kGoldenUnicodeDigest = "6ab0948730fa851dce5c88bf47752040658975eeeac4c59532778bad725bcc5e";

TEST(VocabularyPolicyDigest, MatchesGoldenValueAndIsStableAcrossThreads) {
    EXPECT_EQ(Request::currentPolicyDigest(), kGoldenPolicyDigest);
    EXPECT_NE(Request::currentPolicyDigest(), kPolicyDigestWithTrailingLineFeed);
    const std::string description = Request::policyDescription();
    EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 15);
    EXPECT_NE(description.back(), '\n');
    EXPECT_NE(description.find("\nsimilarity=0.7\n"), std::string::npos);
    EXPECT_NE(description.find("\ntaper=5,2\n"), std::string::npos);

    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = Request::currentPolicyDigest(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, kGoldenPolicyDigest);
}

TEST(VocabularySourceWordsDigest, MatchesGoldenValues) {
    EXPECT_EQ(Request::sourceWordsDigestFor({}), kGoldenEmptyWordsDigest);
    EXPECT_EQ(Request::sourceWordsDigestFor({{"Sertraline", 0.25, 1.0}, {"and/or", 1, 2.5}}), kGoldenTwoWordsDigest);
    EXPECT_EQ(Request::sourceWordsDigestFor({{"Müller \"quote\"", 0.1, 0.1 + 0.2}}), kGoldenUnicodeDigest);
}

TEST(VocabularySourceWordsDigest, ChangesWithOrderAndSmallestTimeStep) {
    const std::vector<Word> words{{"a", 0.5, 1.0}, {"b", 1.0, 1.5}};
    const std::string base = Request::sourceWordsDigestFor(words);
    EXPECT_NE(Request::sourceWordsDigestFor({words[1], words[0]}), base);
    auto nudged = words;
    nudged[0].endTimeSeconds = std::nextafter(1.0, 2.0);
    EXPECT_NE(Request::sourceWordsDigestFor(nudged), base);
}

TEST(VocabularySourceWordsDigest, NonFiniteTimeFailsToEncode) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(Request::sourceWordsDigestFor({{"a", 0, bad}}), platform::coding::EncodingError);
}

TEST(VocabularySourceWordCheck, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Word> words;
        double duration;
        bool valid;
    };
    const std::vector<Case> cases{
        {"empty with positive duration", {}, 1.0, true},
        {"empty with zero duration", {}, 0.0, false},
        {"negative duration", {}, -1.0, false},
        {"infinite duration", {}, inf, false},
        {"nan duration", {}, nan, false},
        {"blank text", {{" \n\t ", 0, 1}}, 2, false},
        {"text of 512 bytes", {{std::string(512, 'x'), 0, 1}}, 2, true},
        {"text of 513 bytes", {{std::string(513, 'x'), 0, 1}}, 2, false},
        {"171 three-byte characters", {{[] { std::string s; for (int i = 0; i < 171; ++i) s += "\u20ac"; return s; }(), 0, 1}}, 2, false},
        {"text with spaces around", {{"  word  ", 0, 1}}, 2, true},
        {"non-finite start", {{"a", nan, 1}}, 2, false},
        {"non-finite end", {{"a", 0, inf}}, 2, false},
        {"negative start", {{"a", -0.01, 1}}, 2, false},
        {"start after end", {{"a", 1.5, 1}}, 2, false},
        {"equal start and end", {{"a", 1, 1}}, 2, true},
        {"end at duration plus tolerance", {{"a", 0, 2.05}}, 2, true},
        {"end past tolerance", {{"a", 0, 2.0500001}}, 2, false},
        {"same starts", {{"a", 0.5, 1}, {"b", 0.5, 1}}, 2, true},
        {"start before previous", {{"a", 0.5, 1}, {"b", 0.4, 1}}, 2, false},
        {"overlapping words", {{"a", 0.5, 1.5}, {"b", 1.0, 1.2}}, 2, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Word::validateAll(c.words, c.duration), c.valid) << c.name;

    std::vector<Word> many(2048, Word{"w", 0, 0.1});
    EXPECT_TRUE(Word::validateAll(many, 1));
    many.push_back(Word{"w", 0, 0.1});
    EXPECT_FALSE(Word::validateAll(many, 1));
}

TEST(VocabularyProposalCheck, Table) {
    struct Case {
        const char* name;
        std::vector<Proposal> proposals;
        int64_t wordCount;
        bool valid;
    };
    const std::vector<Case> cases{
        {"empty for zero words", {}, 0, true},
        {"empty for some words", {}, 5, true},
        {"more proposals than words", {{0, 1, "a"}, {1, 2, "b"}}, 1, false},
        {"span of four", {{0, 4, "a"}}, 10, true},
        {"span of five", {{0, 5, "a"}}, 10, false},
        {"span ending at word count", {{1, 3, "a"}}, 3, true},
        {"span past word count", {{2, 4, "a"}}, 3, false},
        {"empty span", {{1, 1, "a"}}, 3, false},
        {"negative start", {{-1, 1, "a"}}, 3, false},
        {"adjacent spans", {{0, 2, "a"}, {2, 3, "b"}}, 3, true},
        {"overlapping spans", {{0, 2, "a"}, {1, 3, "b"}}, 3, false},
        {"same span twice", {{0, 1, "a"}, {0, 1, "b"}}, 3, false},
        {"disjoint descending", {{2, 3, "a"}, {0, 1, "b"}}, 3, true},
        {"blank replacement", {{0, 1, " \u3000 "}}, 3, false},
        {"padded replacement", {{0, 1, "  Sertraline "}}, 3, true},
        {"padded replacement of 513 bytes", {{0, 1, " " + std::string(511, 'x') + " "}}, 3, false},
        {"replacement of 512 bytes", {{0, 1, std::string(512, 'x')}}, 3, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Proposal::validateAll(c.proposals, c.wordCount), c.valid) << c.name;
}

Request sampleRequest() {
    Request request;
    request.audio.requestID = UUID::random();
    request.audio.clientInstanceID = UUID::random();
    request.audio.connectionBindingID = UUID::random();
    request.audio.jobID = "job";
    request.audio.attemptID = UUID::random();
    request.audio.controllerGenerationID = UUID::random();
    request.audio.expectedWorkerGenerationID = UUID::random();
    request.audio.profileID = "profile";
    request.audio.profileDigest = "digest";
    request.audio.sampleCount = 16000;
    request.audio.audioData.assign(16000 * 4, 0);
    request.words = {{"Sertraline", 0.1, 0.6}};
    request.sourceWordsDigest = Request::sourceWordsDigestFor(request.words);
    request.policyDigest = Request::currentPolicyDigest();
    return request;
}

TEST(VocabularyRecords, RequestAndReplyRoundTripAndIdentityCopiesTheAudioFields) {
    const Request request = sampleRequest();
    EXPECT_EQ(decodeWireRecord<Request>(encodeWireRecord(request)), request);
    const auto identity = request.identity();
    EXPECT_EQ(identity.requestID, request.audio.requestID);
    EXPECT_EQ(identity.expectedWorkerGenerationID, request.audio.expectedWorkerGenerationID);
    EXPECT_EQ(identity.inputDigestSHA256, request.audio.inputDigestSHA256);
    EXPECT_EQ(identity.sourceWordsDigest, request.sourceWordsDigest);
    EXPECT_EQ(identity.policyDigest, request.policyDigest);

    ParakeetWorkerVocabularyReply reply;
    reply.identity = identity;
    reply.workerGenerationID = UUID::random();
    reply.processIdentifier = 77;
    reply.proposals = std::vector<Proposal>{{0, 1, "sertraline"}};
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerVocabularyReply>(encodeWireRecord(reply)), reply);
    reply.proposals.reset();
    reply.failure = ParakeetWorkerFailure{};
    EXPECT_EQ(decodeWireRecord<ParakeetWorkerVocabularyReply>(encodeWireRecord(reply)), reply);
}

TEST(VocabularyRecords, MissingRequiredFieldOrWrongTypeDoesNotDecode) {
    using Kind = platform::coding::DecodingError::Kind;
    test::expectRefusals(sampleRequest(), {
        {"no policy digest", {"policyDigest", std::nullopt}, Kind::keyNotFound},
        {"words not an array", {"words", test::text("not words")}, Kind::typeMismatch},
        {"audio without its job", {"audio.jobID", std::nullopt}, Kind::keyNotFound},
    });
    ParakeetWorkerVocabularyReply reply;
    reply.proposals = std::vector<Proposal>{{0, 1, "x"}};
    test::expectRefusals(reply, {
        {"identity without policy digest", {"identity.policyDigest", std::nullopt}, Kind::keyNotFound},
        {"generation as a number", {"workerGenerationID", test::integer(3)}, Kind::typeMismatch},
    });
}

TEST(VocabularyRecords, ProcessingContract) {
    EXPECT_TRUE(sampleRequest().meetsProcessingContract());
    auto emptyWords = sampleRequest();
    emptyWords.words.clear();
    emptyWords.sourceWordsDigest = Request::sourceWordsDigestFor({});
    EXPECT_TRUE(emptyWords.meetsProcessingContract());

    auto otherPolicy = sampleRequest();
    otherPolicy.policyDigest = kPolicyDigestWithTrailingLineFeed;
    EXPECT_FALSE(otherPolicy.meetsProcessingContract());
    auto tooLong = sampleRequest();
    tooLong.audio.sampleCount = kVocabularyMaximumSampleCount + 1;
    EXPECT_FALSE(tooLong.meetsProcessingContract());
    auto staleDigest = sampleRequest();
    staleDigest.words.push_back({"more", 0.7, 0.9});
    EXPECT_FALSE(staleDigest.meetsProcessingContract());
    auto lateWord = sampleRequest();
    lateWord.words = {{"late", 0.5, 1.2}};
    lateWord.sourceWordsDigest = Request::sourceWordsDigestFor(lateWord.words);
    EXPECT_FALSE(lateWord.meetsProcessingContract());
}

}  // namespace
}  // namespace velnor
