// The toolbar's audio sources under the offscreen platform: buttons and
// popovers drawn from a presentation the test sets, checked by what they
// show; then the toolbar over a real store with real meters, whose actions
// reach the store.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <map>

#include "capture/devices/audio_level_monitor.h"
#include "capture/devices/foreground_audio_meters.h"
#include "platform/async/testing.h"
#include "platform/audio/host_time.h"
#include "store/recording/root_commands.h"
#include "tests/store/store_fixture.h"
#include "ui/audio_toolbar.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;
using capture::ForegroundAudioMetersPresentation;
using capture::ForegroundAudioSource;
using capture::ForegroundAudioSourcePresentation;
using capture::MicrophonePermissionState;
using capture::ScreenCaptureKitPermissionState;
using platform::async::test::drainEvents;
using Status = capture::ForegroundAudioSourceStatus;

// Meters whose presentation the test sets.
class SetMeters final : public capture::ForegroundAudioMeters {
public:
    ForegroundAudioMetersPresentation shown;
    bool wantsMicrophone = true, wantsSystem = true;
    int retries = 0;
    void show(ForegroundAudioMetersPresentation p) {
        shown = p;
        auto copy = observers;
        for (auto& [token, observer] : copy) observer();
    }
    ForegroundAudioMetersPresentation presentation() const override { return shown; }
    uint64_t observePresentation(std::function<void()> f) override {
        observers[next] = std::move(f);
        return next++;
    }
    void removePresentationObserver(uint64_t token) override { observers.erase(token); }
    bool wantsMicrophonePreview() const override { return wantsMicrophone; }
    bool wantsSystemPreview() const override { return wantsSystem; }
    void retryPreview() override { ++retries; }
    std::map<uint64_t, std::function<void()>> observers;
    uint64_t next = 1;
};

bool isGreen(const QColor& c) { return c.green() > 150 && c.red() < 120 && c.blue() < 140; }
bool isRed(const QColor& c) { return c.red() > 180 && c.green() < 120 && c.blue() < 120; }

// Rows of a column of the icon (at left, top of an 18 × 16 frame) drawn in a colour.
int columnHeight(const QImage& image, int x, int top, bool (*colour)(const QColor&)) {
    int rows = 0;
    for (int y = top; y < top + 16 && y < image.height(); ++y)
        if (colour(image.pixelColor(x, y))) ++rows;
    return rows;
}

int countPixels(const QImage& image, bool (*colour)(const QColor&)) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (colour(image.pixelColor(x, y))) ++n;
    return n;
}

template <class W>
W* findByText(QWidget& root, const QString& text) {
    for (auto* w : root.findChildren<W*>())
        if (w->isVisibleTo(&root) && w->text() == text) return w;
    return nullptr;
}
QWidget* findByAccessibleName(QWidget& root, const QString& name) {
    for (auto* w : root.findChildren<QWidget*>())
        if (w->isVisibleTo(&root) && w->accessibleName() == name) return w;
    return nullptr;
}
QStringList buttonTitles(QWidget& root) {
    QStringList titles;
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->isVisibleTo(&root) && !b->text().isEmpty()) titles << b->text();
    return titles;
}

ForegroundAudioSourcePresentation source(Status status, std::array<double, 4> bars = {}) { return {status, bars}; }

TEST(AudioToolbarButton, DrawsFourBarsOfThePresentationOrTheBlockedSymbol) {
    SetMeters meters;
    meters.shown.microphone = source(Status::active, {0, 0.5, 1, 0.25});
    auto button = ui::makeForegroundAudioToolbarButton(meters, ForegroundAudioSource::microphone, [] {});
    button->show();
    EXPECT_EQ(button->size(), button->sizeHint());
    EXPECT_EQ(button->height(), 6 + std::max(16, button->fontMetrics().height()) + 6);
    EXPECT_EQ(button->width(), 10 + 18 + 6 + button->fontMetrics().horizontalAdvance("Mic") + 10);
    EXPECT_EQ(button->toolTip(), "Mic audio: Listening");
    EXPECT_EQ(button->accessibleName(), "Mic audio options");
    EXPECT_EQ(button->accessibleDescription(), "Listening");

    // Bar i is at x = 5i, 3 wide, (16 - 3) × b + 3 tall.
    QImage shot = button->grab().toImage();
    const int top = (button->height() - 16) / 2;
    const double bars[] = {0, 0.5, 1, 0.25};
    for (int i = 0; i < 4; ++i) {
        const double expected = 13 * bars[i] + 3;
        // Fractional edges are antialiased: within a row and a half.
        EXPECT_NEAR(columnHeight(shot, 10 + 5 * i + 1, top, isGreen), expected, 1.6) << "bar " << i;
    }
    EXPECT_EQ(columnHeight(shot, 10 + 3, top, isGreen), 0) << "the gap between bars";
    EXPECT_EQ(countPixels(shot, isRed), 0);

    // Starting bars are grey; a blocked source shows the red symbol and no bars.
    meters.show({source(Status::starting, {1, 1, 1, 1}), {}});
    EXPECT_EQ(countPixels(button->grab().toImage(), isGreen), 0);
    EXPECT_EQ(button->toolTip(), "Mic audio: Starting audio");
    for (Status blocked : {Status::unavailable, Status::permissionRequired}) {
        meters.show({source(blocked, {1, 1, 1, 1}), {}});
        shot = button->grab().toImage();
        EXPECT_GT(countPixels(shot, isRed), 10);
        EXPECT_EQ(countPixels(shot, isGreen), 0);
    }
    EXPECT_EQ(button->accessibleDescription(), "Permission required");
}

TEST(AudioToolbarButton, EveryStatusHasItsText) {
    SetMeters meters;
    auto button = ui::makeForegroundAudioToolbarButton(meters, ForegroundAudioSource::system, [] {});
    const std::pair<Status, const char*> texts[] = {
        {Status::idle, "Not monitoring"},        {Status::unknown, "Access needs to be checked"},
        {Status::permissionRequired, "Permission required"}, {Status::starting, "Starting audio"},
        {Status::active, "Listening"},           {Status::unavailable, "Audio unavailable"}};
    for (const auto& [status, text] : texts) {
        meters.show({{}, source(status)});
        EXPECT_EQ(button->toolTip(), QString("System audio: ") + text);
    }
    EXPECT_EQ(button->accessibleName(), "System audio options");
}

TEST(AudioToolbarButton, TheNameIsWhiteInADarkSchemeAndBlackOtherwise) {
    SetMeters meters;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto button = ui::makeForegroundAudioToolbarButton(meters, ForegroundAudioSource::microphone, [] {});
        QPalette palette = button->palette();
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        button->setPalette(palette);
        const QImage shot = button->grab().toImage();
        // The name starts after the padding, the icon and the spacing.
        int darkest = 255, brightest = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 10 + 18 + 6; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                darkest = std::min(darkest, c.value());
                brightest = std::max(brightest, c.value());
            }
        if (dark) {
            EXPECT_GT(brightest, 200) << "white letters";
            EXPECT_GE(darkest, 25) << "nothing darker than the window";
        } else {
            EXPECT_LT(darkest, 60) << "black letters";
            EXPECT_LE(brightest, 245) << "nothing brighter than the window";
        }
    }
}

TEST(AudioToolbarPopovers, TheMicrophonePopoverListsDevicesAndItsCaption) {
    SetMeters meters;
    meters.shown.microphone = source(Status::active);
    ui::ForegroundMicrophonePopoverData data;
    data.microphones = {{1, "builtin", "Built-in Microphone"}, {2, "headset", "Headset"}};
    data.selectedID = 2;
    data.pendingID = 2;
    data.selectionExplanation = "Pick a microphone.";
    std::vector<uint32_t> selected;
    auto popover = ui::makeForegroundMicrophonePopover(meters, data, [&](uint32_t id) { selected.push_back(id); }, [] {});
    popover->show();
    EXPECT_EQ(popover->width(), 300);
    EXPECT_NE(findByText<QLabel>(*popover, QString::fromUtf8("Switching microphone\u2026 Velnor will resume capture "
                                                              "on the selected device.")),
              nullptr)
        << "the switching notice wins over the explanation";
    EXPECT_EQ(findByText<QLabel>(*popover, "Pick a microphone."), nullptr);
    auto* headset = findByAccessibleName(*popover, "Headset");
    ASSERT_NE(headset, nullptr);
    EXPECT_NE(findByAccessibleName(*headset, "Switching to Headset"), nullptr);
    EXPECT_NE(findByAccessibleName(*headset, "Active microphone"), nullptr) << "one device can show both";
    auto* builtIn = findByAccessibleName(*popover, "Built-in Microphone");
    ASSERT_NE(builtIn, nullptr);
    EXPECT_EQ(findByAccessibleName(*builtIn, "Active microphone"), nullptr);
    static_cast<QAbstractButton*>(builtIn)->click();
    EXPECT_EQ(selected, std::vector<uint32_t>{1});
    EXPECT_TRUE(buttonTitles(*popover).isEmpty()) << "authorized and listening: no action";

    const QImage shot = popover->grab().toImage();
    EXPECT_EQ(shot.width(), 300);
    EXPECT_GT(countPixels(shot, isGreen), 0) << "the status row's icon";

    data.pendingID.reset();
    data.selectionEnabled = false;
    auto disabled = ui::makeForegroundMicrophonePopover(meters, data, [&](uint32_t id) { selected.push_back(id); }, [] {});
    EXPECT_NE(findByText<QLabel>(*disabled, "Pick a microphone."), nullptr);
    auto* row = static_cast<QAbstractButton*>(findByAccessibleName(*disabled, "Built-in Microphone"));
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isEnabled());
    row->click();
    EXPECT_EQ(selected.size(), 1u);

    data.microphones.clear();
    auto empty = ui::makeForegroundMicrophonePopover(meters, data, {}, {});
    EXPECT_NE(findByText<QLabel>(*empty, "No microphones available"), nullptr);
}

TEST(AudioToolbarPopovers, ActionsFollowPermissionAndStatus) {
    struct Case {
        MicrophonePermissionState permission;
        Status status;
        bool wantsPreview;
        QStringList buttons;
    } cases[] = {
        {MicrophonePermissionState::authorized, Status::unavailable, true, {"Retry Microphone Check"}},
        {MicrophonePermissionState::authorized, Status::unavailable, false, {}},
        {MicrophonePermissionState::authorized, Status::starting, true, {}},
        {MicrophonePermissionState::unknown, Status::unknown, true, {"Check Microphone Access"}},
        {MicrophonePermissionState::notDetermined, Status::permissionRequired, true, {"Enable Microphone"}},
        {MicrophonePermissionState::denied, Status::permissionRequired, true, {"Enable Microphone"}},
        {MicrophonePermissionState::restricted, Status::permissionRequired, true, {"Enable Microphone"}},
    };
    for (const auto& c : cases) {
        SetMeters meters;
        meters.shown.microphone = source(c.status);
        meters.wantsMicrophone = c.wantsPreview;
        ui::ForegroundMicrophonePopoverData data;
        data.permission = c.permission;
        int enables = 0;
        auto popover = ui::makeForegroundMicrophonePopover(meters, data, {}, [&] { ++enables; });
        EXPECT_EQ(buttonTitles(*popover), c.buttons) << int(c.permission) << " " << int(c.status);
        if (c.buttons.isEmpty()) continue;
        findByText<QPushButton>(*popover, c.buttons.front())->click();
        if (c.permission == MicrophonePermissionState::authorized) EXPECT_EQ(meters.retries, 1);
        else EXPECT_EQ(enables, 1);
    }

    struct SystemCase {
        ScreenCaptureKitPermissionState permission;
        Status status;
        bool wantsPreview;
        QStringList buttons;
        bool unavailableText;
    } systemCases[] = {
        {ScreenCaptureKitPermissionState::granted, Status::active, true, {}, false},
        {ScreenCaptureKitPermissionState::granted, Status::unavailable, true, {"Retry System Audio Check"}, true},
        {ScreenCaptureKitPermissionState::granted, Status::unavailable, false, {}, true},
        {ScreenCaptureKitPermissionState::unknown, Status::unknown, true, {"Check Screen & System Audio"}, false},
        {ScreenCaptureKitPermissionState::notGranted, Status::permissionRequired, true, {"Enable Screen & System Audio"},
         false},
    };
    for (const auto& c : systemCases) {
        SetMeters meters;
        meters.shown.system = source(c.status);
        meters.wantsSystem = c.wantsPreview;
        auto popover = ui::makeForegroundSystemAudioPopover(meters, c.permission, [] {});
        EXPECT_EQ(popover->width(), 300);
        EXPECT_NE(findByText<QLabel>(*popover, "Client audio from your Mac"), nullptr);
        EXPECT_EQ(buttonTitles(*popover), c.buttons);
        EXPECT_EQ(findByText<QLabel>(*popover, "System audio is unavailable.") != nullptr, c.unavailableText);
    }
}

TEST(AudioToolbarPopovers, APopoverRedrawsWhenTheMetersPublish) {
    SetMeters meters;
    meters.shown.microphone = source(Status::active);
    auto popover = ui::makeForegroundMicrophonePopover(meters, {}, {}, {});
    EXPECT_TRUE(buttonTitles(*popover).isEmpty());
    meters.show({source(Status::unavailable), {}});
    drainEvents();
    EXPECT_EQ(buttonTitles(*popover), QStringList{"Retry Microphone Check"});
    EXPECT_NE(findByText<QLabel>(*popover, "Audio unavailable"), nullptr);
}

TEST(AudioToolbarVisibility, ReportsItsWindowOnceAndAgainWhenItLeavesIt) {
    std::vector<bool> reports;
    auto reader = ui::makeForegroundAudioMeterVisibilityReader([&](bool v) { reports.push_back(v); });
    drainEvents();
    EXPECT_EQ(reports, std::vector<bool>{false}) << "the first evaluation always reports; no window yet";

    QWidget window;
    window.resize(200, 100);
    reader->setParent(&window);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    drainEvents();
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    EXPECT_EQ(reports.back(), active);
    const size_t count = reports.size();
    window.update();
    drainEvents();
    EXPECT_EQ(reports.size(), count) << "later evaluations report changes only";

    reader->setParent(nullptr);
    drainEvents();
    EXPECT_FALSE(reports.back());
    EXPECT_EQ(reports.size(), count + (active ? 1 : 0)) << "leaving the window reports false once";
}

// ------------------------------------------------------------ over a store

class ScriptedMicrophone final : public capture::MicrophoneLevelMonitoring {
public:
    std::function<void(double)> level;
    std::vector<std::optional<uint32_t>> started;
    void setLevelHandler(std::function<void(double)> handler) override { level = std::move(handler); }
    void startMonitoring(std::optional<uint32_t> deviceID) override { started.push_back(deviceID); }
    void stopMonitoring() override {}
};

class QuietSystemAudio final : public capture::SystemAudioLevelMonitoring {
public:
    void setLevelHandler(std::function<void(double)>) override {}
    void setFailureHandler(std::function<void(const platform::foundation::PlatformError&)>) override {}
    QCoro::Task<void> startRecording(platform::async::CancellationToken) override { co_return; }
    QCoro::Task<void> stopRecording() override { co_return; }
};

class RequestingPermissions final : public PermissionManager {
public:
    std::vector<std::string> requests;
    void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent&) override {}
    QCoro::Task<void> ensureMicrophonePermission() override {
        requests.push_back("microphone");
        co_return;
    }
    QCoro::Task<void> requestScreenCapture() override {
        requests.push_back("screen");
        co_return;
    }
};

// The store's factory with the real meters over scripted sources.
class RealMetersFactory final : public FakeComponentFactory {
public:
    RealMetersFactory(CallLog log, std::shared_ptr<platform::foundation::ManualClock> clock)
        : FakeComponentFactory(std::move(log)), clock_(std::move(clock)) {}
    std::shared_ptr<ScriptedMicrophone> microphone = std::make_shared<ScriptedMicrophone>();
    std::shared_ptr<capture::ForegroundAudioMeters> realMeters;
    std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters() override {
        auto monitor = std::make_shared<capture::AudioLevelMonitor>(
            microphone, std::make_shared<QuietSystemAudio>(),
            [c = clock_] { return platform::audio::currentHostTime(c.get()); });
        capture::ForegroundAudioMetersOptions options;
        options.clock = clock_;
        options.savingPower = [] { return false; };
        return realMeters = capture::makeForegroundAudioMeters(monitor, options);
    }

private:
    std::shared_ptr<platform::foundation::ManualClock> clock_;
};

class AudioToolbarOverAStore : public StoreFixture {
protected:
    void SetUp() override {
        customize = [this](SessionStoreDependencies& d) {
            metersFactory = std::make_shared<RealMetersFactory>(calls, clock);
            factory = metersFactory;
            d.components = metersFactory;
            d.permissionManager = permissions;
        };
        StoreFixture::SetUp();
        store->setAvailableMicrophones({{1, "builtin", "Built-in Microphone", true}, {2, "headset", "Headset"}});
        store->setSelectedMicrophoneDeviceID(1u);
    }
    void TearDown() override {
        store->foregroundAudioMeters().setDemand(ui::foregroundAudioMeterDemand(*store, false));
        drainEvents();
    }
    void pushDemand() {
        store->foregroundAudioMeters().setDemand(ui::foregroundAudioMeterDemand(*store, true));
        drainEvents();
    }
    void tick() {
        clock->advance(125ms);
        drainEvents();
    }

    std::shared_ptr<RealMetersFactory> metersFactory;
    std::shared_ptr<RequestingPermissions> permissions = std::make_shared<RequestingPermissions>();
};

TEST_F(AudioToolbarOverAStore, ShowsTheMicrophoneLevelAndItsActionsReachTheStore) {
    auto& meters = store->foregroundAudioMeters();
    EXPECT_EQ(&meters, metersFactory->realMeters.get());
    EXPECT_EQ(meters.recordingMeters(), driver->meters) << "the store hands the meters the driver's probes";
    EXPECT_EQ(factory->dictation->probe, meters.dictationProbe());

    auto toolbar = ui::makeForegroundAudioToolbar(meters, ui::storeForegroundAudioToolbarActions(*store));
    toolbar->show();
    pushDemand();
    EXPECT_EQ(metersFactory->microphone->started, std::vector<std::optional<uint32_t>>{1u})
        << "the selected microphone is previewed";
    metersFactory->microphone->level(0.5);
    tick();
    const QImage shot = toolbar->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), toolbar->size());
    const int top = (toolbar->height() - 16) / 2;
    EXPECT_NEAR(columnHeight(shot, 10 + 15 + 1, top, isGreen), 13 * 0.5 + 3, 1.6) << "the newest bar shows the level";

    // The microphone button presents its popover; choosing a device selects it in the store.
    auto buttons = toolbar->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 2);
    buttons[0]->click();
    QWidget* popover = ui::presentedForegroundAudioPopover(*toolbar);
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->width(), 300);
    EXPECT_NE(findByAccessibleName(*findByAccessibleName(*popover, "Built-in Microphone"), "Active microphone"), nullptr);
    static_cast<QAbstractButton*>(findByAccessibleName(*popover, "Headset"))->click();
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 2u);
    pushDemand();
    EXPECT_EQ(metersFactory->microphone->started.back(), 2u) << "the preview follows the new choice";

    // The system button's popover; system audio is granted here.
    buttons[1]->click();
    popover = ui::presentedForegroundAudioPopover(*toolbar);
    ASSERT_NE(popover, nullptr);
    EXPECT_NE(findByText<QLabel>(*popover, "Client audio from your Mac"), nullptr);
    auto actions = ui::storeForegroundAudioToolbarActions(*store);
    actions.enableMicrophone();
    actions.enableSystemAudio();
    drainEvents();
    EXPECT_EQ(permissions->requests, (std::vector<std::string>{"microphone", "screen"}));
}

TEST_F(AudioToolbarOverAStore, AFailedRecordingShowsItsSourcesUnavailable) {
    auto& meters = store->foregroundAudioMeters();
    auto toolbar = ui::makeForegroundAudioToolbar(meters, ui::storeForegroundAudioToolbarActions(*store));
    driver->recording = true;
    driver->generation = UUID::random();
    pushDemand();
    EXPECT_EQ(meters.demand()->capture, (ForegroundAudioCapture{ForegroundAudioCapture::Kind::recording,
                                                                *driver->generation, true, true}));
    auto buttons = toolbar->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->toolTip(), "Mic audio: Listening");

    RecordingCoordinatorFailure failure;
    failure.message = "The microphone stopped.";
    failure.captureGeneration = *driver->generation;
    driver->handlerSet.recordingDidFail(failure);
    drainEvents();
    EXPECT_EQ(buttons[0]->toolTip(), "Mic audio: Audio unavailable");
    EXPECT_EQ(buttons[1]->toolTip(), "System audio: Audio unavailable");
    EXPECT_GT(countPixels(toolbar->grab().toImage(), isRed), 10);
    driver->recording = false;
}

}  // namespace
}  // namespace velnor::test
