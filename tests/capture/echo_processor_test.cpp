// The committed-window reader with its resampler, and the incremental
// echo-cancellation processor over real files and a scripted engine.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/echo/committed_window_reader.h"
#include "capture/echo/incremental_processor.h"
#include "capture/echo/processor_error.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using echotest::readAll;
using echotest::writeCAF;
using ErrorKind = RemoteEchoCancellationProcessorError::Kind;

std::vector<float> sine(double frequency, double rate, size_t count, double amplitude = 0.5, size_t channels = 1) {
    std::vector<float> out(count * channels);
    for (size_t i = 0; i < count; ++i)
        for (size_t c = 0; c < channels; ++c) out[i * channels + c] = float(amplitude * std::sin(2 * M_PI * frequency * i / rate));
    return out;
}

// The resampler as written down, independent of the reader's code paths.
double formulaSample(const std::vector<float>& source, double R, int64_t G, int64_t canonicalIndex, double g) {
    const int K = std::max(int(std::ceil(R * 0.004)), 1);
    double X = (double(canonicalIndex) / 16000 - g) * R;
    if (X < 0 || X >= double(G)) return 0;
    int64_t Z = int64_t(std::floor(X));
    int p = int(std::round((X - Z) * 256));
    if (p == 256) p = 0, Z += 1;
    double q = R <= 16000 ? 1 : 2 * 7040 / R;
    double sum = 0, norm = 0;
    for (int t = -K; t <= K; ++t) {
        double u = t - p / 256.0, w = 0;
        if (std::abs(u) < K) {
            double sinc = std::abs(u * q) < 1e-12 ? 1 : std::sin(M_PI * u * q) / (M_PI * u * q);
            w = (0.42 + 0.5 * std::cos(M_PI * u / K) + 0.08 * std::cos(2 * M_PI * u / K)) * q * sinc;
        }
        norm += w;
        int64_t index = Z + t;
        if (w != 0 && index >= 0 && index < G) sum += w * source[size_t(index)];
    }
    return sum / norm;
}

RemoteEchoCancellationProcessorError readError(const CanonicalWindowRequest& request) {
    try {
        readCanonicalWindow(request);
    } catch (const RemoteEchoCancellationProcessorError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return {ErrorKind::internalInvariantViolation, ""};
}

class EchoFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.str() + "/" + name; }
    test::TempDir dir;
};

TEST_F(EchoFiles, SixteenKilohertzMonoReadsBackItsOwnSamples) {
    auto samples = sine(440, 16000, 4000);
    writeCAF(path("m.caf"), samples, 16000);
    auto stored = readAll(path("m.caf"));
    auto out = readCanonicalWindow({path("m.caf"), EchoSourceKind::microphone, 4000, 16000, 100, 3000, 0, true, {}});
    ASSERT_EQ(out.size(), 3000u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], stored[100 + i], 1e-6) << i;
}

TEST_F(EchoFiles, ResamplerFollowsItsFormulaOnImpulsesAndSines) {
    struct Case {
        const char* name;
        double rate;
        std::vector<float> source;
        double offset;
    };
    std::vector<float> impulse48(48000, 0.0f);
    impulse48[24001] = 0.9f;
    std::vector<float> impulse8(8000, 0.0f);
    impulse8[3999] = 0.9f;
    const Case cases[] = {
        {"impulse 48 kHz", 48000, impulse48, 0},
        {"impulse 8 kHz (interpolation)", 8000, impulse8, 0},
        {"sine 44.1 kHz, offset 0.123 s", 44100, sine(1000, 44100, 44100), 0.123},
        {"sine 22.05 kHz, offset -0.2 s", 22050, sine(3000, 22050, 22050), -0.2},
    };
    for (const auto& c : cases) {
        const std::string file = path("s.caf");
        writeCAF(file, c.source, c.rate);
        auto stored = readAll(file);  // the 16-bit values the reader sees
        const int64_t G = int64_t(stored.size());
        auto out = readCanonicalWindow({file, EchoSourceKind::systemAudio, G, c.rate, 0, 16000, c.offset, true, {}});
        for (int64_t i = 0; i < 16000; ++i)
            ASSERT_NEAR(out[size_t(i)], formulaSample(stored, c.rate, G, i, c.offset), 1e-6) << c.name << " at " << i;
    }
    // And the formula itself passes a band-limited sine through.
    writeCAF(path("t.caf"), sine(1000, 48000, 48000), 48000);
    auto out = readCanonicalWindow({path("t.caf"), EchoSourceKind::systemAudio, 48000, 48000, 0, 16000, 0, true, {}});
    auto expected = sine(1000, 16000, 16000);
    for (size_t i = 200; i < 15800; ++i) ASSERT_NEAR(out[i], expected[i], 2e-3) << i;
}

TEST_F(EchoFiles, StereoOfEqualChannelsEqualsMono) {
    auto mono = sine(700, 48000, 9600);
    auto stereo = sine(700, 48000, 9600, 0.5, 2);
    writeCAF(path("mono.caf"), mono, 48000);
    writeCAF(path("stereo.caf"), stereo, 48000, 2);
    auto a = readCanonicalWindow({path("mono.caf"), EchoSourceKind::microphone, 9600, 48000, 0, 3200, 0, true, {}});
    auto b = readCanonicalWindow({path("stereo.caf"), EchoSourceKind::microphone, 9600, 48000, 0, 3200, 0, true, {}});
    EXPECT_EQ(a, b);
}

TEST_F(EchoFiles, SilenceOutsideTheCommittedSource) {
    writeCAF(path("sys.caf"), sine(500, 44100, 88200), 44100);
    // The window ends before the system audio starts: zeros.
    auto before = readCanonicalWindow({path("sys.caf"), EchoSourceKind::systemAudio, 88200, 44100, 0, 1600, 0.2, false, {}});
    EXPECT_EQ(before, std::vector<float>(1600, 0.0f));
    // 48000 frames committed at 48 kHz on a 44.1 kHz file are 44100 frames.
    auto edge = readCanonicalWindow({path("sys.caf"), EchoSourceKind::systemAudio, 48000, 48000, 15840, 320, 0, true, {}});
    EXPECT_NE(edge[100], 0.0f);
    for (size_t i = 160; i < 320; ++i) EXPECT_EQ(edge[i], 0.0f) << i;
}

TEST_F(EchoFiles, ReaderErrors) {
    writeCAF(path("m.caf"), sine(300, 16000, 1600), 16000);
    const std::string m = path("m.caf");
    struct Case {
        const char* name;
        CanonicalWindowRequest request;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"missing file", {path("none.caf"), EchoSourceKind::microphone, 10, 16000, 0, 10, 0, true, {}},
         ErrorKind::sourceUnavailable, "The microphone file could not be opened: "},
        {"no frames", {m, EchoSourceKind::systemAudio, 1600, 16000, 0, 0, 0, true, {}},
         ErrorKind::sourceExtentInvalid, "The system-audio read range is invalid."},
        {"zero rate", {m, EchoSourceKind::microphone, 1600, 0, 0, 10, 0, true, {}}, ErrorKind::sourceExtentInvalid,
         "The microphone read range is invalid."},
        {"nothing committed", {m, EchoSourceKind::microphone, 0, 16000, 0, 10, 0, true, {}},
         ErrorKind::sourceReadIncomplete, "The committed microphone range is not readable yet."},
        {"halo not committed", {m, EchoSourceKind::microphone, 800, 16000, 640, 160, 0, false, {}},
         ErrorKind::sourceReadIncomplete, "The committed microphone FIR future halo is not available yet."},
        {"file shorter than its extent", {m, EchoSourceKind::microphone, 3200, 16000, 1600, 160, 0, true, {}},
         ErrorKind::sourceReadIncomplete, "The committed microphone range is not reader-visible yet."},
    };
    for (const auto& c : cases) {
        auto error = readError(c.request);
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << c.name << ": " << error.what();
    }
    // The halo case succeeds once the extent has grown by 4 ms.
    EXPECT_NO_THROW(readCanonicalWindow({m, EchoSourceKind::microphone, 864, 16000, 640, 160, 0, false, {}}));
    // A system-audio horizon past the window lets a live read go on.
    EXPECT_NO_THROW(readCanonicalWindow({m, EchoSourceKind::systemAudio, 800, 16000, 640, 160, 0, false, 0.06}));
}

// A scripted engine: halves the capture, counts resets, can fail.
struct ScriptedEngine : RemoteEchoCancellationTenMillisecondEngine {
    int* resets;
    int failEvery;
    bool nonFinite;
    int frames = 0;
    ScriptedEngine(int* r, int fail = 0, bool nan = false) : resets(r), failEvery(fail), nonFinite(nan) {}
    void resetAdaptiveState() override { ++*resets; }
    void processFrame(std::span<const float> render, std::span<const float> capture, std::span<float> out) override {
        ++frames;
        if (failEvery && frames % failEvery == 0) throw std::runtime_error("engine broke");
        for (size_t i = 0; i < 160; ++i) out[i] = nonFinite ? NAN : capture[i] * 0.5f + render[i] * 0.0f;
    }
};

struct ProcessorRun {
    RemoteEchoCancellationConfiguration configuration;
    std::optional<RecordingCommittedAudioExtent> render, capture;
    uint64_t hostTime = 0;
    int resets = 0;
    std::unique_ptr<RemoteEchoCancellationIncrementalProcessor> processor;

    void make(std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> engine = nullptr) {
        if (!engine) engine = std::make_unique<ScriptedEngine>(&resets);
        processor = std::make_unique<RemoteEchoCancellationIncrementalProcessor>(
            configuration, std::move(engine), [this] { return render; }, [this] { return capture; },
            [this] { return hostTime; });
    }
};

class EchoProcessor : public EchoFiles {
protected:
    void SetUp() override {
        mic = sine(250, 16000, 32000, 0.4);
        sys = sine(900, 48000, 96000, 0.3);
        writeCAF(path("mic.caf"), mic, 16000);
        writeCAF(path("sys.caf"), sys, 48000);
        micStored = readAll(path("mic.caf"));
        run.configuration.renderURL = path("sys.caf");
        run.configuration.captureURL = path("mic.caf");
        run.configuration.cleanedCaptureURL = path("clean.caf");
        run.configuration.renderStartSecondsRelativeToCapture = 0.0;
        run.capture = RecordingCommittedAudioExtent{32000, 16000};
        run.render = RecordingCommittedAudioExtent{96000, 48000};
    }
    std::vector<float> mic, sys, micStored;
    ProcessorRun run;
};

TEST_F(EchoProcessor, RefusesToOverwriteACaptureFile) {
    run.configuration.cleanedCaptureURL = dir.str() + "/./mic.caf";
    run.make();
    auto before = std::filesystem::file_size(path("mic.caf"));
    auto snapshot = run.processor->start();
    EXPECT_EQ(snapshot.state, RemoteEchoCancellationProcessorState::failedOpen);
    EXPECT_EQ(snapshot.fatalErrorDescription,
              "The cleaned microphone file must not overwrite either authoritative capture file.");
    EXPECT_EQ(std::filesystem::file_size(path("mic.caf")), before);
    EXPECT_EQ(run.processor->processAvailableAudio(true), snapshot);
}

TEST_F(EchoProcessor, ConfigurationChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(RemoteEchoCancellationConfiguration&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"alignment", [](auto& c) { c.renderStartSecondsRelativeToCapture = INFINITY; c.maximumCanonicalFramesPerRead = 0; },
         "The system-audio alignment must be finite."},
        {"read size", [](auto& c) { c.maximumCanonicalFramesPerRead = 0; }, "The echo-cancellation read size must be positive."},
        {"live batch", [](auto& c) { c.maximumCanonicalFramesPerLiveInvocation = 0; },
         "The echo-cancellation live batch size must be positive."},
        {"retries", [](auto& c) { c.maximumConsecutiveLiveReadRetries = 0; },
         "The echo-cancellation live read retry limit must be positive."},
        {"holdback", [](auto& c) { c.renderSilenceHoldbackSeconds = -0.1; },
         "The system-audio silence holdback must be finite and nonnegative."},
    };
    for (const auto& c : cases) {
        ProcessorRun r;
        r.configuration = run.configuration;
        c.change(r.configuration);
        r.make();
        EXPECT_EQ(r.processor->start().fatalErrorDescription, c.text) << c.name;
    }
}

TEST_F(EchoProcessor, AlignmentFromHostTimes) {
    run.configuration.renderStartSecondsRelativeToCapture.reset();
    const std::pair<uint64_t, double> cases[] = {{5'000'000'000, 0.0}, {5'250'000'000, 0.25}, {4'900'000'000, -0.1}};
    for (auto [renderOrigin, expected] : cases) {
        run.configuration.captureTimelineOriginHostTime = 5'000'000'000;
        run.configuration.renderTimelineOriginHostTime = renderOrigin;
        run.make();
        EXPECT_DOUBLE_EQ(run.processor->alignment().renderStartSecondsRelativeToCapture, expected);
    }
}

TEST_F(EchoProcessor, MissingCaptureExtentWaitsLiveAndFailsFinal) {
    run.capture.reset();
    run.hostTime = 10'000'000'000;
    run.make();
    auto live = run.processor->processAvailableAudio(false);
    EXPECT_EQ(live.state, RemoteEchoCancellationProcessorState::ready);
    EXPECT_EQ(live.outputFrameCount, 0);
    auto final = run.processor->processAvailableAudio(true);
    EXPECT_EQ(final.state, RemoteEchoCancellationProcessorState::failedOpen);
    EXPECT_EQ(final.fatalErrorDescription, "The committed microphone extent is unavailable.");
}

TEST_F(EchoProcessor, FinalCallWritesEveryFrameWithAPartialLastOne) {
    writeCAF(path("mic.caf"), std::vector<float>(mic.begin(), mic.begin() + 16050), 16000);
    run.capture = RecordingCommittedAudioExtent{16050, 16000};
    run.make();
    auto snapshot = run.processor->processAvailableAudio(true);
    ASSERT_EQ(snapshot.state, RemoteEchoCancellationProcessorState::finished) << *snapshot.fatalErrorDescription;
    EXPECT_EQ(snapshot.outputFrameCount, 16050);
    EXPECT_EQ(snapshot.committedExtent, (RecordingCommittedAudioExtent{16050, 16000}));
    EXPECT_EQ(snapshot.processedTenMillisecondFrameCount, 101);
    EXPECT_EQ(snapshot.zeroReferenceTenMillisecondFrameCount, 0);
    EXPECT_EQ(run.resets, 1);
    auto out = readAll(path("clean.caf"));
    ASSERT_EQ(out.size(), 16050u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], micStored[i] * 0.5f, 1.0f / 16384) << i;
}

TEST_F(EchoProcessor, NoRenderExtentMeansZeroReferenceEverywhere) {
    run.render.reset();
    run.make();
    auto s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.state, RemoteEchoCancellationProcessorState::finished);
    EXPECT_EQ(s.processedTenMillisecondFrameCount, 200);
    EXPECT_EQ(s.zeroReferenceTenMillisecondFrameCount, 200);
}

TEST_F(EchoProcessor, PostSessionIntervalsLimitTheEngine) {
    // No interval: the microphone as it is, nothing processed.
    run.configuration.postSessionAECIntervals = std::vector<RecordingPostSessionAECInterval>{};
    run.make();
    auto s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.processedTenMillisecondFrameCount, 0);
    EXPECT_EQ(s.fallbackTenMillisecondFrameCount, 0);
    EXPECT_EQ(s.zeroReferenceTenMillisecondFrameCount, 0);
    auto out = readAll(path("clean.caf"));
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], micStored[i], 1.0f / 32768) << i;

    // Two intervals: frames inside are processed, a straddling frame is raw,
    // and each stretch after raw audio starts with a reset.
    std::filesystem::remove(path("clean.caf"));
    run.resets = 0;
    run.configuration.postSessionAECIntervals =
        std::vector<RecordingPostSessionAECInterval>{{0.1, 0.205}, {1.0, 1.5}, {NAN, 2}};
    run.make();
    s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.processedTenMillisecondFrameCount, 10 + 50);
    EXPECT_EQ(run.resets, 1 + 2);
    out = readAll(path("clean.caf"));
    EXPECT_NEAR(out[1700], micStored[1700] * 0.5f, 1.0f / 16384);  // inside the first
    EXPECT_NEAR(out[3250], micStored[3250], 1.0f / 32768);         // straddles 0.205
}

TEST_F(EchoProcessor, EngineFailuresFallBackToTheMicrophone) {
    run.make(std::make_unique<ScriptedEngine>(&run.resets, 1));
    auto s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.state, RemoteEchoCancellationProcessorState::finished);
    EXPECT_EQ(s.fallbackTenMillisecondFrameCount, s.processedTenMillisecondFrameCount);
    EXPECT_EQ(s.firstEngineErrorDescription, "engine broke");
    auto out = readAll(path("clean.caf"));
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], micStored[i], 1.0f / 32768) << i;

    std::filesystem::remove(path("clean.caf"));
    run.make(std::make_unique<ScriptedEngine>(&run.resets, 0, true));
    s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.fallbackTenMillisecondFrameCount, 200);
    EXPECT_EQ(s.firstEngineErrorDescription, "The echo canceller returned non-finite audio.");
}

TEST_F(EchoProcessor, LiveCallsAdvanceInBoundedStepsAndFinish) {
    run.configuration.renderStartSecondsRelativeToCapture.reset();  // host-time alignment
    run.configuration.captureTimelineOriginHostTime = 1'000'000'000;
    run.configuration.renderTimelineOriginHostTime = 1'000'000'000;
    run.hostTime = 2'500'000'000ull;  // 1.5 s in: render follows its reach
    run.capture = RecordingCommittedAudioExtent{24000, 16000};
    run.render = RecordingCommittedAudioExtent{48000, 48000};  // 1 s of system audio
    run.make();
    EXPECT_EQ(run.processor->start().state, RemoteEchoCancellationProcessorState::ready);
    auto s = run.processor->processAvailableAudio(false);
    EXPECT_EQ(s.state, RemoteEchoCancellationProcessorState::running);
    EXPECT_EQ(s.outputFrameCount, 15840);  // render reach 1 s - 4 ms, in whole frames
    s = run.processor->processAvailableAudio(false);
    EXPECT_EQ(s.outputFrameCount, 15840) << "waits for the render audio";
    EXPECT_EQ(s.zeroReferenceTenMillisecondFrameCount, 0);

    run.hostTime += 10'000'000'000ull;  // the holdback has passed: render counts as silence
    s = run.processor->processAvailableAudio(false);
    EXPECT_EQ(s.outputFrameCount, 23840) << "capture limit: 1.5 s - 4 ms, in whole frames";
    // 49 frames lie past the committed render audio; the one before them was
    // cancelled against a filter that reached past it, and counts too.
    EXPECT_EQ(s.zeroReferenceTenMillisecondFrameCount, 50);
    EXPECT_EQ(run.resets, 1);

    s = run.processor->processAvailableAudio(true);
    EXPECT_EQ(s.state, RemoteEchoCancellationProcessorState::finished);
    EXPECT_EQ(s.outputFrameCount, 24000);
    auto out = readAll(path("clean.caf"));
    ASSERT_EQ(out.size(), 24000u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], micStored[i] * 0.5f, 1.0f / 16384) << i;
}

TEST_F(EchoProcessor, LiveReadsThatNeverBecomeReadableFailOpenAfterTheLimit) {
    writeCAF(path("mic.caf"), std::vector<float>(100, 0.1f), 16000);
    run.capture = RecordingCommittedAudioExtent{64000, 16000};  // more than the file holds
    run.hostTime = 100'000'000'000;
    run.make();
    RemoteEchoCancellationProcessorSnapshot s;
    for (int i = 1; i <= 8; ++i) {
        s = run.processor->processAvailableAudio(false);
        if (i < 8) { ASSERT_EQ(s.state, RemoteEchoCancellationProcessorState::running) << i; }
    }
    EXPECT_EQ(s.state, RemoteEchoCancellationProcessorState::failedOpen);
    EXPECT_EQ(s.fatalErrorDescription, "An AEC source did not become readable after 8 live attempts: The committed "
                                       "microphone range is not reader-visible yet.");
}

TEST(EchoFrameCounts, FloorsAndCanonicalCounts) {
    const std::pair<double, int64_t> floors[] = {{0, 0}, {-3, 0}, {NAN, 0}, {INFINITY, 0}, {2.5, 2},
                                                 {2.9999999999999996, 3}, {9.3e18, std::numeric_limits<int64_t>::max()}};
    for (auto [x, expected] : floors) EXPECT_EQ(tolerantFrameFloor(x), expected) << x;
    struct Case {
        int64_t frames;
        double rate;
        int64_t expected;
    };
    const Case counts[] = {{48000, 48000, 16000},      {44100, 44100, 16000}, {44099, 44100, 15999},
                           {1, 44100, 0},              {32000, 16000, 32000}, {100, 7999.5, 200},
                           {std::numeric_limits<int64_t>::max(), 16000, std::numeric_limits<int64_t>::max()}};
    for (const auto& c : counts) EXPECT_EQ(canonicalFrameCount(c.frames, c.rate), c.expected) << c.frames << "@" << c.rate;
}

}  // namespace
}  // namespace velnor::capture
