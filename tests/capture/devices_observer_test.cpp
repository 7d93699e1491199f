// The device observer over the fake device table on virtual time: listeners,
// the output-route verdict, retries, the watchdog lease and generations.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "capture/devices/device_observer.h"
#include "platform/audio/fake_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using namespace std::chrono_literals;
using State = ::velnor::CoreAudioOutputRouteMonitoringState;
using Stage = CoreAudioOutputRouteMonitoringFailureStage;

// The fake table plus what the observer's tests need of a real one: refused
// registrations, a count of live ones, and a read that stalls until released.
class WatchedHardware final : public AudioHardware {
public:
    FakeAudioHardware table;

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override {
        stallIfGated(object, address);
        return table.hasProperty(object, address);
    }
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& size) const override {
        if (failing(object, address)) return -50;
        return table.getPropertyDataSize(object, address, size);
    }
    AudioPropertyRead getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<uint32_t> qualifier = {}) const override {
        stallIfGated(object, address);
        if (failing(object, address)) return {-50, uint32_t(0)};
        return table.getPropertyData(object, address, qualifier);
    }
    uint64_t addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 Listener listener) override {
        {
            std::lock_guard lk(mu_);
            if (refused_.count({object, address.selector})) return 0;
        }
        const uint64_t token = table.addPropertyListener(object, address, std::move(listener));
        std::lock_guard lk(mu_);
        live_[token] = {object, address.selector};
        events_.push_back("add " + std::to_string(object));
        return token;
    }
    void removePropertyListener(uint64_t token) override {
        table.removePropertyListener(token);
        std::lock_guard lk(mu_);
        if (auto it = live_.find(token); it != live_.end()) {
            events_.push_back("remove " + std::to_string(it->second.first));
            live_.erase(it);
        }
    }

    void failReads(AudioObjectID object, uint32_t selector, bool fail = true) {
        std::lock_guard lk(mu_);
        if (fail)
            failing_.insert({object, selector});
        else
            failing_.erase({object, selector});
    }
    void refuse(AudioObjectID object, uint32_t selector, bool refused = true) {
        std::lock_guard lk(mu_);
        if (refused)
            refused_.insert({object, selector});
        else
            refused_.erase({object, selector});
    }
    std::set<std::pair<AudioObjectID, uint32_t>> live() const {
        std::lock_guard lk(mu_);
        std::set<std::pair<AudioObjectID, uint32_t>> out;
        for (const auto& [token, reg] : live_) out.insert(reg);
        return out;
    }
    std::vector<std::string> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    void clearEvents() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

    // The next read at (object, selector) blocks until release().
    void gate(AudioObjectID object, uint32_t selector) {
        std::lock_guard lk(mu_);
        gate_ = {object, selector};
        stalled_ = false;
        released_ = false;
    }
    bool waitUntilStalled() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return stalled_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        gate_.reset();
        cv_.notify_all();
    }

private:
    bool failing(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        std::lock_guard lk(mu_);
        return failing_.count({object, address.selector}) > 0;
    }
    void stallIfGated(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        std::unique_lock lk(mu_);
        if (!gate_ || *gate_ != std::pair{object, address.selector}) return;
        stalled_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, 10s, [&] { return released_; });
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::set<std::pair<AudioObjectID, uint32_t>> refused_;
    std::set<std::pair<AudioObjectID, uint32_t>> failing_;
    std::map<uint64_t, std::pair<AudioObjectID, uint32_t>> live_;
    std::vector<std::string> events_;
    std::optional<std::pair<AudioObjectID, uint32_t>> gate_;
    mutable bool stalled_ = false;
    bool released_ = false;
};

FakeAudioHardware::Device speakers(AudioObjectID id, uint32_t streams = 1) {
    FakeAudioHardware::Device d;
    d.id = id;
    d.name = "Speakers " + std::to_string(id);
    d.uid = "out-" + std::to_string(id);
    d.outputChannels = 2;
    d.outputTerminalTypes.assign(streams, kAudioStreamTerminalTypeSpeaker);
    d.selectedDataSources = std::vector<uint32_t>{kAudioDataSourceInternalSpeakers};
    d.dataSourceKinds = {{kAudioDataSourceInternalSpeakers, kAudioDataSourceInternalSpeakers}};
    return d;
}

FakeAudioHardware::Device microphone(AudioObjectID id) {
    FakeAudioHardware::Device d;
    d.id = id;
    d.name = "Microphone " + std::to_string(id);
    d.uid = "in-" + std::to_string(id);
    d.inputChannels = 1;
    d.inputTerminalTypes = {kAudioStreamTerminalTypeMicrophone};
    return d;
}

State unavailable(Stage stage) { return monitoringUnavailable(stage); }

}  // namespace
}  // namespace velnor::capture

namespace velnor {
void PrintTo(const CoreAudioOutputRouteMonitoringState& state, std::ostream* os) {
    *os << (state.kind == CoreAudioOutputRouteMonitoringState::Kind::healthy ? "healthy" : "unavailable ")
        << state.failureStage;
}
}  // namespace velnor

namespace velnor::capture {
namespace {

class DeviceObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        hw->table.addDevice(speakers(20));
        hw->table.addDevice(microphone(30));
        hw->table.setDefaultOutput(20);
        hw->table.setDefaultInput(30);
        observer = CoreAudioDeviceObserver::make(
            hw,
            [this] {
                std::lock_guard lk(mu);
                ++changes;
            },
            [this](const State& state) {
                std::lock_guard lk(mu);
                states.push_back(state);
            },
            [this](std::function<void()> work) { main.async(std::move(work)); }, clock);
    }
    void TearDown() override {
        observer->stop();
        settle();
    }

    // Runs what is queued on the observer's queues, then on the main queue.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            observer->waitForQueuedWork();
            main.sync([] {});
        }
    }
    void advance(std::chrono::milliseconds d) {
        clock->advance(d);
        settle();
    }
    std::vector<State> delivered() {
        std::lock_guard lk(mu);
        return states;
    }
    int changeCount() {
        std::lock_guard lk(mu);
        return changes;
    }

    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<WatchedHardware> hw = std::make_shared<WatchedHardware>();
    platform::dispatch::DispatchQueue main{"test.main"};
    std::mutex mu;
    std::vector<State> states;
    int changes = 0;
    std::shared_ptr<CoreAudioDeviceObserver> observer;
};

TEST_F(DeviceObserverTest, RegistersNothingUntilStartedAndWatchesTheOutputRouteOnce) {
    settle();
    EXPECT_TRUE(hw->live().empty());
    EXPECT_FALSE(observer->isObserving());
    EXPECT_FALSE(observer->isOutputRouteMonitoringHealthy());

    observer->start();
    observer->start();
    settle();
    EXPECT_EQ(delivered(), std::vector<State>{monitoringHealthy()});
    EXPECT_EQ(changeCount(), 1);
    EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
    const std::set<std::pair<AudioObjectID, uint32_t>> expected = {
        {kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
        {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice},
        {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice},
        {20, kAudioDevicePropertyDataSource},
        {20, kAudioDevicePropertyStreams},
        {FakeAudioHardware::outputStreamID(20, 0), kAudioStreamPropertyTerminalType},
    };
    EXPECT_EQ(hw->live(), expected);
}

TEST_F(DeviceObserverTest, DeviceEventsReachTheStoreAfterEachRebuild) {
    observer->start();
    settle();
    ASSERT_EQ(changeCount(), 1);

    hw->table.addDevice(microphone(31));
    settle();
    EXPECT_EQ(changeCount(), 2);
    hw->table.setDefaultInput(31);
    settle();
    EXPECT_EQ(changeCount(), 3);
    hw->table.removeDevice(31);
    settle();
    EXPECT_GE(changeCount(), 4);
    // The verdict did not change, so nothing more was delivered.
    EXPECT_EQ(delivered(), std::vector<State>{monitoringHealthy()});
}

TEST_F(DeviceObserverTest, ANewDefaultOutputIsWatchedBeforeTheOldOneIsLetGo) {
    hw->table.addDevice(speakers(21, 2));
    observer->start();
    settle();
    hw->clearEvents();

    hw->table.setDefaultOutput(21);
    settle();
    const auto events = hw->events();
    const auto firstRemove = std::find(events.begin(), events.end(), "remove 20");
    ASSERT_NE(firstRemove, events.end());
    const auto lastAdd = std::find(events.rbegin(), events.rend(), "add " + std::to_string(FakeAudioHardware::outputStreamID(21, 1)));
    ASSERT_NE(lastAdd, events.rend());
    EXPECT_LT(lastAdd.base() - events.begin(), firstRemove - events.begin() + 1);
    for (const auto& reg : hw->live()) EXPECT_NE(reg.first, 20u);
    EXPECT_TRUE(hw->live().count({FakeAudioHardware::outputStreamID(21, 1), kAudioStreamPropertyTerminalType}));
    EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
}

TEST_F(DeviceObserverTest, FailuresAreReportedByStageAndRetriedEverySecond) {
    struct Case {
        const char* name;
        std::function<void(WatchedHardware&)> breakIt;
        std::function<void(WatchedHardware&)> mendIt;
        Stage stage;
    };
    const std::vector<Case> cases = {
        {"default output listener refused",
         [](WatchedHardware& h) { h.refuse(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice); },
         [](WatchedHardware& h) { h.refuse(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, false); },
         Stage::defaultOutputListener},
        {"default output unreadable",
         [](WatchedHardware& h) { h.failReads(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice); },
         [](WatchedHardware& h) { h.failReads(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, false); },
         Stage::defaultOutputResolution},
        {"stream list unreadable",
         [](WatchedHardware& h) { h.failReads(20, kAudioDevicePropertyStreams); },
         [](WatchedHardware& h) { h.failReads(20, kAudioDevicePropertyStreams, false); },
         Stage::outputRouteListeners},
        {"stream listener refused",
         [](WatchedHardware& h) { h.refuse(FakeAudioHardware::outputStreamID(20, 0), kAudioStreamPropertyTerminalType); },
         [](WatchedHardware& h) {
             h.refuse(FakeAudioHardware::outputStreamID(20, 0), kAudioStreamPropertyTerminalType, false);
         },
         Stage::outputRouteListeners},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        states.clear();
        changes = 0;
        hw = std::make_shared<WatchedHardware>();
        SetUp();
        c.breakIt(*hw);
        observer->start();
        settle();
        EXPECT_EQ(delivered(), std::vector<State>{unavailable(c.stage)});
        EXPECT_FALSE(observer->isOutputRouteMonitoringHealthy());
        EXPECT_EQ(changeCount(), 1);

        // Still broken: the retry rebuilds and tells the store, the same
        // verdict is not delivered twice.
        advance(1000ms);
        EXPECT_EQ(changeCount(), 2);
        EXPECT_EQ(delivered().size(), 1u);

        c.mendIt(*hw);
        advance(1000ms);
        EXPECT_EQ(delivered().back(), monitoringHealthy());
        EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
        const int settled = changeCount();
        advance(1000ms);
        EXPECT_EQ(changeCount(), settled) << "no retry once healthy";
    }
}

TEST_F(DeviceObserverTest, OneRetryAtATimePerObservation) {
    hw->failReads(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    observer->start();
    settle();
    // A device event while a retry is pending rebuilds at once but does not
    // add a second retry.
    hw->table.addDevice(microphone(31));
    settle();
    ASSERT_EQ(changeCount(), 2);
    advance(1000ms);
    EXPECT_EQ(changeCount(), 3);
    advance(1000ms);
    EXPECT_EQ(changeCount(), 4);
}

TEST_F(DeviceObserverTest, AnOutputDeviceWithNothingToWatchNeverCountsAsWatched) {
    FakeAudioHardware::Device bare;
    bare.id = 22;
    bare.name = "Bare";
    bare.uid = "bare";
    hw->table.addDevice(bare);
    hw->table.removeValue(22, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput});
    hw->table.setDefaultOutput(22);
    observer->start();
    settle();
    advance(1000ms);
    advance(1000ms);
    EXPECT_EQ(delivered(), std::vector<State>{unavailable(Stage::outputRouteListeners)});
    EXPECT_EQ(changeCount(), 3);
}

TEST_F(DeviceObserverTest, TheWatchdogReportsAStalledRefreshWithTheStageItReached) {
    struct Case {
        AudioObjectID object;
        uint32_t selector;
        Stage stage;
    };
    for (const auto& c : {Case{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                               Stage::defaultOutputResolution},
                          Case{20, kAudioDevicePropertyStreams, Stage::outputRouteListeners}}) {
        SCOPED_TRACE(c.selector);
        TearDown();
        states.clear();
        changes = 0;
        hw = std::make_shared<WatchedHardware>();
        SetUp();
        hw->gate(c.object, c.selector);
        observer->start();
        ASSERT_TRUE(hw->waitUntilStalled());

        clock->advance(1499ms);
        main.sync([] {});
        EXPECT_TRUE(delivered().empty());
        clock->advance(1ms);
        // Only the watchdog runs: the listener queue is stuck in the read.
        for (int i = 0; i < 2; ++i) {
            std::this_thread::yield();
            main.sync([] {});
        }
        // The check is on the watchdog queue; wait for its delivery, bounded.
        for (int i = 0; i < 1000 && delivered().empty(); ++i) {
            std::this_thread::sleep_for(1ms);
            main.sync([] {});
        }
        EXPECT_EQ(delivered(), std::vector<State>{unavailable(c.stage)});
        EXPECT_FALSE(observer->isOutputRouteMonitoringHealthy());

        hw->release();
        settle();
        EXPECT_EQ(delivered(), (std::vector<State>{unavailable(c.stage), monitoringHealthy()}));
    }
}

TEST_F(DeviceObserverTest, StopRemovesEveryListenerAndStaleWorkDoesNothing) {
    hw->failReads(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    observer->start();
    settle();
    ASSERT_EQ(changeCount(), 1);
    EXPECT_FALSE(hw->live().empty());

    observer->stop();
    observer->stop();
    settle();
    EXPECT_TRUE(hw->live().empty());
    EXPECT_FALSE(observer->isObserving());
    // The pending retry fires and finds its observation over.
    advance(1000ms);
    EXPECT_EQ(changeCount(), 1);
    EXPECT_EQ(delivered().size(), 1u);

    // A new observation delivers its first verdict even when it repeats the last.
    observer->start();
    settle();
    EXPECT_EQ(delivered(), (std::vector<State>{unavailable(Stage::defaultOutputResolution),
                                               unavailable(Stage::defaultOutputResolution)}));
}

TEST_F(DeviceObserverTest, ARefreshOfAnEndedObservationPublishesNothing) {
    hw->gate(20, kAudioDevicePropertyStreams);
    observer->start();
    ASSERT_TRUE(hw->waitUntilStalled());
    observer->stop();
    observer->start();
    hw->release();
    settle();
    // Only the new observation's verdict arrives.
    EXPECT_EQ(delivered(), std::vector<State>{monitoringHealthy()});
    EXPECT_TRUE(observer->isOutputRouteMonitoringHealthy());
}

TEST_F(DeviceObserverTest, WorkQueuedForADestroyedObserverDoesNothing) {
    observer->start();
    observer.reset();
    main.sync([] {});
    hw->table.addDevice(microphone(32));
    main.sync([] {});
    EXPECT_LE(changeCount(), 1);
    observer = CoreAudioDeviceObserver::make(hw, {}, {}, [](std::function<void()>) {}, clock);
}

TEST(CoreAudioOutputRouteMonitoringDeliveryBuffer, EnqueuesOnlyChangesAndHandsOutOneGeneration) {
    CoreAudioOutputRouteMonitoringDeliveryBuffer buffer;
    EXPECT_TRUE(buffer.enqueue(1, unavailable(Stage::outputRouteListeners)));
    EXPECT_FALSE(buffer.enqueue(1, unavailable(Stage::outputRouteListeners)));
    EXPECT_TRUE(buffer.enqueue(1, unavailable(Stage::defaultOutputResolution)));
    EXPECT_TRUE(buffer.enqueue(2, monitoringHealthy()));
    EXPECT_EQ(buffer.revision, 3u);
    const auto first = buffer.takeDeliveries(1);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].state, unavailable(Stage::outputRouteListeners));
    EXPECT_EQ(first[1].state, unavailable(Stage::defaultOutputResolution));
    EXPECT_EQ(first[1].revision, 2u);
    EXPECT_TRUE(buffer.takeDeliveries(1).empty());
    EXPECT_EQ(buffer.takeDeliveries(2).size(), 1u);
}

}  // namespace
}  // namespace velnor::capture
