#pragma once

// Shared pieces of the recordings made on the test sound server: a player
// of one file into one sink, real-time waits with the event loop running,
// and the reading and measuring of recorded tracks.

#include <QProcess>

#include <chrono>
#include <string>
#include <vector>

namespace velnor::capture::soundtest {

inline constexpr double kToneHz = 440;
inline constexpr double kToneAmplitude = 0.5;

// A player of one file into one sink, stopped at the end of the test.
class Player {
public:
    Player(const std::string& file, const char* sink);
    ~Player();
    bool started() const { return started_; }
    // Waits for the end with the event loop running (the capture's loops
    // run on this thread), at most cap.
    bool finish(std::chrono::milliseconds cap);

private:
    QProcess process_;
    bool started_ = false;
};

// Waits in real time with the event loop running.
void wait(std::chrono::milliseconds duration);

struct Track {
    double sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> mono;  // the first channel
};

Track readTrack(const std::string& path);
double rms(const Track& t, double fromSeconds, double toSeconds);
// Frequency from the rising zero crossings of a stretch.
double frequency(const Track& t, double fromSeconds, double toSeconds);

}  // namespace velnor::capture::soundtest
