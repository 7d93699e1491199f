// Input procedures on the sound server: each procedure, once started, is a
// record stream of its source on a connection of its own, in the format the
// device table reports for the device's input (32-bit float, interleaved).
// The block runs in the server's read callback, under the main loop's lock,
// so a stop (which takes that lock) returns only after the last call.

#include <pulse/pulseaudio.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/audio/audio_device_io.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/audio/pulse_connection.h"

namespace platform::audio {

namespace {

// About one input cycle of a device.
constexpr pa_usec_t kFragmentMicroseconds = 10'000;

struct Procedure {
    AudioObjectID device = 0;
    std::string source;
    pa_sample_spec format{};
    AudioDeviceIOBlock block;
    std::unique_ptr<PulseConnection> connection;
    pa_stream* stream = nullptr;  // while started, under the connection's lock
};

class PulseDeviceIO final : public AudioDeviceIO {
public:
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& procID, AudioObjectID device,
                                     AudioDeviceIOBlock block) override {
        procID = 0;
        if (!block) return kAudioHardwareUnspecifiedError;
        auto hardware = pulseAudioHardware();
        auto uid = hardware->getPropertyData(device, {kAudioDevicePropertyDeviceUID});
        if (uid.status != 0) return uid.status;
        auto format = hardware->getPropertyData(device, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput});
        if (format.status != 0 || !std::holds_alternative<AudioStreamDescription>(format.value))
            return kAudioHardwareBadDeviceError;  // an output device has no input format
        const auto& description = std::get<AudioStreamDescription>(format.value);
        auto procedure = std::make_shared<Procedure>();
        procedure->device = device;
        procedure->source = std::get<std::string>(uid.value);
        procedure->format =
            pa_sample_spec{PA_SAMPLE_FLOAT32LE, uint32_t(description.sampleRate), uint8_t(description.channelsPerFrame)};
        if (!pa_sample_spec_valid(&procedure->format)) return kAudioHardwareBadDeviceError;
        procedure->block = std::move(block);
        std::lock_guard lk(mutex_);
        procID = nextID_++;
        procedures_[procID] = std::move(procedure);
        return 0;
    }

    OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID) override {
        auto procedure = find(device, procID);
        if (!procedure) return kAudioHardwareBadObjectError;
        if (procedure->connection) return 0;  // already running
        auto connection = std::make_unique<PulseConnection>("Velnor input level");
        if (connection->connect()) return kAudioHardwareNotRunningError;
        PulseConnection::Lock lk(*connection);
        pa_stream* stream = pa_stream_new(connection->context(), "Velnor input level", &procedure->format, nullptr);
        if (!stream) return kAudioHardwareUnspecifiedError;
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* c) { static_cast<PulseConnection*>(c)->signal(); }, connection.get());
        pa_stream_set_read_callback(stream, &PulseDeviceIO::onRead, procedure.get());
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMicroseconds, &procedure->format));
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        bool ready = pa_stream_connect_record(stream, procedure->source.c_str(), &attr, flags) == 0;
        while (ready) {
            const auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) ready = false;
            else pa_threaded_mainloop_wait(connection->mainloop());
        }
        if (!ready) {
            drop(stream);
            return kAudioHardwareUnspecifiedError;
        }
        procedure->stream = stream;
        procedure->connection = std::move(connection);
        return 0;
    }

    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID) override {
        auto procedure = find(device, procID);
        if (!procedure) return kAudioHardwareBadObjectError;
        stopProcedure(*procedure);
        return 0;
    }

    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
        std::shared_ptr<Procedure> procedure;
        {
            std::lock_guard lk(mutex_);
            auto it = procedures_.find(procID);
            if (it == procedures_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
            procedure = std::move(it->second);
            procedures_.erase(it);
        }
        stopProcedure(*procedure);
        return 0;
    }

private:
    std::shared_ptr<Procedure> find(AudioObjectID device, AudioDeviceIOProcID procID) {
        std::lock_guard lk(mutex_);
        auto it = procedures_.find(procID);
        if (it == procedures_.end() || it->second->device != device) return nullptr;
        return it->second;
    }

    static void drop(pa_stream* stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    static void stopProcedure(Procedure& procedure) {
        if (!procedure.connection) return;
        {
            PulseConnection::Lock lk(*procedure.connection);
            drop(procedure.stream);
            procedure.stream = nullptr;
        }
        procedure.connection.reset();
    }

    // Each fragment is one input cycle; its time stamp is the host time of
    // its first frame, estimated back from what is still queued behind it.
    static void onRead(pa_stream* s, size_t, void* p) {
        auto* procedure = static_cast<Procedure*>(p);
        const size_t frameBytes = pa_frame_size(&procedure->format);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            if (data) {
                // What is readable still includes this fragment.
                const uint64_t behind = pa_bytes_to_usec(pa_stream_readable_size(s), &procedure->format) * 1000ull;
                const uint64_t now = currentHostTime();
                AudioBufferView buffer{static_cast<const std::byte*>(data), uint32_t(bytes - bytes % frameBytes),
                                       procedure->format.channels};
                procedure->block(std::span<const AudioBufferView>(&buffer, 1),
                                 AudioTimeStamp{now > behind ? now - behind : now, true});
            }
            pa_stream_drop(s);
        }
    }

    std::mutex mutex_;
    std::map<AudioDeviceIOProcID, std::shared_ptr<Procedure>> procedures_;
    AudioDeviceIOProcID nextID_ = 1;
};

}  // namespace

std::shared_ptr<AudioDeviceIO> pulseAudioDeviceIO() {
    static auto io = std::make_shared<PulseDeviceIO>();
    return io;
}

}  // namespace platform::audio
