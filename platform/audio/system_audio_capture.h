#pragma once

// System-audio capture after the screen-capture framework the capture code
// was written for: shareable content (displays, running applications), a
// content filter, a stream configuration, a stream with outputs on serial
// queues, start and stop with completions, and a stream-stopped callback.
//
// On the sound server (pulse_audio.h) a stream records the monitor of the
// default output device (the default sink), so it hears everything the
// computer plays, this application's own sounds included: a monitor
// cannot leave one client out, and the filter's excluded applications and
// "exclude the current process's audio" are accepted but have no effect.
// The shareable content has one display (the audio output) while a server
// with an output device answers, and lists this process.
//
// Audio buffers carry 32-bit float interleaved samples at the rate and
// channels of the configuration, stamped with the host time (ticks of
// host_time.h) of their first frame. Screen frames are never produced.
//
// Errors are PlatformErrors; stream errors use the screen-capture stream
// domain and the codes below.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/foundation/error.h"

namespace platform::dispatch {
class DispatchQueue;
}

namespace platform::audio {

inline constexpr const char* kSCStreamErrorDomain = "SCStreamErrorDomain";

// Stream error codes.
enum class SCStreamErrorCode : int32_t {
    userDeclined = -3801,                       // the sound server refused us access
    failedToStart = -3802,                      // no server, or the stream could not be set up
    failedApplicationConnectionInterrupted = -3805,  // the server went away while capturing
    attemptToStartStreamState = -3807,          // start of a running stream
    attemptToStopStreamState = -3808,           // stop of a stream that is not running
    internalError = -3811,
    noCaptureSource = -3815,                    // the monitored output device disappeared
    userStopped = -3817,
    failedToStartAudioCapture = -3818,
    systemStoppedStream = -3821,
};
foundation::PlatformError makeStreamError(SCStreamErrorCode code, const std::string& description);

struct SCDisplay {
    uint32_t displayID = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const SCDisplay&) const = default;
};

struct SCRunningApplication {
    int32_t processID = 0;
    std::string bundleIdentifier;
    std::string applicationName;
    bool operator==(const SCRunningApplication&) const = default;
};

struct SCShareableContent {
    std::vector<SCDisplay> displays;
    std::vector<SCRunningApplication> applications;
};

struct SCContentFilter {
    SCDisplay display;
    std::vector<SCRunningApplication> excludedApplications;
};

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    // Host-clock time of a host time (nanosecond timescale).
    static MediaTime fromHostTime(uint64_t hostTime);
    // Nanoseconds; none when not valid or the timescale is not positive.
    std::optional<int64_t> nanoseconds() const;
    bool operator==(const MediaTime&) const = default;
};

struct SCStreamConfiguration {
    std::string streamName;
    int32_t width = 0;
    int32_t height = 0;
    double minimumFrameIntervalSeconds = 0;
    int32_t queueDepth = 3;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool captureMicrophone = false;
    bool excludesCurrentProcessAudio = false;
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
};

enum class SCStreamOutputType { screen, audio, microphone };

// One delivered buffer. `description` is absent for a buffer without a
// format; `buffers` holds one buffer for interleaved audio, one a channel
// otherwise; `bufferListReadable` false stands for a list the platform
// could not hand out.
struct AudioSampleBuffer {
    bool isValid = true;
    std::optional<AudioStreamDescription> description;
    uint32_t frameCount = 0;
    MediaTime presentationTime;
    std::vector<std::vector<uint8_t>> buffers;
    bool bufferListReadable = true;
};

class SCStream;

class SCStreamOutput {
public:
    virtual ~SCStreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(SCStream& stream, const AudioSampleBuffer& buffer,
                                             SCStreamOutputType type) = 0;
};

class SCStreamDelegate {
public:
    virtual ~SCStreamDelegate() = default;
    // On a thread of the capture system; the stream no longer delivers.
    virtual void streamDidStopWithError(SCStream& stream, const foundation::PlatformError& error) = 0;
};

using SCCompletion = std::function<void(std::optional<foundation::PlatformError>)>;

class SCStream {
public:
    virtual ~SCStream() = default;
    // Buffers of the type are delivered as work of queue, in order. Throws
    // PlatformError when the output cannot be added (a second output of the
    // same type, or a running stream).
    virtual void addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                 std::shared_ptr<dispatch::DispatchQueue> queue) = 0;
    // Throws PlatformError when there is no such output.
    virtual void removeStreamOutput(SCStreamOutputType type) = 0;
    // Completions run on a thread of the capture system, once each.
    virtual void startCapture(SCCompletion completion) = 0;
    virtual void stopCapture(SCCompletion completion) = 0;
};

class SystemAudioCapture {
public:
    virtual ~SystemAudioCapture() = default;
    using ContentCompletion =
        std::function<void(std::optional<SCShareableContent>, std::optional<foundation::PlatformError>)>;
    virtual void getShareableContent(ContentCompletion completion) = 0;
    // The delegate is held weakly.
    virtual std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                                 const SCStreamConfiguration& configuration,
                                                 std::weak_ptr<SCStreamDelegate> delegate) = 0;
};

}  // namespace platform::audio
