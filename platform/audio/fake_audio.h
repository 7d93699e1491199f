#pragma once

// Test doubles of the audio devices, recorder and system-audio capture,
// driven by the test on virtual time: nothing here reads a real clock or
// starts a thread of its own. Linked only by tests (platform_audio_fakes).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_recorder.h"
#include "platform/audio/system_audio_capture.h"

namespace platform::audio {

class CAFFileWriter;

// ---------------------------------------------------------------- devices

// A device table of scripted values. Any value may be set, removed or made
// to fail with a status (for the size query, the read, or both); listeners
// are called on the setting thread after a change at their address.
class FakeAudioHardware final : public AudioHardware {
public:
    enum class Failing { sizeQuery, read, both };

    struct Device {
        AudioObjectID id = 0;
        std::string name;
        std::string uid;
        uint32_t transportType = kAudioDeviceTransportTypeBuiltIn;
        uint32_t inputChannels = 0;    // 0: no input stream configuration buffers
        uint32_t outputChannels = 0;
        std::vector<uint32_t> inputTerminalTypes;   // one input stream each
        std::vector<uint32_t> outputTerminalTypes;  // one output stream each
        // Selected output data sources; none: no data source property.
        std::optional<std::vector<uint32_t>> selectedDataSources;
        // Kind answered for a data source id ('ssck'); missing ids fail.
        std::map<uint32_t, uint32_t> dataSourceKinds;
    };

    // Adds a device (and its streams, ids derived from the device id) and
    // lists it under 'dev#'.
    void addDevice(const Device& device);
    void removeDevice(AudioObjectID id);
    void setDefaultInput(std::optional<AudioObjectID> id);
    void setDefaultOutput(std::optional<AudioObjectID> id);
    // Stream ids of a device: id × 100 + 1... for input, id × 100 + 51... for output.
    static AudioObjectID inputStreamID(AudioObjectID device, uint32_t index);
    static AudioObjectID outputStreamID(AudioObjectID device, uint32_t index);

    void setValue(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioPropertyValue value);
    void removeValue(AudioObjectID object, const AudioObjectPropertyAddress& address);
    void failWith(AudioObjectID object, const AudioObjectPropertyAddress& address, OSStatus status,
                  Failing which = Failing::both);
    // Reported by the size query instead of the value's own size.
    void overrideSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t size);
    // Number of reads (not size queries) made at an address.
    int readCount(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& size) const override;
    AudioPropertyRead getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<uint32_t> qualifier = {}) const override;
    uint64_t addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 Listener listener) override;
    void removePropertyListener(uint64_t token) override;

private:
    using Key = std::tuple<AudioObjectID, uint32_t, uint32_t>;  // object, selector, scope
    static Key key(AudioObjectID object, const AudioObjectPropertyAddress& address);
    void changed(AudioObjectID object, const AudioObjectPropertyAddress& address);
    void listDevicesLocked(const std::lock_guard<std::mutex>&);

    mutable std::mutex mutex_;
    std::map<Key, AudioPropertyValue> values_;
    std::map<std::pair<Key, uint32_t>, uint32_t> translations_;  // 'ssck' by source id
    std::map<Key, std::pair<OSStatus, Failing>> failures_;
    std::map<Key, uint32_t> sizes_;
    mutable std::map<Key, int> reads_;
    std::vector<AudioObjectID> devices_;
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        Listener listener;
    };
    std::map<uint64_t, Registration> listeners_;
    uint64_t nextToken_ = 1;
};

// --------------------------------------------------------------- recorder

// A recorder whose audio the test delivers. prepareToRecord creates the
// CAF file (a real one, 16-bit at the settings' rate and channels) unless
// told to fail; `deliver` appends frames and sets the meters.
class FakeAudioRecorder final : public AudioRecorder {
public:
    FakeAudioRecorder(std::string path, AudioRecorderSettings settings, std::optional<AudioObjectID> device);
    ~FakeAudioRecorder() override;

    // Script.
    void setPrepareResult(bool ok);
    void setRecordResult(bool ok);
    // Appends frames of a constant sample value (in -1...1); the next
    // updateMeters reports that level. Ignored unless recording.
    void deliver(uint32_t frames, double amplitude = 0.25);
    // The meters' level for the next updateMeters, in dBFS.
    void setAveragePower(float power);
    void failEncode(std::optional<foundation::PlatformError> error);
    // The recording ends by itself (successfully false unless told).
    void finishUnexpectedly(bool successfully = false);

    // Observation.
    const AudioRecorderSettings& settings() const { return settings_; }
    const std::optional<AudioObjectID>& device() const { return device_; }
    int stopCount() const;
    bool meteringEnabled() const;
    int64_t framesWritten() const;

    const std::string& path() const override { return path_; }
    void setEncodeErrorHandler(EncodeErrorHandler handler) override;
    void setFinishHandler(FinishHandler handler) override;
    void setMeteringEnabled(bool enabled) override;
    bool prepareToRecord() override;
    bool record() override;
    void stop() override;
    bool isRecording() const override;
    void updateMeters() override;
    float averagePower(uint32_t channel) const override;
    float peakPower(uint32_t channel) const override;

private:
    void end(bool successfully);

    const std::string path_;
    const AudioRecorderSettings settings_;
    const std::optional<AudioObjectID> device_;
    mutable std::mutex mutex_;
    EncodeErrorHandler encodeError_;
    FinishHandler finish_;
    std::unique_ptr<CAFFileWriter> file_;
    bool prepareOK_ = true;
    bool recordOK_ = true;
    bool recording_ = false;
    bool ended_ = false;
    bool metering_ = false;
    int stops_ = 0;
    int64_t frames_ = 0;
    float pendingPower_ = kAudioRecorderMinimumPower;
    float power_ = kAudioRecorderMinimumPower;
};

class FakeAudioRecorderFactory final : public AudioRecorderFactory {
public:
    // The next makeRecorder throws this error (once).
    void failNextMake(foundation::PlatformError error);
    // The next recorders get these results.
    void setPrepareResult(bool ok);
    void setRecordResult(bool ok);

    std::unique_ptr<AudioRecorder> makeRecorder(const std::string& path, const AudioRecorderSettings& settings,
                                                std::optional<AudioObjectID> device = {}) override;

    // Recorders made so far (owned by their callers; valid while they live).
    std::vector<FakeAudioRecorder*> recorders() const;
    FakeAudioRecorder* last() const;

private:
    mutable std::mutex mutex_;
    std::optional<foundation::PlatformError> makeError_;
    bool prepareOK_ = true;
    bool recordOK_ = true;
    std::vector<FakeAudioRecorder*> made_;
};

// --------------------------------------------------------- system audio

class FakeSCStream;

// Writes scripted audio buffers on virtual time: each buffer's host time
// follows from the previous one at the delivered rate, and the script can
// make buffers late, leave gaps, change the format, or send buffers with
// no frames, no format or an unreadable list.
class FakeAudioBufferScript {
public:
    // Float32 interleaved at rate and channels, the first frame at
    // startHostTime.
    FakeAudioBufferScript(double sampleRate, uint32_t channels, uint64_t startHostTime);

    // The next buffer of frames, each sample `amplitude` (a sine of
    // frequencyHz when non-zero); its time follows the previous buffer.
    AudioSampleBuffer next(uint32_t frames, float amplitude = 0.25f, double frequencyHz = 0);
    // Moves the next buffer's time by delay (late buffers) or leaves a gap.
    void delay(uint64_t nanoseconds);
    // Later buffers in another format (a format change of the source).
    void changeFormat(double sampleRate, uint32_t channels);
    // Later buffers as 16-bit integer interleaved samples.
    void useInt16Samples(bool on);
    uint64_t nextHostTime() const { return nextHostTime_; }

    static AudioSampleBuffer zeroFrames(uint64_t hostTime);
    static AudioSampleBuffer withoutDescription(uint32_t frames, uint64_t hostTime);
    static AudioSampleBuffer unreadableList(const AudioSampleBuffer& from);
    static AudioSampleBuffer withoutValidTime(const AudioSampleBuffer& from);

private:
    double rate_;
    uint32_t channels_;
    uint64_t nextHostTime_;
    bool int16_ = false;
    double phase_ = 0;
};

class FakeSCStream final : public SCStream, public std::enable_shared_from_this<FakeSCStream> {
public:
    FakeSCStream(SCContentFilter filter, SCStreamConfiguration configuration,
                 std::weak_ptr<SCStreamDelegate> delegate);

    // Script: completions run at once unless held; a held completion runs
    // when the test releases it, on the test's thread.
    void holdStart(bool hold);
    void completeStart(std::optional<foundation::PlatformError> error = {});
    void holdStop(bool hold);
    void completeStop(std::optional<foundation::PlatformError> error = {});
    void failNextStart(foundation::PlatformError error);
    void failNextStop(foundation::PlatformError error);
    void failAddOutput(SCStreamOutputType type, foundation::PlatformError error);
    void failRemoveOutput(SCStreamOutputType type, foundation::PlatformError error);

    // Hands the buffer to the audio output as work of its queue (false
    // when there is no audio output). The test syncs the queue to wait.
    bool deliver(const AudioSampleBuffer& buffer);
    bool deliverScreenFrame();
    // The stream stops with the error (delegate called on this thread).
    void stopWithError(foundation::PlatformError error);
    void stopWithError(SCStreamErrorCode code);

    // Observation.
    const SCContentFilter& filter() const { return filter_; }
    const SCStreamConfiguration& configuration() const { return configuration_; }
    bool isRunning() const;
    int startCount() const;
    int stopCount() const;
    bool hasOutput(SCStreamOutputType type) const;
    std::shared_ptr<dispatch::DispatchQueue> queue(SCStreamOutputType type) const;

    void addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                         std::shared_ptr<dispatch::DispatchQueue> queue) override;
    void removeStreamOutput(SCStreamOutputType type) override;
    void startCapture(SCCompletion completion) override;
    void stopCapture(SCCompletion completion) override;

private:
    struct Output {
        std::shared_ptr<SCStreamOutput> output;
        std::shared_ptr<dispatch::DispatchQueue> queue;
    };
    const SCContentFilter filter_;
    const SCStreamConfiguration configuration_;
    const std::weak_ptr<SCStreamDelegate> delegate_;
    mutable std::mutex mutex_;
    std::map<SCStreamOutputType, Output> outputs_;
    std::map<SCStreamOutputType, foundation::PlatformError> addFailures_;
    std::map<SCStreamOutputType, foundation::PlatformError> removeFailures_;
    bool holdStart_ = false;
    bool holdStop_ = false;
    std::optional<foundation::PlatformError> startError_;
    std::optional<foundation::PlatformError> stopError_;
    SCCompletion pendingStart_;
    SCCompletion pendingStop_;
    bool running_ = false;
    int starts_ = 0;
    int stops_ = 0;
};

class FakeSystemAudioCapture final : public SystemAudioCapture {
public:
    // One display (1, 64 × 64) and this process, until changed.
    FakeSystemAudioCapture();

    void setContent(SCShareableContent content);
    void failContent(foundation::PlatformError error);
    // Content completions wait for releaseContent when held.
    void holdContent(bool hold);
    void releaseContent();
    // Streams made from now on hold their start (or stop) completions.
    void holdStarts(bool hold);
    void holdStops(bool hold);

    std::vector<std::shared_ptr<FakeSCStream>> streams() const;
    std::shared_ptr<FakeSCStream> lastStream() const;
    int contentRequests() const;

    void getShareableContent(ContentCompletion completion) override;
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override;

private:
    mutable std::mutex mutex_;
    SCShareableContent content_;
    std::optional<foundation::PlatformError> contentError_;
    bool holdContent_ = false;
    bool holdStarts_ = false;
    bool holdStops_ = false;
    std::vector<ContentCompletion> pendingContent_;
    std::vector<std::shared_ptr<FakeSCStream>> streams_;
    int contentRequests_ = 0;
};

}  // namespace platform::audio
