#include "tests/support/pulse_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"

extern char** environ;

namespace velnor::test {

namespace {

std::string runtimeDir() {
    if (const char* d = std::getenv("VELNOR_PULSE_RUNTIME_DIR"); d && *d) return d;
    return std::string(VELNOR_TEST_BINARY_DIR) + "/pulse-runtime";
}

// Runs argv; the exit status, or -1 when it ran out of time (then killed).
int run(const std::vector<std::string>& args, std::chrono::milliseconds cap, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 127;
    auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string ensurePulseHarness() {
    std::string dir = runtimeDir();
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);
    std::string log = dir + ".start.log";
    int rc = run({std::string(VELNOR_TEST_SOURCE_DIR) + "/scripts/pulse-test-server", "start", dir, "30"},
                 std::chrono::seconds(20), log);
    if (rc == 0) return {};
    return "the test sound server could not be started (scripts/pulse-test-server start " + dir +
           "): " + readText(log);
}

std::optional<std::string> playIntoSink(const std::string& file, const std::string& sink,
                                        std::chrono::milliseconds cap) {
    // A short latency: a null sink renders its clients this far ahead of time.
    int rc = run({"paplay", "--latency-msec=20", "--device=" + sink, file}, cap);
    if (rc == 0) return std::nullopt;
    if (rc == -1) return "paplay did not finish in time";
    return "paplay failed with status " + std::to_string(rc);
}

std::optional<std::string> pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = runtimeDir() + ".pactl." + std::to_string(::getpid());
    int rc = run(argv, std::chrono::seconds(10), out);
    std::string text = readText(out);
    ::unlink(out.c_str());
    if (rc != 0) return std::nullopt;
    return text;
}

void writeToneFile(const std::string& path, double frequencyHz, double amplitude, double seconds, int sampleRate) {
    size_t frames = size_t(seconds * sampleRate);
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequencyHz * double(i) / sampleRate)));
    auto put32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream o(path, std::ios::binary);
    uint32_t dataBytes = uint32_t(frames * 2);
    o.write("RIFF", 4);
    put32(o, 36 + dataBytes);
    o.write("WAVEfmt ", 8);
    put32(o, 16);
    put16(o, 1);
    put16(o, 1);
    put32(o, uint32_t(sampleRate));
    put32(o, uint32_t(sampleRate * 2));
    put16(o, 2);
    put16(o, 16);
    o.write("data", 4);
    put32(o, dataBytes);
    o.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(dataBytes));
}

std::optional<std::string> writeSpeechFile(const std::string& path, const std::string& text) {
    int rc = run({"espeak-ng", "-w", path, text}, std::chrono::seconds(20));
    if (rc != 0) return "espeak-ng failed with status " + std::to_string(rc);
    return std::nullopt;
}

MonoAudio readMono(const std::string& path) {
    MonoAudio out;
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return out;
    out.sampleRate = reader->sampleRate();
    uint32_t channels = reader->channelCount();
    int64_t length = reader->length();
    std::vector<float> frames(size_t(length) * channels);
    int64_t at = 0;
    while (at < length) {
        uint32_t n = reader->read(at, uint32_t(std::min<int64_t>(length - at, 65536)), frames.data() + at * channels);
        if (n == 0) break;
        at += n;
    }
    out.samples.resize(size_t(at));
    for (int64_t i = 0; i < at; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < channels; ++c) sum += frames[size_t(i) * channels + c];
        out.samples[size_t(i)] = sum / float(channels);
    }
    return out;
}

}  // namespace velnor::test
