#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>

#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"

namespace platform::audio {

using foundation::PlatformError;

namespace {

uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The file as libsndfile sees it. A CAF file still being written has a data
// chunk of size -1 ("to the end"), which libsndfile refuses, or a size the
// writer last wrote, which the frames appended since have outgrown; the view
// presents the size of the whole frames present instead, and ends there.
struct FileView {
    int fd = -1;
    int64_t position = 0;
    int64_t length = 0;
    int64_t patchOffset = -1;
    uint8_t patch[8] = {};
};

sf_count_t viewLength(void* user) { return static_cast<FileView*>(user)->length; }
sf_count_t viewSeek(sf_count_t offset, int whence, void* user) {
    auto* v = static_cast<FileView*>(user);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->position : v->length;
    v->position = std::max<int64_t>(0, base + offset);
    return v->position;
}
sf_count_t viewRead(void* out, sf_count_t count, void* user) {
    auto* v = static_cast<FileView*>(user);
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, v->length - v->position));
    int64_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(v->fd, static_cast<uint8_t*>(out) + done, size_t(n - done), v->position + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    if (v->patchOffset >= 0) {
        for (int i = 0; i < 8; ++i) {
            const int64_t at = v->patchOffset + i - v->position;
            if (at >= 0 && at < done) static_cast<uint8_t*>(out)[at] = v->patch[i];
        }
    }
    v->position += done;
    return done;
}
sf_count_t viewWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t viewTell(void* user) { return static_cast<FileView*>(user)->position; }

// Looks for a CAF data chunk of size -1 and fixes the view around it.
void prepareView(FileView& view, int64_t fileSize) {
    view.length = fileSize;
    uint8_t head[8];
    if (fileSize < 8 || ::pread(view.fd, head, 8, 0) != 8 || std::memcmp(head, "caff", 4) != 0) return;
    int64_t offset = 8;
    uint64_t bytesPerFrame = 0;
    while (offset + 12 <= fileSize) {
        uint8_t chunk[12];
        if (::pread(view.fd, chunk, 12, offset) != 12) return;
        const int64_t size = int64_t(be(chunk + 4, 8));
        if (std::memcmp(chunk, "desc", 4) == 0 && size >= 32) {
            uint8_t desc[32];
            if (::pread(view.fd, desc, 32, offset + 12) != 32) return;
            // mBytesPerPacket / mFramesPerPacket (after the rate, format ID and flags)
            bytesPerFrame = be(desc + 16, 4) / std::max<uint64_t>(1, be(desc + 20, 4));
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (bytesPerFrame == 0) return;
            if (size != -1) {
                const int64_t declaredEnd = offset + 12 + size;
                if (size < 4 || declaredEnd == fileSize) return;
                // A size beyond the end: the writer updated it after the file's
                // size was taken (or the file was cut short): whole frames present.
                if (declaredEnd < fileSize) {
                    // Another chunk after the audio: the size is final.
                    uint8_t next[12];
                    if (declaredEnd + 12 <= fileSize && ::pread(view.fd, next, 12, declaredEnd) == 12 &&
                        std::all_of(next, next + 4, [](uint8_t c) { return std::isalpha(c); }) &&
                        int64_t(be(next + 4, 8)) >= 0 && declaredEnd + 12 + int64_t(be(next + 4, 8)) <= fileSize)
                        return;
                }
            }
            const int64_t payload = fileSize - (offset + 12) - 4;  // after the edit count
            if (payload < 0) return;
            const int64_t whole = payload / int64_t(bytesPerFrame) * int64_t(bytesPerFrame);
            const uint64_t patched = uint64_t(whole + 4);
            for (int i = 0; i < 8; ++i) view.patch[i] = uint8_t(patched >> (8 * (7 - i)));
            view.patchOffset = offset + 4;
            view.length = offset + 12 + 4 + whole;
            return;
        }
        if (size < 0) return;
        offset += 12 + size;
    }
}

}  // namespace

struct AudioFileReader::View : FileView {};

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<AudioFileReader> reader(new AudioFileReader());
    reader->fd_.reset(fd);
    if (!reader->reopen()) return nullptr;
    return reader;
}

AudioFileReader::~AudioFileReader() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

// libsndfile takes the length of the audio when it opens a file, so a file
// that grew is opened again on a fresh duplicate of the same descriptor.
bool AudioFileReader::reopen() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto view = std::make_unique<View>();
    view->fd = fd_.get();
    prepareView(*view, st.st_size);
    SF_VIRTUAL_IO io{viewLength, viewSeek, viewRead, viewWrite, viewTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, view.get());
    if (!file) return false;
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0 ||
        (file_ && (info.channels != int(channels_) || info.samplerate != int(sampleRate_)))) {
        sf_close(file);
        return false;
    }
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
    file_ = file;
    view_ = std::move(view);
    sampleRate_ = info.samplerate;
    channels_ = uint32_t(info.channels);
    frames_ = info.frames;
    seenSize_ = st.st_size;
    return true;
}

int64_t AudioFileReader::length() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size != seenSize_) reopen();
    return frames_;
}

uint32_t AudioFileReader::read(int64_t startFrame, uint32_t frames, float* interleaved) {
    if (startFrame < 0) throw PlatformError::posix(EINVAL, "sf_seek");
    if (startFrame + int64_t(frames) > frames_) length();
    if (startFrame >= frames_ || frames == 0) return 0;
    const int64_t wanted = std::min<int64_t>(frames, frames_ - startFrame);
    auto* file = static_cast<SNDFILE*>(file_);
    if (sf_seek(file, startFrame, SEEK_SET) != startFrame) throw PlatformError::posix(EIO, "sf_seek");
    const sf_count_t got = sf_readf_float(file, interleaved, wanted);
    if (got < 0 || (got < wanted && sf_error(file) != SF_ERR_NO_ERROR)) throw PlatformError::posix(EIO, "sf_readf_float");
    return uint32_t(got);
}

}  // namespace platform::audio
