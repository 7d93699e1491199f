#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/coding/json.h"
#include "speechkit/shared/performance_metrics.h"
#include "speechkit/shared/progress_emitter.h"

namespace sondrel {
namespace {

namespace json = platform::coding::json;

TEST(ASRPerformanceMetrics, SummaryFormatsEveryFieldAndTheOptionalUtilisation) {
    ASRPerformanceMetrics m{0.0125, 1.5, 0.25, 1.7625, 8.51f, 512.25f, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 1.500s\n- Decoder: 0.250s\n- Total: 1.762s\n"
              "- RTFx: 8.5x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
    m.gpuUtilization = 12.5f;
    EXPECT_EQ(m.summary().substr(m.summary().rfind("- GPU")), "- GPU Utilization: 12.5%");
    const ASRPerformanceMetrics zero{};
    EXPECT_NE(zero.summary().find("- Preprocessor: 0.000s\n- Encoder: 0.000s\n- Decoder: 0.000s\n- Total: 0.000s\n"),
              std::string::npos);
}

TEST(ASRPerformanceMetrics, JsonKeysAreTheFieldNamesAndUtilisationIsOptional) {
    const ASRPerformanceMetrics m{0.5, 1, 2, 3.5, 4, 100, std::nullopt};
    const std::string text = json::encode(m);
    EXPECT_EQ(text, R"({"preprocessorTime":0.5,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3.5,"rtfx":4,"peakMemoryMB":100})");
    const auto back = json::decode<ASRPerformanceMetrics>(
        R"({"preprocessorTime":0.5,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3.5,"rtfx":4,"peakMemoryMB":100,"gpuUtilization":7.5})");
    EXPECT_EQ(back.gpuUtilization, 7.5f);
    EXPECT_THROW(json::decode<ASRPerformanceMetrics>(R"({"preprocessorTime":0.5,"encoderTime":1,"decoderTime":2,"rtfx":4,"peakMemoryMB":100})"),
                 platform::coding::DecodingError);
}

std::vector<double> drain(ProgressStream& s) {
    std::vector<double> out;
    while (auto v = s.next()) out.push_back(*v);
    return out;
}

TEST(ProgressEmitter, SessionStartsAtZeroClampsReportsAndEndsAtOne) {
    ProgressEmitter e;
    e.finish();  // idle: nothing happens
    e.report(0.4);
    EXPECT_FALSE(e.isActive());
    auto stream = e.startSession();
    EXPECT_EQ(e.startSession(), stream);  // same stream, 0 only once
    e.report(0.25);
    e.report(1.7);
    e.report(-0.2);
    e.finish();
    EXPECT_FALSE(e.isActive());
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    e.report(0.5);  // after the end: ignored
    EXPECT_TRUE(stream->ended());
}

TEST(ProgressEmitter, FailEndsTheStreamWithTheErrorAfterEarlierValues) {
    ProgressEmitter e;
    e.fail(std::make_exception_ptr(std::runtime_error("idle")));  // idle: only clears
    auto stream = e.startSession();
    e.report(0.5);
    e.fail(std::make_exception_ptr(std::runtime_error("model gone")));
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_EQ(stream->next(), 0.5);
    EXPECT_THROW(stream->next(), std::runtime_error);
    auto fresh = e.startSession();
    EXPECT_NE(fresh, stream);
    EXPECT_EQ(fresh->tryNext(), 0.0);
    EXPECT_EQ(fresh->tryNext(), std::nullopt);
}

TEST(ProgressEmitter, AnObserverOnAnotherThreadSeesEveryValue) {
    ProgressEmitter e;
    auto stream = e.startSession();
    std::vector<double> seen;
    std::thread observer([&] { seen = drain(*stream); });
    for (int i = 1; i < 10; ++i) e.report(i / 10.0);
    e.finish();
    observer.join();
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
}

}  // namespace
}  // namespace sondrel
