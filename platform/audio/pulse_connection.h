#pragma once

// One connection to the sound server: a threaded main loop and its context.
// Private to platform/audio's server code; includes the server's headers.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

class PulseConnection {
public:
    explicit PulseConnection(const std::string& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects without spawning a server; the reason on failure.
    std::optional<std::string> connect();

    // Holds the main loop's lock.
    class Lock {
    public:
        explicit Lock(PulseConnection& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseConnection& c_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    int lastError() const;
    // With the lock held: waits until the operation ends (callbacks call
    // signal()); false when it could not start.
    bool runOperation(pa_operation* operation);
    void signal();

    // With the lock not held: the name of the microphone to record, the
    // requested source or else the server's default source, resolved now;
    // none when it is missing or is a monitor of an output (never record
    // the speakers as the microphone).
    std::optional<std::string> microphoneSourceName(const std::optional<std::string>& requested);

private:
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// The host times of a record stream's chunks, from the stream's own sample
// count: the first chunk is placed on arrival (less what is readable behind
// it), every later one follows the frames before it, so a client that reads
// late (a stalled application) or a server that catches up after a freeze
// moves nothing. Only a hole, the server's report of audio it dropped,
// advances the timeline, by the hole's length.
class PulseStreamTimeline {
public:
    explicit PulseStreamTimeline(const pa_sample_spec& format) : format_(format) {}
    // In the read callback, with the lock held: the host time of the first
    // of the chunk's frames (now: the host time at arrival).
    uint64_t place(pa_stream* stream, uint64_t frames, uint64_t now);
    void hole(size_t bytes);
    // What the holes skipped, for the owner's warning; zero after it was read.
    uint64_t takeLostNanos();

private:
    uint64_t framesNanos(uint64_t frames) const;

    pa_sample_spec format_;
    bool anchored_ = false;
    uint64_t anchor_ = 0;   // host time of the counted frames' start
    uint64_t counted_ = 0;  // frames (and hole frames) since the anchor
    uint64_t lost_ = 0;
};

}  // namespace platform::audio
