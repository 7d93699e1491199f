// System-audio streams and the recorder on the sound server's threaded main
// loop. Each stream or recorder owns one connection (main loop + context);
// the server's callbacks only move data and hand every event to a serial
// queue of the owner, so no user code runs on the main loop's thread.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/audio/pulse_connection.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"

namespace platform::audio {

using foundation::PlatformError;

// ------------------------------------------------------------ connection

PulseConnection::PulseConnection(const std::string& clientName) {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
}

PulseConnection::~PulseConnection() {
    if (mainloop_) {
        if (running_) pa_threaded_mainloop_stop(mainloop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(mainloop_);
    }
}

std::optional<std::string> PulseConnection::connect() {
    if (!mainloop_ || !context_) return "The sound server client could not be created.";
    pa_context_set_state_callback(
        context_, [](pa_context*, void* m) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0); },
        mainloop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::string("The sound server could not be reached: ") + pa_strerror(pa_context_errno(context_));
    if (pa_threaded_mainloop_start(mainloop_) < 0) return "The sound server client could not start.";
    running_ = true;
    Lock lk(*this);
    for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return std::nullopt;
        if (!PA_CONTEXT_IS_GOOD(state))
            return std::string("The sound server could not be reached: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_wait(mainloop_);
    }
}

int PulseConnection::lastError() const { return context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL; }

bool PulseConnection::runOperation(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    pa_operation_unref(operation);
    return true;
}

std::optional<std::string> PulseConnection::microphoneSourceName(const std::optional<std::string>& requested) {
    Lock lk(*this);
    std::string name;
    if (requested) {
        name = *requested;
    } else {
        struct Query {
            PulseConnection* c;
            std::string source;
        } q{this, {}};
        runOperation(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* q = static_cast<Query*>(p);
                if (info && info->default_source_name) q->source = info->default_source_name;
                q->c->signal();
            },
            &q));
        name = q.source;
    }
    if (name.empty()) return std::nullopt;
    struct Source {
        PulseConnection* c;
        bool found = false;
        bool monitor = false;
    } source{this};
    runOperation(pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto* s = static_cast<Source*>(p);
            if (eol == 0 && info) {
                s->found = true;
                s->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            }
            s->c->signal();
        },
        &source));
    if (!source.found || source.monitor) return std::nullopt;
    return name;
}

uint64_t PulseStreamTimeline::framesNanos(uint64_t frames) const {
    return frames / format_.rate * 1'000'000'000ull + frames % format_.rate * 1'000'000'000ull / format_.rate;
}

uint64_t PulseStreamTimeline::place(pa_stream* stream, uint64_t frames, uint64_t now) {
    if (!anchored_) {
        // On arrival, less the chunk and what is still readable behind it.
        uint64_t back = framesNanos(frames);
        if (stream) back += pa_bytes_to_usec(pa_stream_readable_size(stream), &format_) * 1000ull;
        anchor_ = now > back ? now - back : 0;
        counted_ = 0;
        anchored_ = true;
    }
    const uint64_t at = anchor_ + framesNanos(counted_);
    counted_ += frames;
    return at;
}

void PulseStreamTimeline::hole(size_t bytes) {
    const uint64_t frames = bytes / pa_frame_size(&format_);
    if (anchored_) {
        counted_ += frames;
        lost_ += framesNanos(frames);
    }
}

uint64_t PulseStreamTimeline::takeLostNanos() {
    const uint64_t lost = lost_;
    lost_ = 0;
    return lost;
}

PulseConnection::Lock::Lock(PulseConnection& c) : c_(c) { pa_threaded_mainloop_lock(c_.mainloop_); }
PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(c_.mainloop_); }

void PulseConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

namespace {

const platform::log::Logger& pulseLog() {
    static const platform::log::Logger logger("tarnwick.Velnor", "AudioRecording");
    return logger;
}

constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

std::string serverName(const std::string& base) { return "Velnor " + base; }

PlatformError streamErrorFor(int paError, const std::string& what) {
    SCStreamErrorCode code = SCStreamErrorCode::systemStoppedStream;
    if (paError == PA_ERR_ACCESS) code = SCStreamErrorCode::userDeclined;
    else if (paError == PA_ERR_CONNECTIONTERMINATED || paError == PA_ERR_CONNECTIONREFUSED)
        code = SCStreamErrorCode::failedApplicationConnectionInterrupted;
    else if (paError == PA_ERR_NOENTITY || paError == PA_ERR_KILLED)
        code = SCStreamErrorCode::noCaptureSource;
    return makeStreamError(code, what + ": " + pa_strerror(paError));
}

// A record stream of a connection: float32 or s16 samples delivered in
// chunks with host times on the stream's timeline (PulseStreamTimeline):
// continuous while nothing is lost, later by what the server dropped.
class PulseRecordStream {
public:
    using Chunk = std::function<void(const uint8_t* data, size_t bytes, uint64_t hostTime)>;
    using Failure = std::function<void(int paError)>;

    PulseRecordStream(PulseConnection& connection, pa_sample_spec sampleFormat)
        : c_(connection), sampleFormat_(sampleFormat), timeline_(sampleFormat) {}
    ~PulseRecordStream() { disconnect(); }

    // Called with the connection unlocked.
    // A microphone stream (dontMove) ends with its source instead of being
    // moved by the server to another one, perhaps a monitor.
    std::optional<int> connect(const char* device, Chunk chunk, Failure failure, bool dontMove = false) {
        chunk_ = std::move(chunk);
        failure_ = std::move(failure);
        PulseConnection::Lock lk(c_);
        stream_ = pa_stream_new(c_.context(), "Velnor capture", &sampleFormat_, nullptr);
        if (!stream_) return c_.lastError();
        pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
        pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20'000, &sampleFormat_));
        // The timeline is the sample count: no timing updates are asked for.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (dontMove ? PA_STREAM_DONT_MOVE : 0));
        if (pa_stream_connect_record(stream_, device, &attr, flags) < 0) return c_.lastError();
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return c_.lastError();
            pa_threaded_mainloop_wait(c_.mainloop());
        }
        if (const char* name = pa_stream_get_device_name(stream_)) deviceName_ = name;
        // The server moves a stream whose device went away to another one
        // (a microphone, say): for us that device is gone.
        pa_stream_set_moved_callback(stream_, &PulseRecordStream::onMoved, this);
        ready_ = true;
        return std::nullopt;
    }

    void disconnect() {
        if (!stream_) return;
        PulseConnection::Lock lk(c_);
        stopping_ = true;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void onState(pa_stream* s, void* p) {
        auto* self = static_cast<PulseRecordStream*>(p);
        auto state = pa_stream_get_state(s);
        if (self->ready_ && !self->stopping_ && !PA_STREAM_IS_GOOD(state)) {
            self->stopping_ = true;
            int error = pa_context_errno(pa_stream_get_context(s));
            if (state == PA_STREAM_TERMINATED && error == PA_OK) error = PA_ERR_KILLED;
            if (self->failure_) self->failure_(error == PA_OK ? PA_ERR_KILLED : error);
        }
        pa_threaded_mainloop_signal(self->c_.mainloop(), 0);
    }

    static void onMoved(pa_stream* s, void* p) {
        auto* self = static_cast<PulseRecordStream*>(p);
        const char* name = pa_stream_get_device_name(s);
        if (self->stopping_ || (name && self->deviceName_ == name)) return;
        self->stopping_ = true;
        if (self->failure_) self->failure_(PA_ERR_NOENTITY);
    }

    static void onRead(pa_stream* s, size_t, void* p) {
        auto* self = static_cast<PulseRecordStream*>(p);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            if (bytes == 0) break;
            if (!data) {
                self->timeline_.hole(bytes);  // the next chunk starts later
            } else {
                self->deliver(s, static_cast<const uint8_t*>(data), bytes);
            }
            pa_stream_drop(s);
        }
    }

    void deliver(pa_stream* s, const uint8_t* data, size_t bytes) {
        size_t frameBytes = pa_frame_size(&sampleFormat_);
        uint64_t frames = bytes / frameBytes;
        const uint64_t at = timeline_.place(s, frames, currentHostTime());
        if (chunk_) chunk_(data, frames * frameBytes, at);
    }

    PulseConnection& c_;
    pa_sample_spec sampleFormat_;
    pa_stream* stream_ = nullptr;
    Chunk chunk_;
    Failure failure_;
    std::string deviceName_;
    bool ready_ = false;
    bool stopping_ = false;
    PulseStreamTimeline timeline_;
};

// --------------------------------------------------------- system audio

class PulseSCStream final : public SCStream, public std::enable_shared_from_this<PulseSCStream> {
public:
    PulseSCStream(SCStreamConfiguration configuration, std::weak_ptr<SCStreamDelegate> delegate)
        : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}
    ~PulseSCStream() override { teardown(); }

    void addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                         std::shared_ptr<dispatch::DispatchQueue> queue) override {
        std::lock_guard lk(mutex_);
        if (outputs_.count(type)) throw makeStreamError(SCStreamErrorCode::internalError, "The output was added already.");
        outputs_[type] = {std::move(output), std::move(queue)};
    }

    void removeStreamOutput(SCStreamOutputType type) override {
        std::lock_guard lk(mutex_);
        if (!outputs_.erase(type)) throw makeStreamError(SCStreamErrorCode::internalError, "There is no such output.");
    }

    void startCapture(SCCompletion completion) override {
        auto self = shared_from_this();
        callbacks_->async([self, completion] {
            auto error = self->open();
            completion(std::move(error));
        });
    }

    void stopCapture(SCCompletion completion) override {
        auto self = shared_from_this();
        callbacks_->async([self, completion] {
            bool wasRunning = self->teardown();
            if (wasRunning) completion(std::nullopt);
            else completion(makeStreamError(SCStreamErrorCode::attemptToStopStreamState, "The stream is not running."));
        });
    }

private:
    struct Output {
        std::shared_ptr<SCStreamOutput> output;
        std::shared_ptr<dispatch::DispatchQueue> queue;
    };

    std::optional<PlatformError> open() {
        {
            std::lock_guard lk(mutex_);
            if (running_) return makeStreamError(SCStreamErrorCode::attemptToStartStreamState, "The stream runs already.");
        }
        auto connection = std::make_unique<PulseConnection>(serverName("system audio"));
        if (auto failure = connection->connect())
            return makeStreamError(SCStreamErrorCode::failedToStart, *failure);
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, uint32_t(std::max(1, configuration_.sampleRate)),
                            uint8_t(std::clamp(configuration_.channelCount, 1, 32))};
        auto stream = std::make_unique<PulseRecordStream>(*connection, sampleFormat);
        std::weak_ptr<PulseSCStream> weak = weak_from_this();
        auto chunk = [weak, sampleFormat](const uint8_t* data, size_t bytes, uint64_t hostTime) {
            if (auto self = weak.lock()) self->deliver(data, bytes, hostTime, sampleFormat);
        };
        auto failure = [weak](int error) {
            if (auto self = weak.lock()) self->failed(error);
        };
        if (auto error = stream->connect("@DEFAULT_MONITOR@", chunk, failure))
            return streamErrorFor(*error, "The system audio stream could not start");
        std::lock_guard lk(mutex_);
        connection_ = std::move(connection);
        stream_ = std::move(stream);
        running_ = true;
        return std::nullopt;
    }

    // Ends the server stream; true when it was running.
    bool teardown() {
        std::unique_ptr<PulseRecordStream> stream;
        std::unique_ptr<PulseConnection> connection;
        bool was = false;
        {
            std::lock_guard lk(mutex_);
            was = running_;
            running_ = false;
            stream = std::move(stream_);
            connection = std::move(connection_);
        }
        stream.reset();
        connection.reset();
        return was;
    }

    void deliver(const uint8_t* data, size_t bytes, uint64_t hostTime, const pa_sample_spec& sampleFormat) {
        Output out;
        {
            std::lock_guard lk(mutex_);
            if (!running_) return;
            auto it = outputs_.find(SCStreamOutputType::audio);
            if (it == outputs_.end()) return;
            out = it->second;
        }
        AudioSampleBuffer b;
        AudioStreamDescription d;
        d.sampleRate = sampleFormat.rate;
        d.formatID = kAudioFormatLinearPCM;
        d.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
        d.bitsPerChannel = 32;
        d.channelsPerFrame = sampleFormat.channels;
        d.framesPerPacket = 1;
        d.bytesPerFrame = d.bytesPerPacket = 4 * sampleFormat.channels;
        b.description = d;
        b.frameCount = uint32_t(bytes / d.bytesPerFrame);
        b.presentationTime = MediaTime::fromHostTime(hostTime);
        b.buffers.emplace_back(data, data + bytes);
        auto self = shared_from_this();
        out.queue->async([self, out, b = std::move(b)] {
            out.output->streamDidOutputSampleBuffer(*self, b, SCStreamOutputType::audio);
        });
    }

    void failed(int paError) {
        auto self = shared_from_this();
        callbacks_->async([self, paError] {
            {
                std::lock_guard lk(self->mutex_);
                if (!self->running_) return;
            }
            self->teardown();
            if (auto d = self->delegate_.lock())
                d->streamDidStopWithError(*self, streamErrorFor(paError, "The system audio stream stopped"));
        });
    }

    const SCStreamConfiguration configuration_;
    const std::weak_ptr<SCStreamDelegate> delegate_;
    std::shared_ptr<dispatch::DispatchQueue> callbacks_ =
        std::make_shared<dispatch::DispatchQueue>("tarnwick.Velnor.system-audio-stream");
    std::mutex mutex_;
    std::map<SCStreamOutputType, Output> outputs_;
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseRecordStream> stream_;
    bool running_ = false;
};

class PulseSystemAudioCapture final : public SystemAudioCapture {
public:
    void getShareableContent(ContentCompletion completion) override {
        PulseConnection connection(serverName("content"));
        if (auto failure = connection.connect()) {
            completion(std::nullopt, makeStreamError(SCStreamErrorCode::failedToStart, *failure));
            return;
        }
        std::string defaultSink;
        {
            PulseConnection::Lock lk(connection);
            struct Query {
                PulseConnection* c;
                std::string sink;
            } q{&connection, {}};
            connection.runOperation(pa_context_get_server_info(
                connection.context(),
                [](pa_context*, const pa_server_info* info, void* p) {
                    auto* q = static_cast<Query*>(p);
                    if (info && info->default_sink_name) q->sink = info->default_sink_name;
                    q->c->signal();
                },
                &q));
            defaultSink = q.sink;
        }
        SCShareableContent content;
        if (!defaultSink.empty()) content.displays.push_back({1, 64, 64});
        content.applications.push_back({int32_t(::getpid()), "tarnwick.Velnor", "Velnor"});
        completion(std::move(content), std::nullopt);
    }

    std::shared_ptr<SCStream> makeStream(const SCContentFilter&, const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override {
        return std::make_shared<PulseSCStream>(configuration, std::move(delegate));
    }
};

// ------------------------------------------------------------- recorder

class PulseAudioRecorder final : public AudioRecorder, public std::enable_shared_from_this<PulseAudioRecorder> {
public:
    PulseAudioRecorder(std::string path, AudioRecorderSettings settings, std::optional<std::string> device)
        : path_(std::move(path)), settings_(settings), device_(std::move(device)) {}
    ~PulseAudioRecorder() override { shutdown(); }

    const std::string& path() const override { return path_; }
    void setEncodeErrorHandler(EncodeErrorHandler handler) override {
        std::lock_guard lk(mutex_);
        encodeError_ = std::move(handler);
    }
    void setFinishHandler(FinishHandler handler) override {
        std::lock_guard lk(mutex_);
        finish_ = std::move(handler);
    }
    void setMeteringEnabled(bool enabled) override {
        std::lock_guard lk(mutex_);
        metering_ = enabled;
    }

    bool prepareToRecord() override {
        std::lock_guard lk(mutex_);
        if (file_) return true;
        if (ended_ || settings_.isFloat || settings_.bitDepth != 16 || settings_.isBigEndian ||
            settings_.channelCount < 1 || !(settings_.sampleRate > 0))
            return false;
        try {
            file_ = CAFFileWriter::create(path_, settings_.sampleRate, settings_.channelCount);
        } catch (const PlatformError&) {
            return false;
        }
        connection_ = std::make_unique<PulseConnection>(serverName("microphone"));
        if (connection_->connect()) {
            connection_.reset();
            return false;
        }
        return true;
    }

    bool record() override {
        if (!prepareToRecord()) return false;
        std::lock_guard lk(mutex_);
        if (recording_) return true;
        if (ended_ || !connection_) return false;
        pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, uint32_t(settings_.sampleRate), uint8_t(settings_.channelCount)};
        stream_ = std::make_unique<PulseRecordStream>(*connection_, sampleFormat);
        std::weak_ptr<PulseAudioRecorder> weak = weak_from_this();
        auto chunk = [weak](const uint8_t* data, size_t bytes, uint64_t hostTime) {
            if (auto self = weak.lock()) self->write(data, bytes, hostTime);
        };
        auto failure = [weak](int) {
            if (auto self = weak.lock()) self->ended(false);
        };
        // A named input only: the default is resolved now, and a monitor
        // (the speakers) is never taken for the microphone.
        const auto source = connection_->microphoneSourceName(device_);
        if (!source || stream_->connect(source->c_str(), chunk, failure, true)) {
            stream_.reset();
            return false;
        }
        recording_ = true;
        return true;
    }

    void stop() override {
        bool finish = false;
        {
            std::lock_guard lk(mutex_);
            if (!ended_ && (recording_ || file_)) {
                ended_ = true;
                finish = true;
            }
            recording_ = false;
        }
        shutdown();
        if (finish) notifyFinish(!failed_);
    }

    bool isRecording() const override {
        std::lock_guard lk(mutex_);
        return recording_;
    }

    void updateMeters() override {
        std::lock_guard lk(mutex_);
        if (!metering_ || meterSamples_ == 0) {
            average_ = peak_ = kAudioRecorderMinimumPower;
        } else {
            average_ = powerFromRMS(std::sqrt(meterSum_ / double(meterSamples_)));
            peak_ = powerFromRMS(meterPeak_);
        }
        meterSum_ = 0;
        meterPeak_ = 0;
        meterSamples_ = 0;
    }
    float averagePower(uint32_t channel) const override {
        std::lock_guard lk(mutex_);
        return channel < settings_.channelCount ? average_ : kAudioRecorderMinimumPower;
    }
    float peakPower(uint32_t channel) const override {
        std::lock_guard lk(mutex_);
        return channel < settings_.channelCount ? peak_ : kAudioRecorderMinimumPower;
    }

private:
    // On the connection's thread.
    // The file follows the chunks' host times: audio the server lost is
    // written as silence of its length, so the track keeps its timeline.
    void write(const uint8_t* data, size_t bytes, uint64_t hostTime) {
        std::optional<PlatformError> error;
        uint64_t padded = 0;
        {
            std::lock_guard lk(mutex_);
            if (!recording_ || !file_ || failed_) return;
            uint32_t frames = uint32_t(bytes / (2 * settings_.channelCount));
            const auto* samples = reinterpret_cast<const int16_t*>(data);
            const double rate = settings_.sampleRate;
            if (!firstHostTime_) firstHostTime_ = hostTime;
            const double expected = double(*firstHostTime_) + double(writtenFrames_) * 1e9 / rate;
            const double late = double(hostTime) - expected;
            if (late * rate / 1e9 >= kPadThresholdFrames) padded = uint64_t(std::llround(late * rate / 1e9));
            if (metering_) {
                for (size_t i = 0; i < size_t(frames) * settings_.channelCount; ++i) {
                    double v = samples[i] / 32768.0;
                    meterSum_ += v * v;
                    meterPeak_ = std::max(meterPeak_, std::fabs(v));
                }
                meterSamples_ += size_t(frames) * settings_.channelCount;
            }
            try {
                if (padded > 0) {
                    std::vector<int16_t> silence(size_t(std::min<uint64_t>(padded, 48000)) * settings_.channelCount);
                    for (uint64_t left = padded; left > 0;) {
                        const uint32_t n = uint32_t(std::min<uint64_t>(left, silence.size() / settings_.channelCount));
                        file_->write(silence.data(), n);
                        left -= n;
                        writtenFrames_ += n;
                    }
                    paddedFrames_ += padded;
                }
                file_->write(samples, frames);
                writtenFrames_ += frames;
            } catch (const PlatformError& e) {
                failed_ = true;
                recording_ = false;
                error = e;
            }
        }
        if (padded > 0)
            pulseLog().error("Microphone recorder inserted timeline silence padding for audio the server lost frames={} "
                             "seconds={}",
                             padded, platform::log::pub(double(padded) / settings_.sampleRate));
        if (error) {
            auto self = shared_from_this();
            callbacks_->async([self, e = *error] {
                EncodeErrorHandler handler;
                {
                    std::lock_guard lk(self->mutex_);
                    handler = self->encodeError_;
                }
                if (handler) handler(e);
            });
        }
    }

    void ended(bool successfully) {
        {
            std::lock_guard lk(mutex_);
            if (ended_) return;
            ended_ = true;
            recording_ = false;
            if (!successfully) failed_ = true;
        }
        auto self = shared_from_this();
        callbacks_->async([self, successfully] {
            self->shutdown();
            self->notifyFinish(successfully);
        });
    }

    void notifyFinish(bool successfully) {
        FinishHandler handler;
        {
            std::lock_guard lk(mutex_);
            handler = finish_;
        }
        if (handler) handler(successfully);
    }

    void shutdown() {
        std::unique_ptr<PulseRecordStream> stream;
        std::unique_ptr<PulseConnection> connection;
        std::unique_ptr<CAFFileWriter> file;
        {
            std::lock_guard lk(shutdownMutex_);
            {
                std::lock_guard lk2(mutex_);
                stream = std::move(stream_);
            }
            stream.reset();  // no chunk arrives after this
            std::lock_guard lk2(mutex_);
            connection = std::move(connection_);
            file = std::move(file_);
        }
        connection.reset();
        if (file) {
            try {
                file->close();
            } catch (const PlatformError&) {
                failed_ = true;
            }
        }
    }

    const std::string path_;
    const AudioRecorderSettings settings_;
    const std::optional<std::string> device_;
    std::shared_ptr<dispatch::DispatchQueue> callbacks_ =
        std::make_shared<dispatch::DispatchQueue>("tarnwick.Velnor.microphone-recorder");
    mutable std::mutex mutex_;
    std::mutex shutdownMutex_;
    EncodeErrorHandler encodeError_;
    FinishHandler finish_;
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseRecordStream> stream_;
    std::unique_ptr<CAFFileWriter> file_;
    // Gaps shorter than this are the clock's jitter, not lost audio.
    static constexpr double kPadThresholdFrames = 480;
    std::optional<uint64_t> firstHostTime_;
    uint64_t writtenFrames_ = 0;
    uint64_t paddedFrames_ = 0;
    bool metering_ = false;
    bool recording_ = false;
    bool ended_ = false;
    std::atomic<bool> failed_{false};
    double meterSum_ = 0;
    double meterPeak_ = 0;
    size_t meterSamples_ = 0;
    float average_ = kAudioRecorderMinimumPower;
    float peak_ = kAudioRecorderMinimumPower;
};

// The recorder handed out: keeps the shared object alive and stops it.
class PulseAudioRecorderHandle final : public AudioRecorder {
public:
    explicit PulseAudioRecorderHandle(std::shared_ptr<PulseAudioRecorder> r) : r_(std::move(r)) {}
    ~PulseAudioRecorderHandle() override { r_->stop(); }
    const std::string& path() const override { return r_->path(); }
    void setEncodeErrorHandler(EncodeErrorHandler h) override { r_->setEncodeErrorHandler(std::move(h)); }
    void setFinishHandler(FinishHandler h) override { r_->setFinishHandler(std::move(h)); }
    void setMeteringEnabled(bool e) override { r_->setMeteringEnabled(e); }
    bool prepareToRecord() override { return r_->prepareToRecord(); }
    bool record() override { return r_->record(); }
    void stop() override { r_->stop(); }
    bool isRecording() const override { return r_->isRecording(); }
    void updateMeters() override { r_->updateMeters(); }
    float averagePower(uint32_t c) const override { return r_->averagePower(c); }
    float peakPower(uint32_t c) const override { return r_->peakPower(c); }

private:
    std::shared_ptr<PulseAudioRecorder> r_;
};

class PulseAudioRecorderFactory final : public AudioRecorderFactory {
public:
    std::unique_ptr<AudioRecorder> makeRecorder(const std::string& path, const AudioRecorderSettings& settings,
                                                std::optional<AudioObjectID> device) override {
        if (settings.isFloat || settings.bitDepth != 16 || settings.isBigEndian || settings.channelCount < 1 ||
            settings.channelCount > 32 || !(settings.sampleRate >= 1 && settings.sampleRate <= 384000))
            throw PlatformError(kOSStatusErrorDomain, int32_t(fourCharCode("fmt?")),
                                "The recorder settings are not 16-bit little-endian integer PCM.");
        std::optional<std::string> name;
        if (device) {
            auto uid = pulseAudioHardware()->getPropertyData(*device, {kAudioDevicePropertyDeviceUID});
            if (uid.status != 0 || !std::holds_alternative<std::string>(uid.value))
                throw PlatformError(kOSStatusErrorDomain, uid.status != 0 ? uid.status : kAudioHardwareBadObjectError,
                                    "The chosen input device is not available.");
            name = std::get<std::string>(uid.value);
        }
        return std::make_unique<PulseAudioRecorderHandle>(std::make_shared<PulseAudioRecorder>(path, settings, name));
    }
};

}  // namespace

std::shared_ptr<SystemAudioCapture> pulseSystemAudioCapture() {
    static auto capture = std::make_shared<PulseSystemAudioCapture>();
    return capture;
}

std::shared_ptr<AudioRecorderFactory> pulseAudioRecorderFactory() {
    static auto factory = std::make_shared<PulseAudioRecorderFactory>();
    return factory;
}

bool pulseAudioServerAvailable(std::string* reason) {
    PulseConnection connection(serverName("probe"));
    auto failure = connection.connect();
    if (failure && reason) *reason = *failure;
    return !failure;
}

}  // namespace platform::audio
