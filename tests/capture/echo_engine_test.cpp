// The canceller's native shim and processor, the ten-millisecond engine and
// the committed-extent relay.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "capture/echo/aec3_processor.h"
#include "capture/echo/aec3_shim.h"
#include "capture/echo/ten_millisecond_engine.h"

namespace velnor::capture {
namespace {

std::vector<int16_t> noiseFrame(std::mt19937& random, int count = 160) {
    std::uniform_int_distribution<int> sample(-8000, 8000);
    std::vector<int16_t> frame(static_cast<size_t>(count));
    for (auto& s : frame) s = int16_t(sample(random));
    return frame;
}

template <typename F>
AEC3Error aec3ErrorOf(F&& f) {
    try {
        f();
    } catch (const AEC3Error& error) {
        return error;
    }
    ADD_FAILURE() << "no AEC3Error";
    return AEC3Error::invalidStreamDelay(-999);
}

TEST(AEC3Shim, StatusNamesAndArgumentChecks) {
    const std::pair<int32_t, const char*> names[] = {
        {0, "success"}, {1, "invalid argument"}, {2, "allocation failed"}, {3, "render processing failed"},
        {4, "capture processing failed"}, {5, "stream-delay configuration failed"}, {6, "internal error"},
        {7, "unknown status"}, {-1, "unknown status"}};
    for (auto [code, name] : names) EXPECT_STREQ(aec3_shim_status_name(code), name) << code;

    EXPECT_EQ(aec3_shim_create(nullptr), 1);
    AEC3ShimProcessor* handle = nullptr;
    ASSERT_EQ(aec3_shim_create(&handle), 0);
    int16_t frame[160] = {};
    EXPECT_EQ(aec3_shim_process(handle, frame, frame, 501, frame), 1);
    EXPECT_EQ(aec3_shim_process(handle, nullptr, frame, 0, frame), 1);
    EXPECT_EQ(aec3_shim_process(handle, frame, nullptr, 0, frame), 1);
    EXPECT_EQ(aec3_shim_process(handle, frame, frame, 0, nullptr), 1);
    EXPECT_EQ(aec3_shim_process(nullptr, frame, frame, 0, frame), 1);
    EXPECT_EQ(aec3_shim_process(handle, frame, frame, 500, frame), 0);
    EXPECT_EQ(aec3_shim_reset(nullptr), 1);
    aec3_shim_destroy(handle);
    aec3_shim_destroy(nullptr);

    aec3_shim_fail_next_builds_for_testing(1);
    handle = reinterpret_cast<AEC3ShimProcessor*>(0x1);
    EXPECT_EQ(aec3_shim_create(&handle), 6);
    EXPECT_EQ(handle, nullptr);
}

TEST(AEC3Processor, IdentityNamesTheLibraryAndItsMode) {
    std::string identity(AEC3Processor::nativeBuildIdentity());
    EXPECT_EQ(identity.rfind("VelnorAEC3/1 webrtc-audio-processing/0.3 ", 0), 0u);
    EXPECT_NE(identity.find("extended-filter=on"), std::string::npos);
    EXPECT_NE(identity.find("delay-agnostic=on"), std::string::npos);
    EXPECT_EQ(WebRTCAEC3TenMillisecondEngine::profileIdentifier(),
              identity + " velnor-file-tail/1 alignment=host-time delay-ms=0");
}

TEST(AEC3Processor, ChecksSizesBeforeTheDelayAndTheDelayBounds) {
    AEC3Processor processor;
    std::vector<int16_t> good(160, 0), short159(159, 0), out(160, 0), out159(159, 0);
    struct Case {
        const char* name;
        std::function<void()> call;
        AEC3Error expected;
    };
    const Case cases[] = {
        {"render first, even with a bad delay", [&] { processor.process(short159, good, -1); },
         AEC3Error::invalidFrameSampleCount("render", 160, 159)},
        {"capture after render", [&] { processor.process(good, short159, 0); },
         AEC3Error::invalidFrameSampleCount("capture", 160, 159)},
        {"output only when both inputs are right", [&] { processor.process(good, good, out159, 900); },
         AEC3Error::invalidFrameSampleCount("output", 160, 159)},
        {"render before output", [&] { processor.process(short159, good, out159, 0); },
         AEC3Error::invalidFrameSampleCount("render", 160, 159)},
        {"501 ms", [&] { processor.process(good, good, 501); }, AEC3Error::invalidStreamDelay(501)},
        {"-1 ms", [&] { processor.process(good, good, out, -1); }, AEC3Error::invalidStreamDelay(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(aec3ErrorOf(c.call), c.expected) << c.name;
    EXPECT_NO_THROW(processor.process(good, good, 0));
    EXPECT_NO_THROW(processor.process(good, good, out, 500));
}

TEST(AEC3Processor, OutputMayBeTheCaptureBufferAndResetFailureKeepsTheState) {
    AEC3Processor a, b;
    std::mt19937 random(3);
    for (int i = 0; i < 50; ++i) {
        auto render = noiseFrame(random), capture = noiseFrame(random);
        std::vector<int16_t> separate = a.process(render, capture, 0);
        b.process(render, capture, capture, 0);  // in place
        ASSERT_EQ(separate, capture) << "frame " << i;
    }
    // A failed rebuild keeps the processor cancelling with its old state.
    aec3_shim_fail_next_builds_for_testing(1);
    AEC3Error error = aec3ErrorOf([&] { b.reset(); });
    EXPECT_EQ(error, AEC3Error::nativeFailure(6, "internal error"));
    for (int i = 0; i < 20; ++i) {
        auto render = noiseFrame(random), capture = noiseFrame(random);
        ASSERT_EQ(a.process(render, capture, 0), b.process(render, capture, 0)) << "frame " << i;
    }
    // A successful reset behaves like a new processor.
    b.reset();
    AEC3Processor fresh;
    for (int i = 0; i < 20; ++i) {
        auto render = noiseFrame(random), capture = noiseFrame(random);
        ASSERT_EQ(fresh.process(render, capture, 0), b.process(render, capture, 0)) << "frame " << i;
    }
}

TEST(AEC3Processor, FramesFromSeveralThreadsAreSerialised) {
    AEC3Processor processor;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            try {
                for (int i = 0; i < 100; ++i) {
                    auto render = noiseFrame(random), capture = noiseFrame(random);
                    processor.process(render, capture, 0);
                    if (i % 40 == 0) processor.reset();
                }
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(WebRTCAEC3Engine, ConvertsSamplesLikeTheRecorder) {
    const std::pair<float, int16_t> cases[] = {{1.0f, 32767},
                                               {-1.0f, -32768},
                                               {0.5f, 16384},
                                               {std::numeric_limits<float>::quiet_NaN(), 0},
                                               {std::numeric_limits<float>::infinity(), 0},
                                               {2.0f, 32767},
                                               {-3.0f, -32768},
                                               {1.5f / 32768, 2},
                                               {-1.5f / 32768, -2},
                                               {0.99999f, 32767}};
    for (auto [in, out] : cases) EXPECT_EQ(echoSampleToPCM16(in), out) << in;
}

TEST(WebRTCAEC3Engine, FrameSizeErrorsAndResetFailures) {
    WebRTCAEC3TenMillisecondEngine engine;
    std::vector<float> f160(160, 0.1f), f159(159, 0.1f), f100(100), f200(200), out(160, 7.0f);
    auto textOf = [&](std::span<const float> r, std::span<const float> c, std::span<float> o) -> std::string {
        try {
            engine.processFrame(r, c, o);
        } catch (const WebRTCAEC3EngineError& error) {
            return error.what();
        }
        return "";
    };
    std::vector<float> o159(159);
    EXPECT_EQ(textOf(f160, f160, o159), "AEC3 expected 160 samples but received 159.");
    EXPECT_EQ(textOf(f100, f200, out), "AEC3 expected 160 samples but received 100.");

    aec3_shim_fail_next_builds_for_testing(1);
    engine.resetAdaptiveState();
    ASSERT_TRUE(engine.resetFailureDescription().has_value());
    const std::string refused = textOf(f160, f160, out);
    EXPECT_EQ(refused.rfind("AEC3 could not reset its adaptive state: ", 0), 0u) << refused;
    EXPECT_EQ(textOf(f160, f160, out), refused) << "every frame is refused until a reset succeeds";
    EXPECT_EQ(out, std::vector<float>(160, 7.0f));
    engine.resetAdaptiveState();
    EXPECT_FALSE(engine.resetFailureDescription().has_value());
    EXPECT_EQ(textOf(f160, f160, out), "");
}

TEST(WebRTCAEC3Engine, OutputStaysBelowFullScale) {
    WebRTCAEC3TenMillisecondEngine engine;
    std::vector<float> silence(160, 0.0f), loud(160, 1.0f), out(160);
    float largest = 0;
    for (int i = 0; i < 30; ++i) {
        engine.processFrame(silence, loud, out);
        for (float v : out) largest = std::max(largest, v);
    }
    EXPECT_LE(largest, 32767.0f / 32768.0f);
}

TEST(CommittedExtentRelay, NeverMovesBackToAShorterExtent) {
    RemoteEchoCancellationCommittedExtentRelay relay;
    EXPECT_FALSE(relay.render().has_value());
    relay.updateRender(std::nullopt);
    EXPECT_FALSE(relay.render().has_value());
    relay.updateRender(RecordingCommittedAudioExtent{96000, 48000});
    relay.updateRender(RecordingCommittedAudioExtent{16000, 16000});  // 1 s < 2 s
    EXPECT_EQ(relay.render(), (RecordingCommittedAudioExtent{96000, 48000}));
    relay.updateRender(RecordingCommittedAudioExtent{48000, 16000});  // 3 s
    EXPECT_EQ(relay.render(), (RecordingCommittedAudioExtent{48000, 16000}));
    relay.updateRender(std::nullopt);
    EXPECT_EQ(relay.render(), (RecordingCommittedAudioExtent{48000, 16000}));

    relay.updateCapture(RecordingCommittedAudioExtent{500, 0});  // no rate: always replaced
    relay.updateCapture(RecordingCommittedAudioExtent{0, 16000});
    EXPECT_EQ(relay.capture(), (RecordingCommittedAudioExtent{0, 16000}));
    EXPECT_FALSE(relay.render() == relay.capture());
}

}  // namespace
}  // namespace velnor::capture
