#include "tests/speechkit/audio/audio_files.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace sondrel::test {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-audio-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeToneFile(const std::filesystem::path& file, int rate, int channels, long frames, double hz) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!out) throw std::runtime_error(sf_strerror(nullptr));
    std::vector<float> data(static_cast<size_t>(frames * channels));
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(i * channels + c)] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    sf_writef_float(out, data.data(), frames);
    sf_close(out);
}

}  // namespace sondrel::test
