#include "ui/recording_chip_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>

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

namespace {

const QColor kListening(52, 199, 89);
const QColor kStop(255, 59, 48);
const QColor kOrange(255, 149, 0);

class ChipView final : public QWidget {
public:
    explicit ChipView(BackgroundRecordingChipActions actions)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          actions_(std::move(actions)) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAccessibleName("Velnor recording");
        stop_ = new QToolButton(this);
        stop_->setToolTip("End Session");
        stop_->setAccessibleName("End Session");
        stop_->setAutoRaise(true);
        stop_->setFixedSize(42, 44);
        connect(stop_, &QToolButton::clicked, this, [this] {
            if (actions_.stopAction) actions_.stopAction();
        });
        connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
        tick_.start(1000);
        refresh();
    }

    void refresh() {
        status_ = actions_.audioStatusProvider ? actions_.audioStatusProvider() : BackgroundRecordingChipAudioStatus{};
        const auto now = actions_.now ? actions_.now() : platform::foundation::SystemClock::shared()->now();
        const int64_t elapsed = actions_.durationProvider ? actions_.durationProvider(now) : 0;
        subtitle_ = QString::fromStdString(chipStatusText(status_, elapsed, now));
        setAccessibleDescription(subtitle_);
        const bool expanded = status_.isExpanded();
        setFixedSize(expanded ? QSize(460, 54) : QSize(268, 44));
        stop_->setVisible(!expanded);
        stop_->move(width() - stop_->width(), (height() - stop_->height()) / 2);
        ++phase_;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        QPainterPath capsule;
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(capsule, QColor(0, 0, 0, int(0.94 * 255)));
        p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 0.5));
        p.drawPath(capsule);

        // Icon: the listening waveform while recording, otherwise a still one in orange.
        const bool listening = status_.kind == Kind::recording;
        const QColor iconColor = listening ? kListening : kOrange;
        const QRectF icon(14, (height() - 20) / 2.0, 30, 20);
        for (int i = 0; i < 7; ++i) {
            const double wave = listening ? 0.35 + 0.65 * std::fabs(std::sin(phase_ * 0.9 + i * 1.1)) : 0.3 + 0.1 * (i % 3);
            const double h = std::max(3.0, icon.height() * wave);
            p.fillRect(QRectF(icon.left() + i * 4.3, icon.center().y() - h / 2, 2.6, h), iconColor);
        }

        QFont titleFont = font();
        titleFont.setPixelSize(13);
        titleFont.setWeight(QFont::DemiBold);
        p.setFont(titleFont);
        p.setPen(listening ? kListening : kOrange);
        const double textLeft = icon.right() + 10;
        p.drawText(QPointF(textLeft, height() / 2.0 - 2), QString::fromStdString(chipTitle(status_)));
        QFont subtitleFont = font();
        subtitleFont.setPixelSize(10);
        subtitleFont.setWeight(QFont::Medium);
        subtitleFont.setStyleHint(QFont::Monospace);
        p.setFont(subtitleFont);
        p.setPen(Qt::white);
        p.drawText(QPointF(textLeft, height() / 2.0 + 11), subtitle_);

        if (stop_->isVisible()) {
            const QPointF c(stop_->geometry().center());
            p.setPen(QPen(kStop, 2));
            p.drawEllipse(c, 9, 9);
            p.fillRect(QRectF(c.x() - 3.5, c.y() - 3.5, 7, 7), kStop);
        }
    }

    void mousePressEvent(QMouseEvent* e) override {
        pressedAt_ = e->globalPosition().toPoint();
        dragging_ = false;
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!pressedAt_) return;
        const QPoint at = e->globalPosition().toPoint();
        if (!dragging_) {
            if ((at - *pressedAt_).manhattanLength() < 3) return;
            dragging_ = true;
            origin_ = pos();
            if (actions_.dragBeganAction) actions_.dragBeganAction(pressedAt_->x(), pressedAt_->y());
        }
        move(origin_ + (at - *pressedAt_));
        if (actions_.dragChangedAction) actions_.dragChangedAction(at.x(), at.y());
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (dragging_) {
            if (actions_.dragEndedAction) actions_.dragEndedAction();
        } else if (pressedAt_ && actions_.foregroundAction) {
            actions_.foregroundAction();
        }
        pressedAt_.reset();
        dragging_ = false;
    }

private:
    BackgroundRecordingChipActions actions_;
    QToolButton* stop_ = nullptr;
    QTimer tick_;
    BackgroundRecordingChipAudioStatus status_;
    QString subtitle_;
    int phase_ = 0;
    std::optional<QPoint> pressedAt_;
    QPoint origin_;
    bool dragging_ = false;
};

}  // namespace

std::unique_ptr<QWidget> makeBackgroundRecordingChipView(BackgroundRecordingChipActions actions) {
    return std::make_unique<ChipView>(std::move(actions));
}

void refreshBackgroundRecordingChipView(QWidget& chip) {
    if (auto* view = dynamic_cast<ChipView*>(&chip)) view->refresh();
}

}  // namespace velnor::ui
