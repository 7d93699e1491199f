#include "ui/audio_toolbar.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "capture/devices/foreground_audio_meters.h"
#include "store/recording/microphones.h"
#include "store/recording/root_commands.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor::ui {

using capture::ForegroundAudioMeters;
using capture::ForegroundAudioSource;
using capture::ForegroundAudioSourcePresentation;
using capture::MicrophonePermissionState;
using capture::ScreenCaptureKitPermissionState;
using Status = capture::ForegroundAudioSourceStatus;

namespace {

const QColor kGreen(52, 199, 89);
const QColor kRed(255, 59, 48);
const QColor kBlue(0, 122, 255);
const QColor kSecondary(142, 142, 147);

constexpr int kIconWidth = 18;
constexpr int kIconHeight = 16;
constexpr int kPopoverWidth = 300;

ForegroundAudioSourcePresentation presentationOf(const ForegroundAudioMeters& meters, ForegroundAudioSource source) {
    const auto p = meters.presentation();
    return source == ForegroundAudioSource::microphone ? p.microphone : p.system;
}

bool isBlocked(Status status) { return status == Status::permissionRequired || status == Status::unavailable; }

QString sourceName(ForegroundAudioSource source) { return capture::foregroundAudioSourceName(source); }
QString statusText(Status status) { return QString::fromUtf8(capture::foregroundAudioStatusText(status)); }

// The blocked symbol: the source's outline crossed out, in red.
void paintBlockedSymbol(QPainter& p, const QRectF& r, ForegroundAudioSource source) {
    p.setPen(QPen(kRed, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    if (source == ForegroundAudioSource::microphone) {
        p.drawRoundedRect(QRectF(c.x() - 3, r.top() + 1, 6, 9), 3, 3);
        p.drawArc(QRectF(c.x() - 5.5, r.top() + 3, 11, 9), 180 * 16, 180 * 16);
        p.drawLine(QPointF(c.x(), r.top() + 12), QPointF(c.x(), r.bottom() - 1));
    } else {
        QPolygonF speaker;
        speaker << QPointF(r.left() + 2, c.y() - 2.5) << QPointF(r.left() + 6, c.y() - 2.5)
                << QPointF(r.left() + 10, c.y() - 6) << QPointF(r.left() + 10, c.y() + 6)
                << QPointF(r.left() + 6, c.y() + 2.5) << QPointF(r.left() + 2, c.y() + 2.5);
        p.drawPolygon(speaker);
        p.drawArc(QRectF(r.left() + 8, c.y() - 5, 8, 10), -60 * 16, 120 * 16);
    }
    p.drawLine(QPointF(r.left() + 2, r.top() + 1), QPointF(r.right() - 2, r.bottom() - 1));
}

// The 18 × 16 icon: the blocked symbol, or four bars (oldest first) x = 5i,
// 3 wide, (H - 3) × b + 3 tall, centred; green only while active.
void paintSourceIcon(QPainter& p, const QRectF& frame, const ForegroundAudioSourcePresentation& presentation,
                     ForegroundAudioSource source) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (isBlocked(presentation.status)) {
        paintBlockedSymbol(p, frame, source);
    } else {
        const QColor color = presentation.status == Status::active ? kGreen : kSecondary;
        QPainterPath bars;
        const double height = frame.height();
        for (size_t i = 0; i < presentation.bars.size(); ++i) {
            const double h = (height - 3) * presentation.bars[i] + 3;
            bars.addRoundedRect(QRectF(frame.left() + 5.0 * double(i), frame.top() + (height - h) / 2, 3, h), 1.5, 1.5);
        }
        p.fillPath(bars, color);
    }
    p.restore();
}

// Observes the meters for the lifetime of a view; the meters outlive it.
class MetersObservation {
public:
    MetersObservation(ForegroundAudioMeters& meters, std::function<void()> changed)
        : meters_(meters), token_(meters.observePresentation(std::move(changed))) {}
    ~MetersObservation() { meters_.removePresentationObserver(token_); }
    MetersObservation(const MetersObservation&) = delete;
    MetersObservation& operator=(const MetersObservation&) = delete;

private:
    ForegroundAudioMeters& meters_;
    uint64_t token_;
};

class SourceIcon final : public QWidget {
public:
    SourceIcon(ForegroundAudioSourcePresentation presentation, ForegroundAudioSource source, QWidget* parent)
        : QWidget(parent), presentation_(presentation), source_(source) {
        setFixedSize(kIconWidth, kIconHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintSourceIcon(p, QRectF(0, 0, kIconWidth, kIconHeight), presentation_, source_);
    }

private:
    ForegroundAudioSourcePresentation presentation_;
    ForegroundAudioSource source_;
};

QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

class ToolbarButton final : public QAbstractButton {
public:
    ToolbarButton(ForegroundAudioMeters& meters, ForegroundAudioSource source, std::function<void()> action,
                  std::optional<bool> dark)
        : meters_(meters), source_(source), dark_(dark), observation_(meters, [this] { refresh(); }) {
        setFont(pixelFont(13, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(sourceName(source) + " audio options");
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
            if (action) action();
        });
        refresh();
        setFixedSize(sizeHint());
    }

    QSize sizeHint() const override {
        const QFontMetrics m(font());
        return {10 + kIconWidth + 6 + m.horizontalAdvance(sourceName(source_)) + 10,
                6 + std::max(kIconHeight, m.height()) + 6};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const double top = (height() - kIconHeight) / 2.0;
        paintSourceIcon(p, QRectF(10, top, kIconWidth, kIconHeight), presentation_, source_);
        const bool dark = dark_ ? *dark_ : palette().color(QPalette::Window).lightness() < 128;
        p.setPen(dark ? Qt::white : Qt::black);
        p.setFont(font());
        p.drawText(QRect(10 + kIconWidth + 6, 0, width() - (10 + kIconWidth + 6), height()),
                   Qt::AlignLeft | Qt::AlignVCenter, sourceName(source_));
    }

private:
    void refresh() {
        presentation_ = presentationOf(meters_, source_);
        const QString status = statusText(presentation_.status);
        setToolTip(sourceName(source_) + " audio: " + status);
        setAccessibleDescription(status);
        update();
    }

    ForegroundAudioMeters& meters_;
    const ForegroundAudioSource source_;
    const std::optional<bool> dark_;  // absent: the palette decides
    ForegroundAudioSourcePresentation presentation_;
    MetersObservation observation_;
};

QLabel* secondaryLabel(const QString& text, int pixels, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(pixelFont(pixels));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kSecondary);
    label->setPalette(palette);
    label->setWordWrap(true);
    return label;
}

QWidget* statusRow(const ForegroundAudioSourcePresentation& presentation, ForegroundAudioSource source,
                   QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    layout->addWidget(new SourceIcon(presentation, source, row), 0, Qt::AlignVCenter);
    auto* name = new QLabel(sourceName(source), row);
    name->setFont(pixelFont(12, QFont::DemiBold));
    layout->addWidget(name);
    layout->addStretch(1);
    layout->addWidget(secondaryLabel(statusText(presentation.status), 12, row));
    return row;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

QPushButton* actionButton(const QString& title, std::function<void()> action, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

// A popover redraws its content, after the work at hand, whenever the
// meters publish.
class Popover : public QWidget {
public:
    Popover(ForegroundAudioMeters& meters, QWidget* parent)
        : QWidget(parent), meters_(meters), observation_(meters, [this] { scheduleRebuild(); }) {
        setFixedWidth(kPopoverWidth);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        setFont(pixelFont(12));
    }

protected:
    // Builds the stack of a fresh content widget.
    virtual void fill(QVBoxLayout& stack, QWidget& content) = 0;

    void rebuild() {
        auto* content = new QWidget(this);
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(14, 14, 14, 14);
        stack->setSpacing(10);
        fill(*stack, *content);
        if (content_) {
            content_->hide();
            content_->deleteLater();
        }
        content_ = content;
        layout()->addWidget(content);
        adjustSize();
    }

    ForegroundAudioMeters& meters_;

private:
    void scheduleRebuild() {
        if (rebuildPending_) return;
        rebuildPending_ = true;
        QTimer::singleShot(0, this, [this] {
            rebuildPending_ = false;
            rebuild();
        });
    }

    MetersObservation observation_;
    QPointer<QWidget> content_;
    bool rebuildPending_ = false;
};

class MicrophonePopover final : public Popover {
public:
    MicrophonePopover(ForegroundAudioMeters& meters, std::function<ForegroundMicrophonePopoverData()> data,
                      std::function<void(uint32_t)> select, std::function<void()> enable)
        : Popover(meters, nullptr), data_(std::move(data)), select_(std::move(select)), enable_(std::move(enable)) {
        setAccessibleName("Mic audio");
        rebuild();
    }

protected:
    void fill(QVBoxLayout& stack, QWidget& content) override {
        const auto data = data_ ? data_() : ForegroundMicrophonePopoverData{};
        const auto presentation = meters_.presentation().microphone;
        stack.addWidget(statusRow(presentation, ForegroundAudioSource::microphone, &content));
        if (data.microphones.empty()) {
            stack.addWidget(secondaryLabel("No microphones available", 12, &content));
        } else {
            for (const auto& device : data.microphones) stack.addWidget(deviceRow(device, data, content));
        }
        if (data.pendingID)
            stack.addWidget(secondaryLabel(
                QString::fromUtf8("Switching microphone\u2026 Velnor will resume capture on the selected device."), 11,
                &content));
        else if (data.selectionExplanation)
            stack.addWidget(secondaryLabel(QString::fromStdString(*data.selectionExplanation), 11, &content));

        if (data.permission == MicrophonePermissionState::authorized) {
            if (presentation.status == Status::unavailable && meters_.wantsMicrophonePreview()) {
                ForegroundAudioMeters* meters = &meters_;
                stack.addWidget(actionButton("Retry Microphone Check", [meters] { meters->retryPreview(); }, &content));
            }
        } else {
            stack.addWidget(divider(&content));
            stack.addWidget(actionButton(data.permission == MicrophonePermissionState::unknown ? "Check Microphone Access"
                                                                                              : "Enable Microphone",
                                         enable_, &content));
        }
    }

private:
    QWidget* deviceRow(const AudioInputDevicePresentation& device, const ForegroundMicrophonePopoverData& data,
                       QWidget& content) {
        const QString name = QString::fromStdString(device.name);
        auto* row = new QPushButton(&content);
        row->setFlat(true);
        row->setAccessibleName(name);
        row->setEnabled(data.selectionEnabled);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 5, 0, 5);
        layout->setSpacing(9);
        auto* label = new QLabel(name, row);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label);
        layout->addSpacing(12);
        layout->addStretch(1);
        if (data.pendingID == device.id) {
            auto* progress = new QProgressBar(row);
            progress->setRange(0, 0);  // busy
            progress->setTextVisible(false);
            progress->setFixedSize(16, 6);
            progress->setAccessibleName("Switching to " + name);
            layout->addWidget(progress);
        }
        if (data.selectedID == device.id) {
            auto* check = new QLabel(QString::fromUtf8("\u2713"), row);
            check->setAccessibleName("Active microphone");
            check->setStyleSheet(QString("color: %1").arg(kBlue.name()));
            check->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout->addWidget(check);
        }
        row->setMinimumHeight(layout->sizeHint().height());
        const uint32_t id = device.id;
        auto select = select_;
        QObject::connect(row, &QPushButton::clicked, row, [select, id] {
            if (select) select(id);
        });
        return row;
    }

    std::function<ForegroundMicrophonePopoverData()> data_;
    std::function<void(uint32_t)> select_;
    std::function<void()> enable_;
};

class SystemAudioPopover final : public Popover {
public:
    SystemAudioPopover(ForegroundAudioMeters& meters, std::function<ScreenCaptureKitPermissionState()> permission,
                       std::function<void()> enable)
        : Popover(meters, nullptr), permission_(std::move(permission)), enable_(std::move(enable)) {
        setAccessibleName("System audio");
        rebuild();
    }

protected:
    void fill(QVBoxLayout& stack, QWidget& content) override {
        const auto permission = permission_ ? permission_() : ScreenCaptureKitPermissionState::granted;
        const auto presentation = meters_.presentation().system;
        stack.addWidget(statusRow(presentation, ForegroundAudioSource::system, &content));
        stack.addWidget(secondaryLabel("Client audio from your Mac", 11, &content));
        if (permission == ScreenCaptureKitPermissionState::granted) {
            if (presentation.status == Status::unavailable) {
                stack.addWidget(secondaryLabel("System audio is unavailable.", 11, &content));
                if (meters_.wantsSystemPreview()) {
                    ForegroundAudioMeters* meters = &meters_;
                    stack.addWidget(
                        actionButton("Retry System Audio Check", [meters] { meters->retryPreview(); }, &content));
                }
            }
        } else {
            stack.addWidget(divider(&content));
            stack.addWidget(actionButton(permission == ScreenCaptureKitPermissionState::unknown
                                             ? "Check Screen & System Audio"
                                             : "Enable Screen & System Audio",
                                         enable_, &content));
        }
    }

private:
    std::function<ScreenCaptureKitPermissionState()> permission_;
    std::function<void()> enable_;
};

class Toolbar final : public QWidget {
public:
    Toolbar(ForegroundAudioMeters& meters, ForegroundAudioToolbarActions actions)
        : meters_(meters), actions_(std::move(actions)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        for (auto source : {ForegroundAudioSource::microphone, ForegroundAudioSource::system}) {
            auto button = makeForegroundAudioToolbarButton(meters, source, [this, source] { present(source); });
            buttons_[size_t(source)] = button.get();
            row->addWidget(button.release(), 0, Qt::AlignVCenter);
        }
        setFixedSize(sizeHint());
    }

    QWidget* popover() const { return popover_.get(); }

private:
    void present(ForegroundAudioSource source) {
        popover_.reset();
        if (source == ForegroundAudioSource::microphone) {
            popover_ = std::make_unique<MicrophonePopover>(meters_, actions_.microphoneData, actions_.selectMicrophone,
                                                           actions_.enableMicrophone);
        } else {
            popover_ = std::make_unique<SystemAudioPopover>(meters_, actions_.systemPermission,
                                                            actions_.enableSystemAudio);
        }
        popover_->setWindowFlags(Qt::Popup);
        QWidget* anchor = buttons_[size_t(source)];
        popover_->move(anchor->mapToGlobal(QPoint(0, anchor->height())));
        popover_->show();
    }

    ForegroundAudioMeters& meters_;
    ForegroundAudioToolbarActions actions_;
    QWidget* buttons_[2] = {nullptr, nullptr};
    std::unique_ptr<QWidget> popover_;
};

class VisibilityReader final : public QWidget {
public:
    explicit VisibilityReader(std::function<void(bool)> changed) : changed_(std::move(changed)) {
        setFixedSize(0, 0);
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { scheduleEvaluation(); });
        scheduleEvaluation();
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ParentChange) follow();
        return QWidget::event(e);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::Expose: scheduleEvaluation(); break;
        default: break;
        }
        return false;
    }

private:
    // Watches the window it is in now, and no other.
    void follow() {
        if (watched_) watched_->removeEventFilter(this);
        watched_ = parentWidget() ? window() : nullptr;
        if (watched_) watched_->installEventFilter(this);
        scheduleEvaluation();
    }

    void scheduleEvaluation() {
        QPointer<VisibilityReader> weak(this);
        QTimer::singleShot(0, this, [weak] {
            if (weak) weak->evaluate();
        });
    }

    void evaluate() {
        QWidget* w = parentWidget() ? window() : nullptr;
        const bool visible = QGuiApplication::applicationState() == Qt::ApplicationActive && w && w->isVisible() &&
                             !w->isMinimized() && !w->visibleRegion().isEmpty();
        if (last_ == visible) return;
        last_ = visible;
        if (changed_) changed_(visible);
    }

    std::function<void(bool)> changed_;
    QPointer<QWidget> watched_;
    std::optional<bool> last_;
};

// Runs a permission request on its own; what it throws is the permission
// manager's to report.
QCoro::Task<void> requestDetached(std::shared_ptr<PermissionManager> manager, bool microphone) {
    try {
        if (microphone) {
            auto request = manager->ensureMicrophonePermission();
            co_await request;
        } else {
            auto request = manager->requestScreenCapture();
            co_await request;
        }
    } catch (...) {
    }
}

}  // namespace

std::unique_ptr<QWidget> makeForegroundAudioToolbarButton(ForegroundAudioMeters& meters, ForegroundAudioSource source,
                                                          std::function<void()> action, std::optional<bool> dark) {
    return std::make_unique<ToolbarButton>(meters, source, std::move(action), dark);
}

std::unique_ptr<QWidget> makeForegroundMicrophonePopover(ForegroundAudioMeters& meters,
                                                         ForegroundMicrophonePopoverData data,
                                                         std::function<void(uint32_t)> select,
                                                         std::function<void()> enable) {
    return std::make_unique<MicrophonePopover>(
        meters, [data = std::move(data)] { return data; }, std::move(select), std::move(enable));
}

std::unique_ptr<QWidget> makeForegroundSystemAudioPopover(ForegroundAudioMeters& meters,
                                                          ScreenCaptureKitPermissionState permission,
                                                          std::function<void()> enable) {
    return std::make_unique<SystemAudioPopover>(
        meters, [permission] { return permission; }, std::move(enable));
}

std::unique_ptr<QWidget> makeForegroundAudioToolbar(ForegroundAudioMeters& meters,
                                                    ForegroundAudioToolbarActions actions) {
    return std::make_unique<Toolbar>(meters, std::move(actions));
}

QWidget* presentedForegroundAudioPopover(QWidget& toolbar) {
    auto* t = dynamic_cast<Toolbar*>(&toolbar);
    return t ? t->popover() : nullptr;
}

std::unique_ptr<QWidget> makeForegroundAudioMeterVisibilityReader(std::function<void(bool)> changed) {
    return std::make_unique<VisibilityReader>(std::move(changed));
}

capture::ForegroundAudioMeterDemand foregroundAudioMeterDemand(SessionStore& store, bool visible) {
    capture::ForegroundAudioMeterDemand demand;
    demand.visible = visible;
    demand.microphonePermission = MicrophonePermissionState::authorized;
    const auto& manager = store.dependencies().permissionManager;
    demand.systemPermission = !manager || manager->screenCapturePreflightGranted()
                                  ? ScreenCaptureKitPermissionState::granted
                                  : ScreenCaptureKitPermissionState::notGranted;
    demand.microphoneDeviceID = store.selectedMicrophoneDeviceID();
    demand.capture = foregroundAudioCapture(store);
    return demand;
}

ForegroundAudioToolbarActions storeForegroundAudioToolbarActions(SessionStore& store) {
    QPointer<SessionStore> weak(&store);
    ForegroundAudioToolbarActions actions;
    actions.microphoneData = [weak] {
        ForegroundMicrophonePopoverData data;
        if (!weak) return data;
        data.microphones = weak->availableMicrophones();
        data.selectedID = weak->selectedMicrophoneDeviceID();
        data.pendingID = weak->pendingMicrophoneDeviceID();
        data.selectionEnabled = !weak->hasActiveCaptureWork() || canSwitchMicrophoneDuringCapture(*weak);
        return data;
    };
    actions.systemPermission = [weak] {
        const auto manager = weak ? weak->dependencies().permissionManager : nullptr;
        return !manager || manager->screenCapturePreflightGranted() ? ScreenCaptureKitPermissionState::granted
                                                                    : ScreenCaptureKitPermissionState::notGranted;
    };
    actions.selectMicrophone = [weak](uint32_t deviceID) {
        if (!weak) return;
        if (canSwitchMicrophoneDuringCapture(*weak)) chooseMicrophoneDuringCapture(*weak, deviceID);
        else if (!weak->hasActiveCaptureWork()) weak->setSelectedMicrophoneDeviceID(deviceID);
    };
    actions.enableMicrophone = [weak] {
        if (weak && weak->dependencies().permissionManager)
            auto request = requestDetached(weak->dependencies().permissionManager, true);  // runs on by itself
    };
    actions.enableSystemAudio = [weak] {
        if (weak && weak->dependencies().permissionManager)
            auto request = requestDetached(weak->dependencies().permissionManager, false);  // runs on by itself
    };
    return actions;
}

}  // namespace velnor::ui
