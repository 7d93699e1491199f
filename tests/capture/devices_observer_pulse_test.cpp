// The device observer on the test sound server: a source module loaded and
// unloaded reaches it, and the device list read after each change follows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/devices/core_audio_properties.h"
#include "capture/devices/device_observer.h"
#include "platform/audio/pulse_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/support/pulse_harness.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
using State = ::velnor::CoreAudioOutputRouteMonitoringState;

constexpr const char* kExtraSource = "velnor_test_observed_source";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(DeviceObserverOnTheSoundServer, LoadingAndUnloadingASourceReachesTheObserver) {
    const auto failure = velnor::test::ensurePulseHarness();
    ASSERT_TRUE(failure.empty()) << failure;
    auto hardware = platform::audio::pulseAudioHardware();

    std::mutex mu;
    std::condition_variable cv;
    int changes = 0;
    std::vector<State> states;
    platform::dispatch::DispatchQueue main("test.main");
    auto observer = CoreAudioDeviceObserver::make(
        hardware,
        [&] {
            std::lock_guard lk(mu);
            ++changes;
            cv.notify_all();
        },
        [&](const State& s) {
            std::lock_guard lk(mu);
            states.push_back(s);
            cv.notify_all();
        },
        [&](std::function<void()> work) { main.async(std::move(work)); });
    struct Stop {
        std::shared_ptr<CoreAudioDeviceObserver> observer;
        ~Stop() { observer->stop(); }
    } stopAtEnd{observer};

    // A source without hardware is a virtual device, which the microphone
    // menus leave out; the device list of the table shows it.
    auto hasSource = [&] {
        for (auto id : readAudioObjectArrayProperty(*hardware, platform::audio::kAudioObjectSystemObject,
                                                    {platform::audio::kAudioHardwarePropertyDevices})) {
            if (readAudioObjectStringProperty(*hardware, id, {platform::audio::kAudioDevicePropertyDeviceUID}) ==
                kExtraSource)
                return true;
        }
        return false;
    };
    // Waits (bounded) for a change after `seen` after which the list shows `present`.
    auto waitForList = [&](bool present) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int seen;
            {
                std::unique_lock lk(mu);
                seen = changes;
            }
            if (hasSource() == present) return true;
            std::unique_lock lk(mu);
            cv.wait_for(lk, 200ms, [&] { return changes > seen; });
        }
        return false;
    };

    observer->start();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return changes >= 1 && !states.empty(); }));
        EXPECT_EQ(states.front(), monitoringHealthy());
    }
    EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
    ASSERT_FALSE(hasSource());

    int before;
    {
        std::lock_guard lk(mu);
        before = changes;
    }
    auto module = velnor::test::pactl({"load-module", "module-null-source", std::string("source_name=") + kExtraSource});
    ASSERT_TRUE(module);
    const std::string index = trimmed(*module);
    struct Unload {
        std::string index;
        bool done = false;
        ~Unload() {
            if (!done) velnor::test::pactl({"unload-module", index});
        }
    } unload{index};
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return changes > before; })) << "the new source reached the observer";
    }
    EXPECT_TRUE(waitForList(true));

    {
        std::lock_guard lk(mu);
        before = changes;
    }
    ASSERT_TRUE(velnor::test::pactl({"unload-module", index}));
    unload.done = true;
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return changes > before; })) << "the removal reached the observer";
    }
    EXPECT_TRUE(waitForList(false));
    EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
}

}  // namespace
}  // namespace velnor::capture
