#include "ui/recording_chip_controller.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "store/recording/recording_control_area.h"
#include "store/session_store.h"

namespace velnor::ui {

using platform::foundation::UUID;
using Kind = BackgroundRecordingChipAudioStatus::Kind;

struct BackgroundRecordingChipController::State {
    QPointer<SessionStore> store;
    BackgroundRecordingChipControllerActions actions;
    bool isApplicationActive = false;
    bool wasActive = false;
    std::unique_ptr<QWidget> chip;
    QMetaObject::Connection storeObservation;
};

BackgroundRecordingChipController::BackgroundRecordingChipController(SessionStore& store, bool isApplicationActive,
                                                                     BackgroundRecordingChipControllerActions actions)
    : d_(std::make_shared<State>()) {
    d_->store = &store;
    d_->actions = std::move(actions);
    d_->isApplicationActive = isApplicationActive;
    std::weak_ptr<State> weak = d_;
    // Each change refreshes once, after the work already queued has run.
    d_->storeObservation = QObject::connect(&store, &SessionStore::propertyChanged, &store, [this, weak](StoreProperty) {
        QTimer::singleShot(0, d_->store, [this, weak] {
            if (weak.lock()) refresh();
        });
    });
    refresh();
}

BackgroundRecordingChipController::~BackgroundRecordingChipController() {
    QObject::disconnect(d_->storeObservation);
}

void BackgroundRecordingChipController::setApplicationActive(bool active) {
    d_->isApplicationActive = active;
    refresh();
}

QWidget* BackgroundRecordingChipController::chip() const { return d_->chip.get(); }

BackgroundRecordingChipAudioStatus BackgroundRecordingChipController::currentAudioStatus() const {
    auto* store = d_->store.data();
    if (!store) return {};
    if (const auto& recovery = store->pendingCaptureRecovery()) return {Kind::retrying, recovery->nextAttemptAt};
    if (store->reconnectingAudioSessionID()) return {Kind::reconnecting, std::nullopt};
    if (store->verifyingRecoveredAudioSessionID()) return {Kind::verifying, std::nullopt};
    if (store->recording().visibleRecordingInterruption()) return {Kind::paused, std::nullopt};
    return {};
}

int64_t BackgroundRecordingChipController::currentElapsedSeconds(platform::foundation::Date at) const {
    auto* store = d_->store.data();
    if (!store) return 0;
    const auto item = store->recording().activeCaptureSessionItem();
    if (!item) return 0;
    return store->recording().activeRecordingElapsedSeconds(item->id, at).value_or(0);
}

void BackgroundRecordingChipController::refresh() {
    auto* store = d_->store.data();
    if (!store) {
        if (d_->chip) d_->chip->hide();
        return;
    }
    const auto notice = store->recording().visibleRecordingInterruption();
    const bool active = notice.has_value() || store->recording().isRecordingInProgress();
    const bool becameActive = active && !d_->wasActive;
    d_->wasActive = active;
    if (!active || d_->isApplicationActive) {
        if (d_->chip) d_->chip->hide();
        return;
    }
    if (!d_->chip) {
        std::weak_ptr<State> weak = d_;
        BackgroundRecordingChipActions a;
        a.durationProvider = [this, weak](platform::foundation::Date at) {
            return weak.lock() ? currentElapsedSeconds(at) : int64_t(0);
        };
        a.audioStatusProvider = [this, weak] {
            return weak.lock() ? currentAudioStatus() : BackgroundRecordingChipAudioStatus{};
        };
        a.canResumeProvider = [weak] {
            auto d = weak.lock();
            return d && d->store && d->store->recording().canResumeInterruptedRecording();
        };
        auto withNotice = [weak](auto member) {
            return [weak, member] {
                auto d = weak.lock();
                if (!d || !d->store) return;
                if (auto n = d->store->recording().visibleRecordingInterruption(); n && (d->actions.*member))
                    (d->actions.*member)(n->sessionID);
            };
        };
        a.resumeAction = withNotice(&BackgroundRecordingChipControllerActions::resumeInterruptedAction);
        a.finishAction = withNotice(&BackgroundRecordingChipControllerActions::finishInterruptedAction);
        a.pauseRetriesAction = [weak] {
            auto d = weak.lock();
            if (!d || !d->store) return;
            if (const auto& r = d->store->pendingCaptureRecovery(); r && d->actions.pauseInterruptedAction)
                d->actions.pauseInterruptedAction(r->sessionID);
        };
        a.foregroundAction = [weak] {
            if (auto d = weak.lock(); d && d->actions.foregroundAction) d->actions.foregroundAction();
        };
        a.stopAction = [weak] {
            auto d = weak.lock();
            if (!d || !d->store) return;
            if (d->actions.stopAction)
                d->actions.stopAction();
            else
                d->store->recording().stopActiveCaptureSession();
        };
        d_->chip = makeBackgroundRecordingChipView(std::move(a));
    }
    refreshBackgroundRecordingChipView(*d_->chip);
    if (becameActive || !d_->chip->isVisible()) {
        // Centred, 12 points below the top of the available area.
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            d_->chip->move(area.center().x() - d_->chip->width() / 2, area.top() + 12);
        }
    }
    d_->chip->show();
}

}  // namespace velnor::ui
