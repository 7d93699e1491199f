// The input engine on the sound server: one connection per engine, one
// record stream of the selected source in its own rate and channels as
// 32-bit float. The server's read callback cuts the stream into tap-sized
// buffers stamped with the host time of their first frame; the tap block
// runs there, under the main loop's lock, so stop() (which takes that lock)
// returns only after the last block has ended.

#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_input_engine.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/audio/pulse_connection.h"
#include "platform/foundation/error.h"

namespace platform::audio {

using foundation::PlatformError;

namespace {

struct SourceFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
};

class PulseInputEngine final : public AudioInputEngine {
public:
    PulseInputEngine() : connection_("Velnor microphone engine") {}
    ~PulseInputEngine() override { stop(); }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        auto uid = pulseAudioHardware()->getPropertyData(device, {kAudioDevicePropertyDeviceUID});
        if (uid.status != 0 || !std::holds_alternative<std::string>(uid.value))
            return uid.status != 0 ? uid.status : kAudioEngineInvalidDeviceStatus;
        std::lock_guard lk(mutex_);
        source_ = std::get<std::string>(uid.value);
        return 0;
    }

    std::optional<AudioFormat> inputFormat() override {
        auto sampleFormat = readSourceFormat();
        if (!sampleFormat) return std::nullopt;
        return AudioFormat::standard(CommonFormat::float32, sampleFormat->rate, sampleFormat->channels, false);
    }
    std::optional<AudioFormat> outputFormat() override { return inputFormat(); }

    void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
        std::lock_guard lk(mutex_);
        tapSize_ = std::max<uint32_t>(1, bufferSize);
        tapFormat_ = format;
        block_ = std::move(block);
    }

    void removeTap() override {
        if (stream_) {
            PulseConnection::Lock lk(connection_);
            block_ = nullptr;
            return;
        }
        std::lock_guard lk(mutex_);
        block_ = nullptr;
    }

    void prepare() override {}

    void start() override {
        std::optional<AudioFormat> tap;
        {
            std::lock_guard lk(mutex_);
            tap = tapFormat_;
        }
        if (!tap || !block_) throw PlatformError(kAVAudioEngineErrorDomain, -10867, "The input engine has no tap.");
        auto sampleFormat = readSourceFormat();
        if (!sampleFormat)
            throw PlatformError(kAVAudioEngineErrorDomain, kAudioEngineInvalidDeviceStatus, "No input device answers.");
        std::string source;
        {
            std::lock_guard lk(mutex_);
            source = resolved_;
        }
        if (uint32_t(tap->sampleRate() + 0.5) != sampleFormat->rate || tap->channelCount() != sampleFormat->channels)
            throw PlatformError(kAVAudioEngineErrorDomain, kAudioEngineFormatNotSupportedError,
                                "The tap format is not the input device's format.");
        sampleFormat_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sampleFormat->rate, uint8_t(sampleFormat->channels)};
        const auto tapFormat =
            AudioFormat::standard(CommonFormat::float32, sampleFormat->rate, sampleFormat->channels, false);
        pending_ = PCMBuffer::make(*tapFormat, tapSize_);
        if (!pending_) throw PlatformError(kAVAudioEngineErrorDomain, -10867, "The tap buffer could not be allocated.");
        PulseConnection::Lock lk(connection_);
        stream_ = pa_stream_new(connection_.context(), "Velnor microphone", &sampleFormat_, nullptr);
        if (!stream_) throw serverError("The microphone stream could not be created");
        pa_stream_set_state_callback(stream_, &PulseInputEngine::onState, this);
        pa_stream_set_read_callback(stream_, &PulseInputEngine::onRead, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20'000, &sampleFormat_));
        timeline_.emplace(sampleFormat_);
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            auto error = serverError("The microphone stream could not connect");
            dropStreamLocked();
            throw error;
        }
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                auto error = serverError("The microphone stream could not start");
                dropStreamLocked();
                throw error;
            }
            pa_threaded_mainloop_wait(connection_.mainloop());
        }
    }

    void stop() override {
        if (!stream_) return;
        PulseConnection::Lock lk(connection_);
        dropStreamLocked();
    }

private:
    PlatformError serverError(const std::string& what) {
        return PlatformError(kAVAudioEngineErrorDomain, -10867, what + ": " + pa_strerror(connection_.lastError()));
    }

    bool ensureConnected() {
        if (connected_) return true;
        if (connection_.connect()) return false;
        connected_ = true;
        return true;
    }

    // The format of the microphone the stream records: a named input,
    // never a monitor (resolved into resolved_).
    std::optional<SourceFormat> readSourceFormat() {
        std::optional<std::string> requested;
        {
            std::lock_guard lk(mutex_);
            requested = source_;
        }
        if (!ensureConnected()) return std::nullopt;
        const auto named = connection_.microphoneSourceName(requested);
        if (!named) return std::nullopt;
        const std::string source = *named;
        {
            std::lock_guard lk(mutex_);
            resolved_ = source;
        }
        struct Query {
            PulseConnection* c;
            std::optional<SourceFormat> sampleFormat;
        } query{&connection_, std::nullopt};
        PulseConnection::Lock lk(connection_);
        auto* op = pa_context_get_source_info_by_name(
            connection_.context(), source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
                auto* q = static_cast<Query*>(p);
                if (eol == 0 && info) q->sampleFormat = SourceFormat{info->sample_spec.rate, info->sample_spec.channels};
                q->c->signal();
            },
            &query);
        connection_.runOperation(op);
        return query.sampleFormat;
    }

    void dropStreamLocked() {
        block_ = nullptr;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void onState(pa_stream*, void* p) {
        pa_threaded_mainloop_signal(static_cast<PulseInputEngine*>(p)->connection_.mainloop(), 0);
    }

    static void onRead(pa_stream* s, size_t, void* p) {
        auto* self = static_cast<PulseInputEngine*>(p);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            if (!data) self->timeline_->hole(bytes);  // a hole: the next frames start later
            else self->deliver(s, static_cast<const float*>(data), bytes / pa_frame_size(&self->sampleFormat_));
            pa_stream_drop(s);
        }
    }

    // Cuts frames into tap buffers; each buffer is stamped with the time of
    // its first frame on the stream's continuous timeline.
    void deliver(pa_stream* s, const float* samples, size_t frames) {
        const uint32_t channels = sampleFormat_.channels;
        const uint64_t first = timeline_->place(s, frames, currentHostTime());
        const uint64_t slack = 1'000'000;  // the rounding of the frames' durations
        if (!anchored_ || first > next_ + slack || first + slack < next_)
            pending_->setFrameLength(0);  // the first frames, or after audio the server lost
        next_ = first;
        anchored_ = true;
        size_t at = 0;
        while (at < frames) {
            uint32_t filled = pending_->frameLength();
            if (filled == 0) pendingStart_ = next_;
            uint32_t take = uint32_t(std::min<size_t>(tapSize_ - filled, frames - at));
            pending_->setFrameLength(filled + take);
            for (uint32_t c = 0; c < channels; ++c) {
                float* out = pending_->floatChannelData(c) + filled;
                for (uint32_t f = 0; f < take; ++f) out[f] = samples[(at + f) * channels + c];
            }
            at += take;
            next_ += uint64_t(take) * 1'000'000'000ull / sampleFormat_.rate;
            if (pending_->frameLength() == tapSize_) {
                if (block_) block_(*pending_, AudioTimeStamp{pendingStart_, true});
                pending_->setFrameLength(0);
            }
        }
    }

    PulseConnection connection_;
    bool connected_ = false;
    std::mutex mutex_;  // the selection and tap before the stream runs
    std::optional<std::string> source_;
    std::string resolved_;  // the source last resolved for source_
    std::optional<AudioFormat> tapFormat_;
    uint32_t tapSize_ = 2048;
    TapBlock block_;
    // Stream state, under the main loop's lock.
    pa_stream* stream_ = nullptr;
    pa_sample_spec sampleFormat_{};
    std::unique_ptr<PCMBuffer> pending_;
    uint64_t pendingStart_ = 0;
    uint64_t next_ = 0;
    bool anchored_ = false;
    std::optional<PulseStreamTimeline> timeline_;
};

class PulseInputEngineFactory final : public AudioInputEngineFactory {
public:
    std::unique_ptr<AudioInputEngine> makeEngine() override { return std::make_unique<PulseInputEngine>(); }
};

}  // namespace

std::shared_ptr<AudioInputEngineFactory> pulseAudioInputEngineFactory() {
    static auto factory = std::make_shared<PulseInputEngineFactory>();
    return factory;
}

}  // namespace platform::audio
