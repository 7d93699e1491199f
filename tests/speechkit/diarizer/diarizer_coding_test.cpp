// Keyed coding of the stage timings and the chunk embeddings: the keys are
// the field names in order, every key is required, and the timings' totals
// are read as stored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coding/json.h"
#include "platform/coding/plist.h"
#include "speechkit/diarizer/diarizer_types.h"

namespace sondrel {
namespace {

namespace json = platform::coding::json;
namespace plist = platform::coding::plist;
using platform::coding::DecodingError;

constexpr const char* kTimingsJSON =
    R"({"modelCompilationSeconds":1,"audioLoadingSeconds":0.5,"segmentationSeconds":2,)"
    R"("embeddingExtractionSeconds":3,"speakerClusteringSeconds":4,"postProcessingSeconds":0.25,)"
    R"("totalInferenceSeconds":9,"totalProcessingSeconds":10.75})";

constexpr const char* kEmbeddingJSON =
    R"({"speakerId":"S2","chunkIndex":-3,"speakerIndex":1,"startTimeSeconds":10.5,"endTimeSeconds":12.25,)"
    R"("embedding256":[0.5,-0.25,1],"rho128":[0.125,-2]})";

bool sameTimings(const PipelineTimings& a, const PipelineTimings& b) {
    return a.modelCompilationSeconds == b.modelCompilationSeconds && a.audioLoadingSeconds == b.audioLoadingSeconds &&
           a.segmentationSeconds == b.segmentationSeconds && a.embeddingExtractionSeconds == b.embeddingExtractionSeconds &&
           a.speakerClusteringSeconds == b.speakerClusteringSeconds && a.postProcessingSeconds == b.postProcessingSeconds &&
           a.totalInferenceSeconds == b.totalInferenceSeconds && a.totalProcessingSeconds == b.totalProcessingSeconds;
}

bool sameEmbedding(const ChunkEmbedding& a, const ChunkEmbedding& b) {
    return a.speakerId == b.speakerId && a.chunkIndex == b.chunkIndex && a.speakerIndex == b.speakerIndex &&
           a.startTimeSeconds == b.startTimeSeconds && a.endTimeSeconds == b.endTimeSeconds &&
           a.embedding256 == b.embedding256 && a.rho128 == b.rho128;
}

TEST(DiarizerCoding, TimingsUseTheFieldNamesInOrderAndKeepTheStoredTotals) {
    const PipelineTimings timings(1, 0.5, 2, 3, 4, 0.25);
    EXPECT_EQ(json::encode(timings), kTimingsJSON);
    EXPECT_TRUE(sameTimings(json::decode<PipelineTimings>(kTimingsJSON), timings));
    EXPECT_TRUE(sameTimings(plist::decodeBinary<PipelineTimings>(plist::encodeBinary(timings)), timings));

    // Totals that do not add up are read as written, not recomputed.
    PipelineTimings odd = timings;
    odd.totalInferenceSeconds = 99;
    odd.totalProcessingSeconds = 0;
    const auto back = json::decode<PipelineTimings>(json::encode(odd));
    EXPECT_EQ(back.totalInferenceSeconds, 99);
    EXPECT_EQ(back.totalProcessingSeconds, 0);
    EXPECT_TRUE(back.stagePercentages().empty());
    EXPECT_EQ(plist::decodeBinary<PipelineTimings>(plist::encodeBinary(odd)).totalInferenceSeconds, 99);
}

TEST(DiarizerCoding, ChunkEmbeddingsRoundTripInBothFormats) {
    ChunkEmbedding embedding{"S2", -3, 1, 10.5, 12.25, {0.5f, -0.25f, 1.0f}, {0.125, -2.0}};
    EXPECT_EQ(json::encode(embedding), kEmbeddingJSON);
    EXPECT_TRUE(sameEmbedding(json::decode<ChunkEmbedding>(kEmbeddingJSON), embedding));
    EXPECT_TRUE(sameEmbedding(plist::decodeBinary<ChunkEmbedding>(plist::encodeBinary(embedding)), embedding));

    // The full widths, and inexact values, survive both formats unchanged.
    embedding.embedding256.assign(256, 0.0f);
    embedding.rho128.assign(128, 0.0);
    for (int i = 0; i < 256; ++i) embedding.embedding256[std::size_t(i)] = 0.1f * float(i) - 7.3f;
    for (int i = 0; i < 128; ++i) embedding.rho128[std::size_t(i)] = 1.0 / 3.0 * i - 11.1;
    EXPECT_TRUE(sameEmbedding(json::decode<ChunkEmbedding>(json::encode(embedding)), embedding));
    EXPECT_TRUE(sameEmbedding(plist::decodeBinary<ChunkEmbedding>(plist::encodeBinary(embedding)), embedding));
}

// Replaces the value of key in a JSON object text, or removes the key.
std::string edited(const std::string& text, const std::string& key, const char* replacement) {
    auto value = json::parse(text);
    if (replacement) value[key] = json::parse(replacement);
    else value.erase(key);
    return value.dump();
}

TEST(DiarizerCoding, EveryKeyIsRequiredAndEveryValueMustHaveItsType) {
    const std::vector<std::string> timingKeys{"modelCompilationSeconds",    "audioLoadingSeconds",
                                              "segmentationSeconds",        "embeddingExtractionSeconds",
                                              "speakerClusteringSeconds",   "postProcessingSeconds",
                                              "totalInferenceSeconds",      "totalProcessingSeconds"};
    for (const auto& key : timingKeys) {
        SCOPED_TRACE(key);
        try {
            json::decode<PipelineTimings>(edited(kTimingsJSON, key, nullptr));
            ADD_FAILURE() << "decoded without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
        }
        EXPECT_THROW(json::decode<PipelineTimings>(edited(kTimingsJSON, key, R"("1")")), DecodingError);
        EXPECT_THROW(json::decode<PipelineTimings>(edited(kTimingsJSON, key, "null")), DecodingError);
    }

    for (const char* key : {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds",
                            "embedding256", "rho128"}) {
        SCOPED_TRACE(key);
        try {
            json::decode<ChunkEmbedding>(edited(kEmbeddingJSON, key, nullptr));
            ADD_FAILURE() << "decoded without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
        }
    }
    struct WrongType {
        const char* key;
        const char* value;
    };
    for (const auto& c : {WrongType{"speakerId", "7"}, WrongType{"chunkIndex", "1.5"}, WrongType{"chunkIndex", R"("1")"},
                          WrongType{"speakerIndex", "true"}, WrongType{"startTimeSeconds", R"("0")"},
                          WrongType{"embedding256", "0.5"}, WrongType{"embedding256", R"([0.5,"x"])"},
                          WrongType{"embedding256", "[1e300]"}, WrongType{"rho128", "[null]"},
                          WrongType{"rho128", "{}"}}) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_THROW(json::decode<ChunkEmbedding>(edited(kEmbeddingJSON, c.key, c.value)), DecodingError);
    }

    // The same rules in a property list.
    auto dictionary = plist::toPlist(PipelineTimings(1, 0, 2, 3, 4, 0));
    EXPECT_NO_THROW(plist::fromPlist<PipelineTimings>(dictionary));
    auto* entries = dictionary.get_if<plist::PlistValue::Dictionary>();
    ASSERT_NE(entries, nullptr);
    (*entries)["segmentationSeconds"] = plist::PlistValue("2");
    EXPECT_THROW(plist::fromPlist<PipelineTimings>(dictionary), DecodingError);
    entries->erase("segmentationSeconds");
    EXPECT_THROW(plist::fromPlist<PipelineTimings>(dictionary), DecodingError);
}

}  // namespace
}  // namespace sondrel
