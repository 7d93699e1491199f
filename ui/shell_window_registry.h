#pragma once

// Finds the main window ("velnor-main") from anywhere, brings it forward,
// and runs queued work once Velnor is really in front. Main thread only.

#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>

namespace velnor::ui {

class VelnorMainWindowRegistry {
public:
    static constexpr const char* kMainWindowIdentifier = "velnor-main";

    // What the registry asks of the application; the default is Qt's.
    struct Application {
        std::function<bool()> isActive;
        std::function<void()> requestActivation;  // asks the window system to make Velnor active
        std::function<void(std::function<void()>)> post;  // runs later on the main loop
        std::function<QWidgetList()> windows;
    };

    static VelnorMainWindowRegistry& shared();
    VelnorMainWindowRegistry();
    explicit VelnorMainWindowRegistry(Application application);

    QWidget* resolvedMainWindow() const;
    void activate(std::function<void()> completion = nullptr);
    void completeActivation();
    // Gives the window the main window's identifier and remembers it.
    void registerMainWindow(QWidget* window);
    bool isActivationPending() const noexcept { return pending_; }
    // Runs once per process when a main window is first registered.
    std::function<void()> onFirstWindowMounted;

private:
    void bringForward(QWidget* window) const;

    Application app_;
    QPointer<QWidget> mainWindow_;
    bool pending_ = false;
    std::vector<std::function<void()>> completions_;
    bool mounted_ = false;
};

}  // namespace velnor::ui
