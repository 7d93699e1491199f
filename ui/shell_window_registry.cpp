#include "ui/shell_window_registry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

namespace velnor::ui {

namespace {

VelnorMainWindowRegistry::Application qtApplication() {
    VelnorMainWindowRegistry::Application app;
    app.isActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    app.requestActivation = [] {
        QWidget* window = QApplication::activeWindow();
        if (!window) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible()) window = w;
        }
        if (window) window->activateWindow();
    };
    app.post = [](std::function<void()> work) { QTimer::singleShot(0, qApp, std::move(work)); };
    app.windows = [] { return QApplication::topLevelWidgets(); };
    return app;
}

}  // namespace

VelnorMainWindowRegistry& VelnorMainWindowRegistry::shared() {
    static VelnorMainWindowRegistry registry;
    return registry;
}

VelnorMainWindowRegistry::VelnorMainWindowRegistry() : VelnorMainWindowRegistry(qtApplication()) {}

VelnorMainWindowRegistry::VelnorMainWindowRegistry(Application application) : app_(std::move(application)) {}

QWidget* VelnorMainWindowRegistry::resolvedMainWindow() const {
    if (mainWindow_) return mainWindow_.data();
    for (QWidget* window : app_.windows())
        if (window->isWindow() && window->objectName() == QLatin1String(kMainWindowIdentifier)) return window;
    return nullptr;
}

void VelnorMainWindowRegistry::bringForward(QWidget* window) const {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    if (!window->isVisible()) window->show();
    window->raise();
}

void VelnorMainWindowRegistry::activate(std::function<void()> completion) {
    pending_ = true;
    if (completion) completions_.push_back(std::move(completion));
    bringForward(resolvedMainWindow());
    if (app_.isActive()) {
        completeActivation();
        return;
    }
    app_.post([this] {
        if (!pending_) return;
        if (QWidget* window = resolvedMainWindow()) window->activateWindow();
        else app_.requestActivation();
        if (app_.isActive()) completeActivation();
    });
}

void VelnorMainWindowRegistry::completeActivation() {
    if (!app_.isActive() || !pending_) return;
    pending_ = false;
    if (QWidget* window = resolvedMainWindow()) {
        bringForward(window);
        window->activateWindow();
    }
    std::vector<std::function<void()>> queued;
    queued.swap(completions_);
    for (auto& work : queued) work();
}

void VelnorMainWindowRegistry::registerMainWindow(QWidget* window) {
    if (!window) return;
    window = window->window();
    if (!mounted_) {
        mounted_ = true;
        if (onFirstWindowMounted) onFirstWindowMounted();
    }
    window->setObjectName(QLatin1String(kMainWindowIdentifier));
    mainWindow_ = window;
}

}  // namespace velnor::ui
