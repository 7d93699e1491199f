#include "tests/capture/sound_server_tracks.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"

namespace velnor::capture::soundtest {

using namespace std::chrono_literals;

Player::Player(const std::string& file, const char* sink) {
    process_.start("paplay", {QString("--device=") + sink, QString::fromStdString(file)});
    started_ = process_.waitForStarted(5000);
}

Player::~Player() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

void wait(std::chrono::milliseconds duration) {
    auto sleeping = platform::async::sleepFor(duration);
    platform::async::test::waitFor(sleeping, duration + 5s);
}

bool Player::finish(std::chrono::milliseconds cap) {
    for (auto waited = 0ms; process_.state() != QProcess::NotRunning && waited < cap; waited += 100ms) wait(100ms);
    return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
}

Track readTrack(const std::string& path) {
    Track t;
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return t;
    t.sampleRate = reader->sampleRate();
    t.channels = reader->channelCount();
    std::vector<float> block(4096 * t.channels);
    for (int64_t at = 0;;) {
        const uint32_t got = reader->read(at, 4096, block.data());
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i) t.mono.push_back(block[i * t.channels]);
        at += got;
    }
    return t;
}

double rms(const Track& t, double fromSeconds, double toSeconds) {
    const size_t a = size_t(std::max(0.0, fromSeconds) * t.sampleRate);
    const size_t b = std::min(t.mono.size(), size_t(std::max(0.0, toSeconds) * t.sampleRate));
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(t.mono[i]) * t.mono[i];
    return std::sqrt(sum / double(b - a));
}

double frequency(const Track& t, double fromSeconds, double toSeconds) {
    const size_t a = size_t(fromSeconds * t.sampleRate), b = std::min(t.mono.size(), size_t(toSeconds * t.sampleRate));
    std::optional<size_t> first, last;
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i)
        if (t.mono[i - 1] < 0 && t.mono[i] >= 0) {
            if (!first) first = i;
            else ++crossings;
            last = i;
        }
    if (!first || crossings == 0) return 0;
    return crossings * t.sampleRate / double(*last - *first);
}

}  // namespace velnor::capture::soundtest
