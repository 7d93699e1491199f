#include "ui/recording_chip_controller.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "platform/foundation/clock.h"
#include "store/recording/recording_control_area.h"
#include "store/session_store.h"

namespace velnor::ui {

using platform::foundation::UUID;
using Kind = BackgroundRecordingChipAudioStatus::Kind;

namespace {
constexpr double kDefaultTopGap = 12;
}

QRectF chipUsableFrame(const ChipScreen& screen) {
    const QRectF visible = screen.visibleFrame.intersected(screen.frame);
    if (visible.isEmpty()) return screen.frame;
    const double top = std::max(screen.frame.top() + screen.topSafeAreaInset, visible.top());
    return QRectF(visible.left(), top, visible.width(), std::max(0.0, visible.bottom() - top));
}

QRectF clampedChipFrame(const QRectF& frame, const QRectF& bounds) {
    const double x = std::min(std::max(frame.left(), bounds.left()), std::max(bounds.left(), bounds.right() - frame.width()));
    const double y = std::min(std::max(frame.top(), bounds.top()), std::max(bounds.top(), bounds.bottom() - frame.height()));
    return QRectF(QPointF(x, y), frame.size());
}

QPointF chipDefaultOrigin(const ChipScreen& screen, const QSizeF& size) {
    const double top = std::max(screen.frame.top() + screen.topSafeAreaInset, screen.visibleFrame.top());
    return QPointF(screen.frame.center().x() - size.width() / 2, top + kDefaultTopGap);
}

namespace {

ChipScreen chipScreen(const QScreen& screen) {
    return ChipScreen{QRectF(screen.geometry()), QRectF(screen.availableGeometry()), 0};
}

}  // namespace

std::vector<ChipScreen> BackgroundRecordingChipEnvironment::screens() const {
    std::vector<ChipScreen> result;
    for (const QScreen* screen : QGuiApplication::screens()) result.push_back(chipScreen(*screen));
    return result;
}

std::optional<ChipScreen> BackgroundRecordingChipEnvironment::mainScreen() const {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return chipScreen(*screen);
    return std::nullopt;
}

bool BackgroundRecordingChipEnvironment::reduceMotion() const { return !QApplication::isEffectEnabled(Qt::UI_General); }

void BackgroundRecordingChipEnvironment::observeScreenChanges(QObject* context, std::function<void()> changed) {
    auto notify = std::make_shared<std::function<void()>>(std::move(changed));
    auto watch = [context, notify](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, context, [notify] { (*notify)(); });
        QObject::connect(screen, &QScreen::availableGeometryChanged, context, [notify] { (*notify)(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    auto* app = qGuiApp;
    if (!app) return;
    QObject::connect(app, &QGuiApplication::screenAdded, context, [notify, watch](QScreen* screen) {
        watch(screen);
        (*notify)();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context, [notify] { (*notify)(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, context, [notify] { (*notify)(); });
}

namespace {

// The chip's window: a frameless tool window above every other, shown
// without taking focus from the application in front. The view sits
// centred in it (the two have the same size unless a recovery retries
// without an interruption notice).
class ChipPanel final : public QWidget {
public:
    ChipPanel()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setWindowTitle("Velnor recording");
    }

    void host(std::unique_ptr<QWidget> view) {
        view_ = view.release();
        view_->setParent(this);
        view_->installEventFilter(this);
        centreView();
    }
    QWidget* view() const { return view_; }

protected:
    void resizeEvent(QResizeEvent*) override { centreView(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Resize) centreView();
        return false;
    }

private:
    void centreView() {
        if (view_) view_->move((width() - view_->width()) / 2, (height() - view_->height()) / 2);
    }
    QWidget* view_ = nullptr;
};

}  // namespace

struct BackgroundRecordingChipController::State : std::enable_shared_from_this<State> {
    QPointer<SessionStore> store;
    BackgroundRecordingChipControllerActions actions;
    std::shared_ptr<BackgroundRecordingChipEnvironment> environment;
    bool isApplicationActive = false;
    std::unique_ptr<ChipPanel> panel;
    QPropertyAnimation* fade = nullptr;  // owned by the panel
    // Connections and queued refreshes end with this object.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    struct SessionPositionState {
        bool isRecording = false;      // the chip was active at the last refresh
        bool hasUserPosition = false;  // dragged during the current active period
    } position;
    struct DragContext {
        QPointF mouseLocation;  // where the drag began
        QPointF panelOrigin;    // the panel's origin then
    };
    std::optional<DragContext> drag;

    ~State() {
        // Nothing queued may reach a half-destroyed controller.
        context.reset();
    }

    std::optional<RecordingInterruptionNotice> notice() const {
        return store ? store->recording().visibleRecordingInterruption() : std::nullopt;
    }

    void refresh() {
        if (!store) {
            orderOut();
            return;
        }
        const auto notice = this->notice();
        const bool active = notice.has_value() || store->recording().isRecordingInProgress();
        bool becameActive = false;
        if (active) {
            if (!position.isRecording) {
                position.hasUserPosition = false;
                becameActive = true;
            }
            position.isRecording = true;
        } else {
            position = {};
        }
        const QSize size = notice ? kChipExpandedSize : kChipCompactSize;
        if (panel && panel->size() != size) {
            panel->setFixedSize(size);
            position.hasUserPosition ? keepOnScreen() : placeAtDefaultPosition();
        }
        if (becameActive) {
            drag.reset();
            placeAtDefaultPosition();
        }
        if (!isApplicationActive && active)
            show();
        else
            orderOut();
    }

    void show() {
        if (!panel) makePanel();
        const QSize size = notice() ? kChipExpandedSize : kChipCompactSize;
        if (panel->size() != size) panel->setFixedSize(size);
        position.hasUserPosition ? keepOnScreen() : placeAtDefaultPosition();
        refreshBackgroundRecordingChipView(*panel->view());
        if (panel->isVisible()) return;
        fade->stop();
        if (environment->reduceMotion()) {
            panel->setWindowOpacity(1);
            panel->show();
            panel->raise();
            return;
        }
        panel->setWindowOpacity(0);
        panel->show();
        panel->raise();
        fade->start();
    }

    void orderOut() {
        if (!panel) return;
        fade->stop();
        panel->hide();
    }

    std::optional<ChipScreen> providedScreen() const {
        if (actions.screenProvider)
            if (auto screen = actions.screenProvider()) return screen;
        return std::nullopt;
    }
    std::optional<ChipScreen> fallbackScreen() const {
        if (auto screen = environment->mainScreen()) return screen;
        auto all = environment->screens();
        if (!all.empty()) return all.front();
        return std::nullopt;
    }
    // The screen that holds the largest part of the panel, as the window
    // system would say; none when the panel is off every screen.
    std::optional<ChipScreen> panelScreen() const {
        if (!panel) return std::nullopt;
        const QRectF frame(panel->geometry());
        std::optional<ChipScreen> best;
        double bestArea = 0;
        for (const auto& screen : environment->screens()) {
            const QRectF overlap = frame.intersected(screen.frame);
            const double area = overlap.isEmpty() ? 0 : overlap.width() * overlap.height();
            if (area > bestArea) {
                bestArea = area;
                best = screen;
            }
        }
        return best;
    }
    std::optional<ChipScreen> screenContaining(const QPointF& point) const {
        for (const auto& screen : environment->screens()) {
            const QRectF& f = screen.frame;
            if (point.x() >= f.left() && point.x() < f.right() && point.y() >= f.top() && point.y() < f.bottom())
                return screen;
        }
        return std::nullopt;
    }

    void setOrigin(const QPointF& origin) { panel->move(int(std::lround(origin.x())), int(std::lround(origin.y()))); }

    void placeAtDefaultPosition() {
        if (!panel) return;
        auto screen = providedScreen();
        if (!screen) screen = fallbackScreen();
        if (!screen) return;
        setOrigin(chipDefaultOrigin(*screen, QSizeF(panel->size())));
    }

    void keepOnScreen() {
        if (!panel) return;
        auto screen = panelScreen();
        if (!screen) screen = providedScreen();
        if (!screen) screen = fallbackScreen();
        if (!screen) return;
        setOrigin(clampedChipFrame(QRectF(panel->geometry()), chipUsableFrame(*screen)).topLeft());
    }

    void dragBegan(const QPointF& point) {
        if (!panel) return;
        drag = DragContext{point, QPointF(panel->pos())};
    }

    void dragChanged(const QPointF& point) {
        if (!panel || !drag) return;
        auto screen = screenContaining(point);
        if (!screen) screen = panelScreen();
        if (!screen) screen = providedScreen();
        if (!screen) screen = fallbackScreen();
        if (!screen) return;
        const QPointF origin = point + drag->panelOrigin - drag->mouseLocation;
        setOrigin(clampedChipFrame(QRectF(origin, QSizeF(panel->size())), chipUsableFrame(*screen)).topLeft());
        if (position.isRecording) position.hasUserPosition = true;
    }

    void screensChanged() { position.hasUserPosition ? keepOnScreen() : placeAtDefaultPosition(); }

    BackgroundRecordingChipAudioStatus audioStatus() const {
        if (!store) return {};
        if (const auto& recovery = store->pendingCaptureRecovery()) return {Kind::retrying, recovery->nextAttemptAt};
        if (store->reconnectingAudioSessionID()) return {Kind::reconnecting, std::nullopt};
        if (store->verifyingRecoveredAudioSessionID()) return {Kind::verifying, std::nullopt};
        if (notice()) return {Kind::paused, std::nullopt};
        return {};
    }

    int64_t elapsedSeconds(platform::foundation::Date at) const {
        if (!store) return 0;
        const auto item = store->recording().activeCaptureSessionItem();
        if (!item) return 0;
        return store->recording().activeRecordingElapsedSeconds(item->id, at).value_or(0);
    }

    void makePanel() {
        std::weak_ptr<State> weak = weak_from_this();
        BackgroundRecordingChipActions a;
        a.durationProvider = [weak](platform::foundation::Date at) {
            auto d = weak.lock();
            return d ? d->elapsedSeconds(at) : int64_t(0);
        };
        a.audioStatusProvider = [weak] {
            auto d = weak.lock();
            return d ? d->audioStatus() : BackgroundRecordingChipAudioStatus{};
        };
        a.canResumeProvider = [weak] {
            auto d = weak.lock();
            return d && d->store && d->store->recording().canResumeInterruptedRecording();
        };
        auto forNotice = [weak](auto member) {
            return [weak, member] {
                auto d = weak.lock();
                if (!d) return;
                const auto notice = d->notice();
                if (notice && d->actions.*member) (d->actions.*member)(notice->sessionID);
            };
        };
        a.resumeAction = forNotice(&BackgroundRecordingChipControllerActions::resumeInterruptedAction);
        a.finishAction = forNotice(&BackgroundRecordingChipControllerActions::finishInterruptedAction);
        a.pauseRetriesAction = [weak] {
            auto d = weak.lock();
            if (!d || !d->store) return;
            if (const auto recovery = d->store->pendingCaptureRecovery(); recovery && d->actions.pauseInterruptedAction)
                d->actions.pauseInterruptedAction(recovery->sessionID);
        };
        a.foregroundAction = [weak] {
            if (auto d = weak.lock(); d && d->actions.foregroundAction) d->actions.foregroundAction();
        };
        a.dragBeganAction = [weak](int x, int y) {
            if (auto d = weak.lock()) d->dragBegan(QPointF(x, y));
        };
        a.dragChangedAction = [weak](int x, int y) {
            if (auto d = weak.lock()) d->dragChanged(QPointF(x, y));
        };
        a.dragEndedAction = [weak] {
            if (auto d = weak.lock()) d->drag.reset();
        };
        a.stopAction = [weak] {
            auto d = weak.lock();
            if (!d || !d->store) return;
            if (d->actions.stopAction)
                d->actions.stopAction();
            else
                d->store->recording().stopActiveCaptureSession();
        };
        a.now = [weak] {
            auto d = weak.lock();
            return d && d->store ? d->store->clock().now() : platform::foundation::SystemClock::shared()->now();
        };
        a.reduceMotion = [weak] {
            auto d = weak.lock();
            return d && d->environment->reduceMotion();
        };
        panel = std::make_unique<ChipPanel>();
        panel->setFixedSize(kChipCompactSize);
        panel->host(makeBackgroundRecordingChipView(std::move(a)));
        fade = new QPropertyAnimation(panel.get(), "windowOpacity", panel.get());
        fade->setDuration(kChipFadeInMilliseconds);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        // The ease-out curve of the platform's animations.
        QEasingCurve easeOut(QEasingCurve::BezierSpline);
        easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        fade->setEasingCurve(easeOut);
    }
};

BackgroundRecordingChipController::BackgroundRecordingChipController(
    SessionStore& store, bool isApplicationActive, BackgroundRecordingChipControllerActions actions,
    std::shared_ptr<BackgroundRecordingChipEnvironment> environment)
    : d_(std::make_shared<State>()) {
    d_->store = &store;
    d_->actions = std::move(actions);
    d_->environment = environment ? std::move(environment) : std::make_shared<BackgroundRecordingChipEnvironment>();
    d_->isApplicationActive = isApplicationActive;
    std::weak_ptr<State> weak = d_;
    QObject* context = d_->context.get();
    // Each change refreshes once, after the work already queued has run (so
    // the change announced has been made).
    QObject::connect(&store, &SessionStore::propertyWillChange, context, [weak, context](StoreProperty) {
        QTimer::singleShot(0, context, [weak] {
            if (auto d = weak.lock()) d->refresh();
        });
    });
    d_->environment->observeScreenChanges(context, [weak, context] {
        QTimer::singleShot(0, context, [weak] {
            if (auto d = weak.lock()) d->screensChanged();
        });
    });
    d_->refresh();
}

BackgroundRecordingChipController::~BackgroundRecordingChipController() = default;

void BackgroundRecordingChipController::setApplicationActive(bool active) {
    d_->isApplicationActive = active;
    d_->refresh();
}

bool BackgroundRecordingChipController::isApplicationActive() const { return d_->isApplicationActive; }

void BackgroundRecordingChipController::refresh() { d_->refresh(); }

void BackgroundRecordingChipController::orderOut() { d_->orderOut(); }

QWidget* BackgroundRecordingChipController::panel() const { return d_->panel.get(); }

BackgroundRecordingChipAudioStatus BackgroundRecordingChipController::currentAudioStatus() const {
    return d_->audioStatus();
}

int64_t BackgroundRecordingChipController::currentElapsedSeconds(platform::foundation::Date at) const {
    return d_->elapsedSeconds(at);
}

}  // namespace velnor::ui
