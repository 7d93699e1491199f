#pragma once

// One connection to the sound server: a threaded main loop and its context.
// Private to platform/audio's server code; includes the server's headers.

#include <pulse/pulseaudio.h>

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

private:
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

}  // namespace platform::audio
