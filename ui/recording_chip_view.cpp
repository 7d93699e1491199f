#include "ui/recording_chip_view.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/foundation/clock.h"

namespace velnor::ui {

using Kind = BackgroundRecordingChipAudioStatus::Kind;

std::string formatRecordingDuration(int64_t seconds) {
    const int64_t s = std::max<int64_t>(0, seconds);
    char text[32];
    if (s < 3600)
        std::snprintf(text, sizeof text, "%d:%02d", int(s / 60), int(s % 60));
    else
        std::snprintf(text, sizeof text, "%d:%02d:%02d", int(s / 3600), int((s % 3600) / 60), int(s % 60));
    return text;
}

std::string chipStatusText(const BackgroundRecordingChipAudioStatus& status, int64_t elapsedSeconds,
                           platform::foundation::Date now) {
    switch (status.kind) {
    case Kind::retrying:
        if (!status.nextAttempt) return "No audio \u00b7 reconnecting\u2026";
        return "No audio \u00b7 retrying in " +
               std::to_string(std::max<int64_t>(0, int64_t(std::ceil(status.nextAttempt->timeIntervalSince(now))))) + "s";
    case Kind::recording: return formatRecordingDuration(elapsedSeconds);
    case Kind::reconnecting: return "Reconnecting audio\u2026";
    case Kind::verifying: return "Checking audio\u2026";
    case Kind::paused: return "No audio is being captured";
    }
    return {};
}

std::string chipTitle(const BackgroundRecordingChipAudioStatus& status) {
    switch (status.kind) {
    case Kind::retrying: return "Reconnecting audio";
    case Kind::paused: return "Recording paused";
    case Kind::recording: return "Velnor is listening...";
    case Kind::reconnecting:
    case Kind::verifying: return "Velnor";
    }
    return {};
}

double listeningWaveformBarHeight(int index, double time) {
    const double swing = (std::sin(4.2 * time + 0.92 * index) + 1) / 2;
    return 5 + 13 * swing * (1 - 0.09 * std::abs(index - 3));
}

namespace {

const QColor kListening(52, 199, 89);
const QColor kStop(255, 59, 48);
const QColor kOrange(255, 149, 0);

constexpr QSize kCompactSize(268, 44);
constexpr QSize kExpandedSize(460, 54);
constexpr int kLeadingPadding = 14;
constexpr QSize kIconSize(30, 20);
constexpr int kIconSpacing = 10;
constexpr int kExpandedTrailingInset = 14;
constexpr int kActionSpacing = 8;
constexpr QSize kStopButtonSize(42, 44);

// The stop.circle symbol: a ring around a rounded square.
QIcon stopSymbol() {
    constexpr int kSide = 22;
    QPixmap pixmap(kSide * 2, kSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kStop, 2));
    p.drawEllipse(QRectF(1.5, 1.5, kSide - 3, kSide - 3));
    p.setPen(Qt::NoPen);
    p.setBrush(kStop);
    p.drawRoundedRect(QRectF(kSide / 2.0 - 4, kSide / 2.0 - 4, 8, 8), 1.5, 1.5);
    return QIcon(pixmap);
}

// The surface under the visible content. Positions are the pointer's global
// location. A press that travels less than the threshold is a click; the
// mouse never goes through the button's own click handling, which serves
// accessibility's press and the keyboard only.
class InteractionView final : public QAbstractButton {
public:
    explicit InteractionView(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::OpenHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setToolTip("Click to open Velnor, or drag to move");
        setAccessibleName("Open Velnor");
        setAccessibleDescription("Click to open Velnor, or drag to move the recording control");
        setWhatsThis(accessibleDescription());
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (foregroundAction) foregroundAction();
        });
    }

    std::function<void()> foregroundAction, dragEndedAction;
    std::function<void(int, int)> dragBeganAction, dragChangedAction;

protected:
    void paintEvent(QPaintEvent*) override {}

    void mousePressEvent(QMouseEvent* e) override {
        initialMouseLocation_ = e->globalPosition();
        isDragging_ = false;
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!initialMouseLocation_) return;
        const QPointF at = e->globalPosition();
        if (!isDragging_) {
            const QPointF travel = at - *initialMouseLocation_;
            if (std::hypot(travel.x(), travel.y()) < kChipDragThreshold) return;
            isDragging_ = true;
            const QPoint began = initialMouseLocation_->toPoint();
            if (dragBeganAction) dragBeganAction(began.x(), began.y());
        }
        if (dragChangedAction) dragChangedAction(at.toPoint().x(), at.toPoint().y());
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (isDragging_) {
            if (dragEndedAction) dragEndedAction();
        } else if (initialMouseLocation_ && foregroundAction) {
            foregroundAction();
        }
        initialMouseLocation_.reset();
        isDragging_ = false;
    }

private:
    std::optional<QPointF> initialMouseLocation_;
    bool isDragging_ = false;
};

class ChipView final : public QWidget {
public:
    explicit ChipView(BackgroundRecordingChipActions actions) : actions_(std::move(actions)) {
        setAttribute(Qt::WA_TranslucentBackground);
        surface_ = new InteractionView(this);
        surface_->foregroundAction = [this] { call(actions_.foregroundAction); };
        surface_->dragEndedAction = [this] { call(actions_.dragEndedAction); };
        surface_->dragBeganAction = [this](int x, int y) {
            if (actions_.dragBeganAction) actions_.dragBeganAction(x, y);
        };
        surface_->dragChangedAction = [this](int x, int y) {
            if (actions_.dragChangedAction) actions_.dragChangedAction(x, y);
        };
        stop_ = new QToolButton(this);
        stop_->setToolTip("End Session");
        stop_->setAccessibleName("End Session");
        stop_->setAutoRaise(true);
        stop_->setFocusPolicy(Qt::NoFocus);
        stop_->setIcon(stopSymbol());
        stop_->setIconSize(QSize(22, 22));
        stop_->setFixedSize(kStopButtonSize);
        connect(stop_, &QToolButton::clicked, this, [this] { call(actions_.stopAction); });
        actionRow_ = new QWidget(this);
        actionRow_->setStyleSheet(
            "QPushButton { color: rgb(255,149,0); background-color: rgba(255,149,0,56);"
            " border: 1px solid rgba(255,149,0,110); border-radius: 6px; padding: 2px 9px; font-size: 11px; }"
            "QPushButton:disabled { color: rgba(255,149,0,110); background-color: rgba(255,255,255,20);"
            " border-color: rgba(255,255,255,40); }");
        auto* row = new QHBoxLayout(actionRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(kActionSpacing);
        connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
        connect(&waveTick_, &QTimer::timeout, this, [this] { update(); });
        refresh();
    }

    void refresh() {
        status_ = actions_.audioStatusProvider ? actions_.audioStatusProvider() : BackgroundRecordingChipAudioStatus{};
        const auto now = this->now();
        const int64_t elapsed = actions_.durationProvider ? actions_.durationProvider(now) : 0;
        subtitle_ = QString::fromStdString(chipStatusText(status_, elapsed, now));
        canResume_ = actions_.canResumeProvider && actions_.canResumeProvider();
        surface_->setAccessibleName("Open Velnor. " + subtitle_);
        setAccessibleDescription(subtitle_);
        const bool expanded = status_.isExpanded();
        setFixedSize(expanded ? kExpandedSize : kCompactSize);
        rebuildActions(expanded);
        layOut(expanded);
        const bool animate = isVisible() && status_.kind == Kind::recording && !reduceMotion();
        if (animate && !waveTick_.isActive())
            waveTick_.start(kListeningWaveformRefreshMilliseconds);
        else if (!animate)
            waveTick_.stop();
        update();
    }

protected:
    // Nothing ticks while the chip is not on screen.
    void showEvent(QShowEvent*) override {
        refresh();
        tick_.start(1000);
    }
    void hideEvent(QHideEvent*) override {
        tick_.stop();
        waveTick_.stop();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        QPainterPath capsule;
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(capsule, QColor(0, 0, 0, int(0.94 * 255)));
        p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 0.5));
        p.drawPath(capsule);

        const bool listening = status_.kind == Kind::recording;
        const QRectF icon(kLeadingPadding, (height() - kIconSize.height()) / 2.0, kIconSize.width(),
                          kIconSize.height());
        paintIcon(p, icon, listening);

        // The text column, clipped to the main area so it never runs under the buttons.
        p.save();
        p.setClipRect(QRect(0, 0, surface_->width(), height()));
        QFont titleFont = font();
        titleFont.setPixelSize(13);
        titleFont.setWeight(QFont::DemiBold);
        QFont subtitleFont = font();
        subtitleFont.setPixelSize(10);
        subtitleFont.setWeight(QFont::Medium);
        subtitleFont.setStyleHint(QFont::Monospace);
        const QFontMetricsF titleMetrics(titleFont), subtitleMetrics(subtitleFont);
        const double column = titleMetrics.height() + 1 + subtitleMetrics.height();
        const double top = (height() - column) / 2;
        const double left = icon.right() + kIconSpacing;
        p.setFont(titleFont);
        p.setPen(listening ? kListening : kOrange);
        p.drawText(QPointF(left, top + titleMetrics.ascent()), QString::fromStdString(chipTitle(status_)));
        p.setFont(subtitleFont);
        p.setPen(Qt::white);
        p.drawText(QPointF(left, top + titleMetrics.height() + 1 + subtitleMetrics.ascent()), subtitle_);
        p.restore();
    }

private:
    void paintIcon(QPainter& p, const QRectF& icon, bool listening) {
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(listening ? kListening : kOrange);
        constexpr double kBarWidth = 2, kBarSpacing = 2;
        const double row = kListeningWaveformBarCount * kBarWidth + (kListeningWaveformBarCount - 1) * kBarSpacing;
        double x = icon.center().x() - row / 2;
        // The still symbol when not listening: a fixed waveform outline.
        static constexpr double kSymbol[kListeningWaveformBarCount] = {6, 11, 17, 13, 16, 9, 5};
        const double t = reduceMotion() ? 0 : now().timeIntervalSinceReferenceDate();
        for (int i = 0; i < kListeningWaveformBarCount; ++i) {
            const double h = listening ? listeningWaveformBarHeight(i, t) : kSymbol[i];
            p.drawRoundedRect(QRectF(x, icon.center().y() - h / 2, kBarWidth, h), kBarWidth / 2, kBarWidth / 2);
            x += kBarWidth + kBarSpacing;
        }
        p.restore();
    }

    // The buttons of the expanded layout, made again only when what they
    // offer changed (so a pressed button is not replaced under the pointer).
    void rebuildActions(bool expanded) {
        const int key = !expanded ? 0 : status_.kind == Kind::retrying ? 1 : canResume_ ? 2 : 3;
        if (key == actionKey_) {
            if (retry_) retry_->setEnabled(canResume_);
            return;
        }
        actionKey_ = key;
        retry_ = nullptr;
        for (auto* old : actionRow_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        auto* row = actionRow_->layout();
        while (row->count()) delete row->takeAt(0);
        auto add = [&](const char* title, const char* accessibleName, std::function<void()> BackgroundRecordingChipActions::*action) {
            auto* button = new QPushButton(title, actionRow_);
            button->setFocusPolicy(Qt::NoFocus);
            if (accessibleName) button->setAccessibleName(accessibleName);
            connect(button, &QPushButton::clicked, this, [this, action] { call(actions_.*action); });
            row->addWidget(button);
            button->show();  // a layout would show it only later, after the row is measured
            return button;
        };
        switch (key) {
        case 1:
            retry_ = add("Retry now", "Retry audio capture now", &BackgroundRecordingChipActions::resumeAction);
            retry_->setEnabled(canResume_);
            add("Pause", "Pause automatic audio recovery", &BackgroundRecordingChipActions::pauseRetriesAction);
            add("Finish", "Finish paused session", &BackgroundRecordingChipActions::finishAction);
            break;
        case 2:
            add("Resume", "Resume paused recording", &BackgroundRecordingChipActions::resumeAction);
            add("Finish", "Finish paused session", &BackgroundRecordingChipActions::finishAction);
            break;
        case 3: add("Open Velnor", nullptr, &BackgroundRecordingChipActions::foregroundAction); break;
        default: break;
        }
        actionRow_->adjustSize();
    }

    void layOut(bool expanded) {
        stop_->setVisible(!expanded);
        actionRow_->setVisible(expanded);
        int mainWidth = width();
        if (expanded) {
            const QSize row = actionRow_->sizeHint();
            mainWidth = width() - kExpandedTrailingInset - row.width();
            actionRow_->setGeometry(mainWidth, (height() - row.height()) / 2, row.width(), row.height());
            actionRow_->layout()->activate();
        } else {
            mainWidth = width() - stop_->width();
            stop_->move(mainWidth, (height() - stop_->height()) / 2);
        }
        surface_->setGeometry(0, 0, std::max(0, mainWidth), height());
    }

    platform::foundation::Date now() const {
        return actions_.now ? actions_.now() : platform::foundation::SystemClock::shared()->now();
    }
    bool reduceMotion() const { return actions_.reduceMotion && actions_.reduceMotion(); }
    static void call(const std::function<void()>& action) {
        if (action) action();
    }

    BackgroundRecordingChipActions actions_;
    InteractionView* surface_ = nullptr;
    QToolButton* stop_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QPushButton* retry_ = nullptr;
    int actionKey_ = -1;
    QTimer tick_, waveTick_;
    BackgroundRecordingChipAudioStatus status_;
    QString subtitle_;
    bool canResume_ = false;
};

}  // namespace

std::unique_ptr<QWidget> makeBackgroundRecordingChipView(BackgroundRecordingChipActions actions) {
    return std::make_unique<ChipView>(std::move(actions));
}

void refreshBackgroundRecordingChipView(QWidget& chip) {
    if (auto* view = dynamic_cast<ChipView*>(&chip)) view->refresh();
}

}  // namespace velnor::ui
