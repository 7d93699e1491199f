#include "tests/capture/echo_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"

extern char** environ;

namespace velnor::capture::echotest {

int runProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool programExists(const std::string& name) {
    return runProgram({"sh", "-c", "command -v " + name}, 10) == 0;
}

void writeCAF(const std::string& path, const std::vector<float>& interleaved, double sampleRate, uint32_t channels) {
    auto writer = platform::audio::CAFFileWriter::create(path, sampleRate, channels);
    std::vector<int16_t> pcm(interleaved.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        float v = std::max(-1.0f, std::min(interleaved[i], 32767.0f / 32768.0f));
        pcm[i] = int16_t(std::lround(v * 32768.0f));
    }
    if (!pcm.empty()) writer->write(pcm.data(), uint32_t(pcm.size() / channels));
    writer->close();
}

std::vector<float> readAll(const std::string& path, double* sampleRate, uint32_t* channels) {
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) throw std::runtime_error("cannot open " + path);
    if (sampleRate) *sampleRate = reader->sampleRate();
    if (channels) *channels = reader->channelCount();
    std::vector<float> out(size_t(reader->length()) * reader->channelCount());
    int64_t done = 0;
    while (done < reader->length()) {
        uint32_t got = reader->read(done, uint32_t(reader->length() - done), out.data() + done * reader->channelCount());
        if (got == 0) break;
        done += got;
    }
    out.resize(size_t(done) * reader->channelCount());
    return out;
}

std::vector<float> speech(const std::string& directory, const std::string& text, const std::string& voice) {
    static int counter = 0;
    std::string wav = directory + "/speech-" + std::to_string(++counter) + ".wav";
    if (runProgram({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text}) != 0)
        throw std::runtime_error("espeak-ng failed");
    double rate = 0;
    uint32_t channels = 0;
    std::vector<float> samples = readAll(wav, &rate, &channels);
    std::vector<float> mono(samples.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * channels];
    if (rate == 16000) return mono;
    auto converter = platform::audio::SampleRateConverter::make(rate, 16000, 1);
    std::vector<float> out;
    converter->process(mono.data(), mono.size(), out);
    converter->flush(out);
    return out;
}

}  // namespace velnor::capture::echotest
