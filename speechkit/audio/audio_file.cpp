#include "speechkit/audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/error.h"

namespace sondrel {

using platform::foundation::PlatformError;

struct AudioFileReader::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);  // closes the descriptor too
    }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, "open");
    SF_INFO info{};
    handle_->file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!handle_->file) {
        // libsndfile has closed the descriptor already (it owned it); closing
        // it again could close a descriptor another thread just opened.
        throw PlatformError("sndfile", sf_error(nullptr), sf_strerror(nullptr));
    }
    sampleRate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames;
}

AudioFileReader::~AudioFileReader() = default;

std::vector<float> AudioFileReader::read(int64_t frames) {
    if (frames <= 0 || channels_ <= 0) return {};
    std::vector<float> data(static_cast<size_t>(frames * channels_));
    const sf_count_t got = sf_readf_float(handle_->file, data.data(), frames);
    if (got < 0 || (got == 0 && sf_error(handle_->file) != SF_ERR_NO_ERROR))
        throw PlatformError("sndfile", sf_error(handle_->file), sf_strerror(handle_->file));
    data.resize(static_cast<size_t>(got * channels_));
    position_ += got;
    return data;
}

std::vector<float> downmixInterleaved(const std::vector<float>& interleaved, int channels) {
    if (channels <= 1) return interleaved;
    const size_t frames = interleaved.size() / static_cast<size_t>(channels);
    std::vector<float> mono(frames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[i] = sum * scale;
    }
    return mono;
}

}  // namespace sondrel
