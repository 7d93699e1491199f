// Audio conversion, WAV encoding and the mel front end.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/foundation/error.h"
#include "speechkit/audio/audio_converter.h"
#include "speechkit/audio/audio_mel_spectrogram.h"
#include "tests/speechkit/audio/audio_files.h"

namespace sondrel {
namespace {

int16_t sampleAt(const std::vector<uint8_t>& wav, size_t i) {
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    return v;
}
uint32_t u32At(const std::vector<uint8_t>& wav, size_t at) {
    uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
}

TEST(AudioWAVTest, HeaderAndSampleConversion) {
    const auto empty = AudioWAV::data({}, 24000, true);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32At(empty, 24), 24000u);
    EXPECT_EQ(u32At(empty, 28), 48000u);
    EXPECT_EQ(u32At(empty, 40), 0u);

    const auto normalised = AudioWAV::data({0.5f, -0.25f}, 16000, true);
    EXPECT_EQ(u32At(normalised, 40), 4u);
    EXPECT_EQ(sampleAt(normalised, 0), 32767);
    EXPECT_EQ(sampleAt(normalised, 1), -16383);

    const auto raw = AudioWAV::data({1.5f, -1.5f, -1.0f, std::nanf(""), 0.25f}, 16000, false);
    EXPECT_EQ(sampleAt(raw, 0), 32767);
    EXPECT_EQ(sampleAt(raw, 1), -32767);
    EXPECT_EQ(sampleAt(raw, 2), -32767);
    EXPECT_EQ(sampleAt(raw, 3), 32767);
    EXPECT_EQ(sampleAt(raw, 4), 8191);
}

TEST(AudioConverterTest, ResampleShortcutsAndManualPath) {
    const AudioConverter converter;
    const std::vector<float> input{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(converter.resample(input, 16000), input);
    EXPECT_TRUE(converter.resample({}, 44100).empty());

    // Six channels at 48 kHz: channel average, then linear interpolation at 3i.
    AudioPCMBuffer six{AudioFormat{48000, 6, AudioCommonFormat::float32, false}, {}};
    for (int c = 0; c < 6; ++c) {
        std::vector<float> channel(4800);
        for (int i = 0; i < 4800; ++i) channel[static_cast<size_t>(i)] = static_cast<float>(c + i) * 0.001f;
        six.channels.push_back(channel);
    }
    const auto out = converter.resampleBuffer(six);
    ASSERT_EQ(out.size(), 1600u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{700}, size_t{1599}})
        EXPECT_NEAR(out[i], (2.5f + 3.0f * static_cast<float>(i)) * 0.001f, 1e-5) << i;

    // A buffer already in the target format is copied as it is.
    AudioPCMBuffer target{AudioFormat{}, {{0.5f, -0.5f}}};
    EXPECT_EQ(converter.resampleBuffer(target), (std::vector<float>{0.5f, -0.5f}));
}

TEST(AudioConverterTest, StereoBufferKeepsATone) {
    const AudioConverter converter;
    AudioPCMBuffer stereo{AudioFormat{48000, 2, AudioCommonFormat::float32, false}, {}};
    std::vector<float> left(4800), right(4800);
    for (int i = 0; i < 4800; ++i) {
        left[static_cast<size_t>(i)] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
        right[static_cast<size_t>(i)] = left[static_cast<size_t>(i)];
    }
    stereo.channels = {left, right};
    const auto out = converter.resampleBuffer(stereo);
    ASSERT_NEAR(static_cast<double>(out.size()), 1600, 2);
    // Away from the edges the tone comes out at 16 kHz with its amplitude.
    for (size_t i = 400; i < 1200; i += 37)
        EXPECT_NEAR(out[i], 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0), 0.02) << i;
}

TEST(AudioConverterTest, ReadsFilesOfAnyRateAndChannelCount) {
    test::TempFolder folder;
    const AudioConverter converter;
    const struct {
        int rate;
        int channels;
    } cases[] = {{16000, 1}, {8000, 1}, {44100, 2}, {48000, 3}};
    for (const auto& c : cases) {
        const auto file = folder.path() / ("tone-" + std::to_string(c.rate) + ".wav");
        test::writeToneFile(file, c.rate, c.channels, c.rate /* one second */, 300);
        const auto samples = converter.resampleAudioFile(file);
        EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 2) << c.rate;
        for (size_t i = 2000; i < 14000; i += 997)
            EXPECT_NEAR(samples[i], 0.4 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 16000.0), 0.03)
                << c.rate << " " << i;
    }
    const auto empty = folder.path() / "empty.wav";
    test::writeToneFile(empty, 16000, 1, 0, 300);
    EXPECT_TRUE(converter.resampleAudioFile(empty).empty());

    try {
        converter.resampleAudioFile(folder.path() / "missing.wav");
        FAIL();
    } catch (const platform::foundation::PlatformError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    std::ofstream(folder.path() / "noise.wav") << "not audio at all";
    auto openDescriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const size_t before = openDescriptors();
    for (int i = 0; i < 10; ++i)
        EXPECT_THROW(converter.resampleAudioFile(folder.path() / "noise.wav"), platform::foundation::PlatformError);
    EXPECT_EQ(openDescriptors(), before) << "a refused file leaves no descriptor open";
}

TEST(AudioMelSpectrogramTest, FrameCountsPaddingAndFloors) {
    AudioMelSpectrogram mel(16000, 80, 512, 160, 400, 0.97f, 1, 1e-5f, AudioMelSpectrogram::LogFloorMode::clamped);
    const std::vector<float> second(16000, 0.0f);
    auto centred = mel.computeFlatTransposed(second.data(), second.size());
    EXPECT_EQ(centred.melLength, 101);
    EXPECT_EQ(centred.numFrames, 101);
    for (float v : centred.mel) EXPECT_FLOAT_EQ(v, std::log(1e-5f));

    const auto none = mel.computeFlatTransposed(second.data(), 0);
    EXPECT_EQ(none.melLength, 0);
    EXPECT_EQ(none.numFrames, 1);
    EXPECT_EQ(none.mel, std::vector<float>(80, 0.0f));

    using Mode = AudioMelSpectrogram::PaddingMode;
    EXPECT_EQ(mel.computeFlatTransposed(second.data(), 511, 0, Mode::prePadded).melLength, 1);
    EXPECT_EQ(mel.computeFlatTransposed(second.data(), 300, 0, Mode::prePadded).melLength, 0);

    AudioMelSpectrogram padded(16000, 80, 512, 160, 400, 0.97f, 4, 5.960464477539063e-08f,
                               AudioMelSpectrogram::LogFloorMode::additive);
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000);
    const auto layout = padded.computeFlatTransposed(tone.data(), tone.size());
    EXPECT_EQ(layout.melLength, 101);
    EXPECT_EQ(layout.numFrames, 104);
    for (size_t i = 101 * 80; i < 104 * 80; ++i) ASSERT_EQ(layout.mel[i], 0.0f);

    const auto forced = padded.computeFlatTransposed(tone.data(), tone.size(), 0, Mode::center, 120);
    EXPECT_EQ(forced.melLength, 120);
    EXPECT_FLOAT_EQ(forced.mel[119 * 80], std::log(0.0f + 5.960464477539063e-08f));

    // The band holding 1 kHz carries the tone's energy.
    const auto flat = padded.computeFlat(tone.data(), tone.size());
    const int l = flat.numFrames;
    int loudest = 0;
    for (int j = 1; j < 80; ++j)
        if (flat.mel[static_cast<size_t>(50 + l * j)] > flat.mel[static_cast<size_t>(50 + l * loudest)]) loudest = j;
    const float lowHz = AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(8000) * loudest / 81);
    const float highHz = AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(8000) * (loudest + 2) / 81);
    EXPECT_LT(lowHz, 1000);
    EXPECT_GT(highHz, 1000);
    // Band-major and frame-major hold the same values.
    EXPECT_FLOAT_EQ(flat.mel[static_cast<size_t>(50 + l * 7)], layout.mel[50 * 80 + 7]);

    // The previous sample changes only the first frames.
    const auto a = padded.computeFlatTransposed(tone.data(), tone.size(), 0.0f);
    const auto b = padded.computeFlatTransposed(tone.data(), tone.size(), 0.9f);
    EXPECT_NE(a.mel[0 * 80 + 3], b.mel[0 * 80 + 3]);
    for (size_t i = 5 * 80; i < 101 * 80; ++i) ASSERT_EQ(a.mel[i], b.mel[i]);
}

TEST(AudioMelSpectrogramTest, WindowsAndWholeClips) {
    const auto symmetric = AudioMelSpectrogram::makeHannWindow(400, false);
    EXPECT_FLOAT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6);
    EXPECT_NEAR(symmetric[150], symmetric[249], 1e-6);
    const auto periodic = AudioMelSpectrogram::makeHannWindow(400, true);
    EXPECT_FLOAT_EQ(periodic[0], 0.0f);
    EXPECT_NEAR(periodic[200], 1.0f, 1e-6);
    EXPECT_NEAR(periodic[399], periodic[1], 1e-6);
    EXPECT_TRUE(AudioMelSpectrogram::makeHannWindow(0, false).empty());

    AudioMelSpectrogram mel(16000, 40, 512, 160, 400);
    // (n - 400) / 160 truncates toward zero: 399 samples still make a frame, 200 do not.
    EXPECT_EQ(mel.compute(std::vector<float>(399, 0.1f)).melLength, 1);
    EXPECT_EQ(mel.compute(std::vector<float>(200, 0.1f)).melLength, 0);
    const auto clip = mel.compute(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(clip.melLength, (16000 - 400) / 160 + 1);
    ASSERT_EQ(clip.mel.size(), 1u);
    EXPECT_EQ(clip.mel[0].size(), 40u);

    // An nFFT the DFT cannot take gives floor output, not an error.
    AudioMelSpectrogram odd(16000, 40, 500, 160, 400, 0, 1, 1e-5f, AudioMelSpectrogram::LogFloorMode::clamped);
    std::vector<float> tone(4000, 0.5f);
    const auto out = odd.computeFlatTransposed(tone.data(), tone.size());
    for (float v : out.mel) ASSERT_FLOAT_EQ(v, std::log(1e-5f));

    // Each triangle of the bank has unit area in Hz.
    const auto bank = AudioMelSpectrogram::makeMelFilterbank(4096, 20, 16000, 0, 8000);
    for (const auto& row : bank) {
        double area = 0;
        for (float w : row) area += w * (16000.0 / 4096.0);
        EXPECT_NEAR(area, 1.0, 0.05);
    }
}

}  // namespace
}  // namespace sondrel
