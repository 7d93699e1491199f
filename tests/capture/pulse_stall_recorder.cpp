// A recording made in a process of its own, so that a test can stop and
// continue it (SIGSTOP, SIGCONT) as a stalled application: the session
// recording driver records the test sound server's microphone and speakers
// into the folder given as the first argument until a line arrives on
// standard input, then prints what the stop reported and exits.
//
// Prints "started" once recording, then after the stop one line:
// "stopped <system padding frames> <microphone seconds> <system seconds>".

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <string>

#include "capture/session/session_recording_driver.h"
#include "platform/async/sleep.h"
#include "platform/async/testing.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QCoreApplication app(argc, argv);
    const std::string dir = argv[1];
    velnor::capture::SessionRecordingDriver driver;
    velnor::capture::RecordingFileSet files;
    files.capturePipeline = velnor::RecordingCapturePipeline::appleManagedPCM;
    files.directory = dir;
    files.therapistTrackURL = dir + "/therapist.caf";
    files.rawTherapistTrackURL = files.therapistTrackURL;
    files.clientTrackURL = dir + "/client.caf";
    velnor::capture::OutputRouteProbe speakers = []() -> QCoro::Task<velnor::capture::AudioOutputRouteObservation> {
        co_return velnor::capture::AudioOutputRouteObservation{velnor::capture::HeadphoneStatusKind::notConnected,
                                                               std::nullopt,
                                                               velnor::capture::AudioOutputTelemetryRoute::builtInSpeakers};
    };
    try {
        auto starting = driver.startRecording(files, true, true, velnor::RecordingEchoCancellationMode::disabled,
                                              speakers, 1.5);
        platform::async::test::waitFor(starting, 20s);
    } catch (const std::exception& e) {
        std::printf("failed %s\n", e.what());
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) {  // the capture's work runs on this thread's loop
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0) break;
        auto tick = platform::async::sleepFor(20ms);
        platform::async::test::waitFor(tick, 10s);
    }
    auto stopping = driver.stopRecording(false);
    const auto stop = platform::async::test::waitFor(stopping, 20s);
    std::printf("stopped %lld %.6f %.6f\n",
                (long long)stop.systemAudioWriteDiagnostics.timelinePaddingFrameCount.value_or(-1),
                stop.microphoneFileMetadata ? stop.microphoneFileMetadata->durationSeconds : -1.0,
                stop.systemAudioFileMetadata ? stop.systemAudioFileMetadata->durationSeconds : -1.0);
    std::fflush(stdout);
    return 0;
}
