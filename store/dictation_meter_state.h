#pragma once

#include <QObject>

namespace velnor {

// The dictation level shown while the user dictates; observable on its own
// so the meter redraws without the whole store.
class DictationMeterState : public QObject {
    Q_OBJECT
public:
    explicit DictationMeterState(QObject* parent = nullptr) : QObject(parent) {}
    double level() const noexcept { return level_; }
    // A new level clamped to 0...1, published only when it moved by at least
    // 0.005; a value that is not a number changes nothing.
    void update(double level);
    void setLevel(double level) {
        level_ = level;
        emit levelChanged(level);
    }

signals:
    void levelChanged(double level);

private:
    double level_ = 0;
};

}  // namespace velnor
