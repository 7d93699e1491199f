#include "platform/audio/float_audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/foundation/error.h"

namespace platform::audio {

std::unique_ptr<FloatAudioFileWriter> FloatAudioFileWriter::create(const std::string& path, double sampleRate,
                                                                   uint32_t channels) {
    if (channels == 0 || !std::isfinite(sampleRate) || !(sampleRate > 0) || sampleRate > 2147483647.0)
        throw foundation::PlatformError::posix(EINVAL, "FloatAudioFileWriter");
    // Exclusive create, no symbolic link followed: never replaces a file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw foundation::PlatformError::posix(errno, "open");
    SF_INFO info{};
    info.samplerate = int(std::lround(sampleRate));
    info.channels = int(channels);
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        ::close(fd);
        throw foundation::PlatformError("sndfile", sf_error(nullptr), sf_strerror(nullptr));
    }
    std::unique_ptr<FloatAudioFileWriter> writer(new FloatAudioFileWriter());
    writer->file_ = file;
    writer->channels_ = channels;
    return writer;
}

FloatAudioFileWriter::~FloatAudioFileWriter() {
    try {
        close();
    } catch (...) {
    }
}

void FloatAudioFileWriter::write(const float* interleaved, uint32_t frames) {
    if (!file_) throw foundation::PlatformError::posix(EBADF, "write");
    auto* file = static_cast<SNDFILE*>(file_);
    sf_count_t written = sf_writef_float(file, interleaved, sf_count_t(frames));
    if (written != sf_count_t(frames)) throw foundation::PlatformError("sndfile", sf_error(file), sf_strerror(file));
    frames_ += written;
}

void FloatAudioFileWriter::close() {
    if (!file_) return;
    auto* file = static_cast<SNDFILE*>(file_);
    file_ = nullptr;
    sf_write_sync(file);
    if (int rc = sf_close(file); rc != 0) throw foundation::PlatformError("sndfile", rc, sf_error_number(rc));
}

}  // namespace platform::audio
