// Post-session alignment: anchors cut from the microphone are found in the
// system audio, and the measured lag becomes one reference advance.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "capture/echo/post_session_alignment.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

// A deterministic far side: noise indexed by its 16 kHz sample.
float farSample(int64_t index) {
    if (index < 0) return 0;
    uint64_t x = uint64_t(index) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return float(double(x >> 11) / double(1ull << 53) - 0.5) * 0.6f;
}

// A synthetic recording: the system track starts `offset` seconds after the
// microphone; its echo reaches the microphone `lag(t)` seconds late.
struct SyntheticTracks {
    double offset = 0;
    std::function<double(double)> lag = [](double) { return 0.0; };
    bool silentMicrophone = false;
    std::vector<std::pair<double, double>> reads;  // microphone reads

    std::vector<float> read(const std::string& path, double start, double end) {
        std::vector<float> out(size_t(std::ceil((end - start) * 16000)));
        const bool mic = path == "mic";
        if (mic) reads.emplace_back(start, end);
        for (size_t i = 0; i < out.size(); ++i) {
            double t = start + double(i) / 16000;
            if (mic) {
                if (silentMicrophone) continue;
                out[i] = 0.5f * farSample(std::llround((t - offset - lag(t)) * 16000));
            } else {
                out[i] = farSample(std::llround(t * 16000));
            }
        }
        return out;
    }
};

RecordingPostSessionAlignment alignmentOver(SyntheticTracks& tracks, double systemDuration) {
    RecordingPostSessionAlignment alignment;
    alignment.readCanonical = [&](const std::string& p, double s, double e) { return tracks.read(p, s, e); };
    alignment.readDuration = [systemDuration](const std::string&) { return std::optional(systemDuration); };
    return alignment;
}

const std::vector<RecordingPostSessionAECInterval> kWhole = {{0, 100000}};

TEST(PostSessionAlignment, FindsAPlantedOffsetInRecordedFiles) {
    test::TempDir dir;
    const double lag = 0.0437, offset = 0.5;
    const size_t length = 30 * 16000;
    std::vector<float> system(length), mic(length);
    std::mt19937 random(5);
    std::normal_distribution<float> roomNoise(0, 0.01f);
    for (size_t i = 0; i < length; ++i) {
        system[i] = farSample(int64_t(i));
        mic[i] = 0.5f * farSample(int64_t(i) - std::llround((offset + lag) * 16000)) + roomNoise(random);
    }
    echotest::writeCAF(dir.str() + "/system.caf", system, 16000);
    echotest::writeCAF(dir.str() + "/mic.caf", mic, 16000);
    RecordingPostSessionAlignment alignment;
    auto result = alignment.align(dir.str() + "/mic.caf", dir.str() + "/system.caf", kWhole, 30, offset);
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->referenceAdvanceSeconds, 0.12 - lag, 0.001);
    EXPECT_EQ(result->anchorCount, 5);  // (30 - 8) / 4
    EXPECT_LT(result->delaySpreadSeconds, 0.001);
}

TEST(PostSessionAlignment, AnchorsAndAdvance) {
    SyntheticTracks tracks;
    auto alignment = alignmentOver(tracks, 60);
    auto result = alignment.align("mic", "system", kWhole, 20, 0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->anchorCount, 3);
    EXPECT_DOUBLE_EQ(result->referenceAdvanceSeconds, 0.12) << "echo exactly where the offset places it";
    const std::vector<std::pair<double, double>> anchors = {{2, 6}, {8, 12}, {14, 18}};
    EXPECT_EQ(tracks.reads, anchors);
}

TEST(PostSessionAlignment, NoResultWithoutUsableInputsOrAgreement) {
    struct Case {
        const char* name;
        double duration;
        double offset;
        std::vector<RecordingPostSessionAECInterval> intervals;
        std::function<double(double)> lag;
        bool silent;
        bool reads;
    };
    auto none = [](double) { return 0.0; };
    const Case cases[] = {
        {"9.9 s", 9.9, 0, kWhole, none, false, false},
        {"offset 10 s", 30, 10, kWhole, none, false, false},
        {"no intervals", 30, 0, {}, none, false, false},
        {"unusable interval", 30, 0, {{5, 4}}, none, false, false},
        {"silent microphone", 30, 0, kWhole, none, true, true},
        {"delays 0.05 and 0.6 s", 30, 0, kWhole, [](double t) { return t < 15 ? 0.05 : 0.6; }, false, true},
        {"advance beyond 1.3 s is out of reach", 30, 0, kWhole, [](double) { return -1.185; }, false, true},
    };
    for (const auto& c : cases) {
        SyntheticTracks tracks;
        tracks.lag = c.lag;
        tracks.silentMicrophone = c.silent;
        auto alignment = alignmentOver(tracks, 60);
        EXPECT_FALSE(alignment.align("mic", "system", c.intervals, c.duration, c.offset).has_value()) << c.name;
        EXPECT_EQ(!tracks.reads.empty(), c.reads) << c.name;
    }
}

TEST(PostSessionAlignment, SkipsAnchorsOutsideIntervalsAndTheSystemTrack) {
    SyntheticTracks tracks;
    auto alignment = alignmentOver(tracks, 60);
    // Only the anchors at 2 s and 14 s lie inside an interval.
    auto result = alignment.align("mic", "system", {{1, 6.5}, {13, 19}}, 20, 0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->anchorCount, 2);
    // A system track too short for any reference window gives nothing.
    SyntheticTracks shortTracks;
    auto shortAlignment = alignmentOver(shortTracks, 5);
    EXPECT_FALSE(shortAlignment.align("mic", "system", kWhole, 20, 0).has_value());
    EXPECT_TRUE(shortTracks.reads.empty());
}

TEST(PostSessionAlignment, CancellationEndsTheAlignment) {
    SyntheticTracks tracks;
    auto alignment = alignmentOver(tracks, 60);
    platform::async::CancellationSource source;
    source.cancel();
    EXPECT_THROW(alignment.align("mic", "system", kWhole, 30, 0, source.token()), platform::async::CancellationError);
}

}  // namespace
}  // namespace velnor::capture
