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
