// The diarization audio reader over real CAF files, some still growing.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/audio_file.h"
#include "speech/diarization/live/session_diarization_audio_reader.h"
#include "speech/diarization/session_diarization.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using E = SessionDiarizationControllerError;

// A mono PCM16 file of a slow ramp, left open so it can grow.
std::unique_ptr<platform::audio::CAFFileWriter> recording(const fs::path& path, double rate, uint32_t frames) {
    auto writer = platform::audio::CAFFileWriter::create(path.string(), rate, 1);
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; ++i) pcm[i] = int16_t(std::lround(8000 * std::sin(i * 0.01)));
    writer->write(pcm.data(), frames);
    return writer;
}

E::Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no controller error";
    return E::Kind::sessionNotFound;
}

struct ReaderTest : ::testing::Test {
    fs::path folder = fs::path(velnor::test::makeTempDir("diarization-reader"));
    SessionDiarizationAudioReader reader;
    UUID session = UUID::random(), generation = UUID::random();
    SessionDiarizationAudioStreamID stream{session, generation, 0, AudioTrackKind::mic};
};

TEST_F(ReaderTest, ASixteenKilohertzFileIsReadFrameForFrameAndRangesMustFollowEachOther) {
    auto writer = recording(folder / "a.caf", 16000, 32000);
    const fs::path path = folder / "a.caf";
    EXPECT_EQ(SessionDiarizationAudioReader::readFileInfo(path), (SessionDiarizationAudioFileInfo{32000, 16000}));
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 16000, 100, 200); }), E::Kind::invalidSourceRange);
    const auto first = reader.read(stream, path, 16000, 0, 16000);
    ASSERT_EQ(first.size(), 16000u);
    EXPECT_FLOAT_EQ(first[100], float(std::lround(8000 * std::sin(1.0))) / 32768.0f);
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 16000, 0, 16000); }), E::Kind::invalidSourceRange);
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 16000, 16001, 20000); }), E::Kind::invalidSourceRange);
    // Beyond the file's present length: refused, and the stream stays put
    // until the file has grown.
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 16000, 16000, 40000); }), E::Kind::invalidAudioFormat);
    std::vector<int16_t> more(8000, 100);
    writer->write(more.data(), 8000);
    EXPECT_EQ(reader.read(stream, path, 16000, 16000, 40000).size(), 24000u);
    EXPECT_TRUE(reader.finish(stream).empty());
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 16000, 40000, 40001); }), E::Kind::invalidSourceRange);
}

TEST_F(ReaderTest, AFortyEightKilohertzStreamContinuesOneConversionAcrossRangesAndFlushesItsTail) {
    auto writer = recording(folder / "b.caf", 48000, 48000 * 3);
    const fs::path path = folder / "b.caf";
    size_t total = 0;
    for (int64_t start = 0; start < 48000 * 3; start += 48000) {
        const auto part = reader.read(stream, path, 48000, start, start + 48000);
        EXPECT_LE(part.size(), 16000u + 1024u);
        total += part.size();
    }
    const auto tail = reader.finish(stream);
    EXPECT_EQ(total + tail.size(), 48000u);
    EXPECT_TRUE(reader.finish(stream).empty());
    // The same stream with another file or rate is refused.
    auto other = recording(folder / "c.caf", 48000, 100);
    EXPECT_EQ(kindOf([&] { reader.read(stream, folder / "c.caf", 48000, 0, 10); }), E::Kind::invalidAudioFormat);
    EXPECT_EQ(kindOf([&] { reader.read(stream, path, 44100, 0, 10); }), E::Kind::invalidAudioFormat);
}

TEST_F(ReaderTest, DiscardingAGenerationRestartsItsStreamsAndLeavesOthers) {
    auto writer = recording(folder / "d.caf", 16000, 1000);
    const fs::path path = folder / "d.caf";
    const SessionDiarizationAudioStreamID otherGeneration{session, UUID::random(), 0, AudioTrackKind::mic};
    reader.read(stream, path, 16000, 0, 500);
    reader.read(otherGeneration, path, 16000, 0, 500);
    reader.discard(session, generation);
    EXPECT_EQ(reader.read(stream, path, 16000, 0, 500).size(), 500u);
    EXPECT_EQ(kindOf([&] { reader.read(otherGeneration, path, 16000, 0, 500); }), E::Kind::invalidSourceRange);
    EXPECT_EQ(reader.read(otherGeneration, path, 16000, 500, 1000).size(), 500u);
    EXPECT_EQ(kindOf([&] { reader.finish({session, generation, 9, AudioTrackKind::mic}); }),
              E::Kind::invalidSourceRange);
    EXPECT_EQ(kindOf([&] { SessionDiarizationAudioReader::readFileInfo(folder / "missing.caf"); }),
              E::Kind::audioFileMissing);
}

}  // namespace
}  // namespace velnor
