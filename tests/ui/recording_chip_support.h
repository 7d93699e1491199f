#pragma once

// Shared by the chip's tests: screens made up for the test, a pointer that
// presses, drags and releases like a user, and pixel counting in grabs.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/testing.h"
#include "ui/recording_chip_controller.h"

namespace velnor::ui::test {

// Two displays side by side: A with a 25-point top panel and a dock, B bare.
class FakeScreens : public BackgroundRecordingChipEnvironment {
public:
    FakeScreens() {
        list.push_back({QRectF(0, 0, 1440, 900), QRectF(0, 25, 1440, 800), 0});
        list.push_back({QRectF(1440, 0, 1920, 1080), QRectF(1440, 0, 1920, 1080), 0});
    }
    std::vector<ChipScreen> screens() const override { return list; }
    std::optional<ChipScreen> mainScreen() const override {
        if (main && *main < list.size()) return list[*main];
        return std::nullopt;
    }
    bool reduceMotion() const override { return reduce; }
    void observeScreenChanges(QObject*, std::function<void()> changed) override { changed_ = std::move(changed); }
    // What the window system's configuration change does.
    void reconfigure() {
        if (changed_) changed_();
        platform::async::test::drainEvents();
    }

    std::vector<ChipScreen> list;
    std::optional<size_t> main = 0;
    bool reduce = true;

private:
    std::function<void()> changed_;
};

// Mouse events as the window system delivers them: to the widget under the
// press, until the release.
class Pointer {
public:
    void press(QWidget& window, QPointF global) {
        target_ = window.childAt(window.mapFromGlobal(global.toPoint()));
        if (!target_) target_ = &window;
        send(QEvent::MouseButtonPress, global, Qt::LeftButton);
    }
    void move(QPointF global) { send(QEvent::MouseMove, global, Qt::LeftButton); }
    void release(QPointF global) {
        send(QEvent::MouseButtonRelease, global, Qt::NoButton);
        target_ = nullptr;
    }
    // A press at `from` dragged to `to` and released there.
    void drag(QWidget& window, QPointF from, QPointF to) {
        press(window, from);
        move(to);
        release(to);
    }

private:
    void send(QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
        if (!target_) return;
        QMouseEvent e(type, target_->mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(target_, &e);
    }
    QWidget* target_ = nullptr;
};

// Opaque pixels close to a colour in a grab.
inline int countNear(const QImage& image, QColor colour, int tolerance = 30) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < tolerance && std::abs(c.green() - colour.green()) < tolerance &&
                std::abs(c.blue() - colour.blue()) < tolerance && c.alpha() > 200)
                ++n;
        }
    return n;
}

inline const QColor kGreen(52, 199, 89), kRed(255, 59, 48), kOrange(255, 149, 0), kBlack(0, 0, 0);

// The visible push buttons of the expanded layout, left to right.
inline std::vector<QPushButton*> actionButtons(QWidget& chip) {
    std::vector<QPushButton*> buttons;
    for (auto* b : chip.findChildren<QPushButton*>())
        if (b->isVisibleTo(&chip)) buttons.push_back(b);
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x(); });
    return buttons;
}

inline QPushButton* actionButton(QWidget& chip, const QString& title) {
    for (auto* b : actionButtons(chip))
        if (b->text() == title) return b;
    return nullptr;
}

}  // namespace velnor::ui::test
