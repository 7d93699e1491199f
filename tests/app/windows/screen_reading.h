#pragma once

// Reads a widget's text back from pixels: the widget is drawn at twice its
// size into an image and Tesseract recognises the words.

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"

namespace velnor::test {

inline QImage screenshot(QWidget& widget) {
    widget.ensurePolished();
    QImage image(widget.size() * 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.scale(2, 2);
    widget.render(&painter);
    painter.end();
    return image;
}

// Sparse-text mode: a screen is scattered labels and buttons, not a page.
// The recognised text with runs of white space made single spaces; empty
// with the reason when Tesseract cannot run.
// VELNOR_SCREENSHOT_DIR keeps a copy of each screenshot for a look by eye.
inline std::string readText(const QImage& image, const char* name = "screen") {
    const QString path = QString::fromStdString(makeTempDir("shot")) + QStringLiteral("/screen.png");
    if (!image.save(path)) return "(screenshot could not be saved)";
    if (const char* keep = std::getenv("VELNOR_SCREENSHOT_DIR"))
        image.save(QString::fromLocal8Bit(keep) + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
    QProcess tesseract;
    // One thread: on a busy machine Tesseract's own threads only wait on each other.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    tesseract.setProcessEnvironment(environment);
    tesseract.start(QStringLiteral("tesseract"), {path, QStringLiteral("stdout"), QStringLiteral("-l"), QStringLiteral("eng"), QStringLiteral("--psm"), QStringLiteral("11")});
    if (!tesseract.waitForFinished(60000)) return "(tesseract did not finish)";
    return QString::fromUtf8(tesseract.readAllStandardOutput()).simplified().toStdString();
}

}  // namespace velnor::test
