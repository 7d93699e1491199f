#pragma once

// The screens of the application shell: opening, start-up failure, library
// choice, account closure, the lock screen and its password prompt, the
// main window's content while the library view is missing, and the
// windows' frames. Each draws a plain model and sends its actions through
// the functions it is given; the decisions live with the shell.

#include <functional>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QWidget>

class QLabel;
class QPushButton;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace velnor::ui {

// Registers the brand typeface (a missing or unreadable file is left out
// silently); the family name for brandFont, empty when none registered.
std::string registerBrandFonts(const std::string& fontFile);
// The brand face at size points, set tighter in proportion (-0.04 × size).
QFont brandFont(double size);
double brandTracking(double size);

class OpeningScreen : public QWidget {
public:
    explicit OpeningScreen(QWidget* parent = nullptr);
};

struct RecoveryScreenModel {
    enum class BackupStatus { complete, partial, failed };
    struct Backup {
        BackupStatus status = BackupStatus::failed;
        std::optional<std::string> directory;
    };
    std::string errorDescription;
    std::optional<std::string> recoveryErrorDescription;
    std::optional<Backup> backup;
};

class PersistenceRecoveryScreen : public QWidget {
public:
    // reveal: opens a file viewer on the recovery folder.
    PersistenceRecoveryScreen(RecoveryScreenModel model, std::function<void(const std::string&)> reveal,
                              QWidget* parent = nullptr);
};

struct LibraryChoiceModel {
    bool hasCloud = false;
    bool signedIn = false;
    bool webSignInIdle = true;
    bool replicaServiceConfigured = false;
    std::optional<std::string> recoveryMessage;
    bool canStartNewLibrary = false;
};

struct LibraryChoiceActions {
    std::function<void(bool google)> signIn;
    std::function<void()> recover;  // after the confirmation
    std::function<void()> startNewLibrary;
};

class LibraryChoiceScreen : public QWidget {
public:
    explicit LibraryChoiceScreen(LibraryChoiceActions actions, QWidget* parent = nullptr);
    void setModel(const LibraryChoiceModel& model);
    // Asks "Recover your cloud library on this Mac?"; tests replace it.
    std::function<bool()> confirmReplacement;

private:
    LibraryChoiceActions actions_;
    QVBoxLayout* layout_;
    QWidget* dynamic_ = nullptr;
};

class AccountClosureScreen : public QWidget {
public:
    AccountClosureScreen(std::optional<std::string> message, std::function<void()> retry, QWidget* parent = nullptr);
};

struct LockScreenModel {
    bool unlocking = false;
    std::optional<std::string> errorMessage;
};

class AppLockScreen : public QWidget {
public:
    explicit AppLockScreen(std::function<void()> unlock, QWidget* parent = nullptr);
    void setModel(const LockScreenModel& model);
    QPushButton* unlockButton() const noexcept { return unlockButton_; }

protected:
    // Return is the default action: Unlock.
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> unlock_;
    QPushButton* unlockButton_;
    QProgressBar* spinner_;
    QLabel* error_;
};

// Covers its content with the lock screen while the lock is required; the
// content is built only once it may show.
class AppLockGate : public QWidget {
public:
    AppLockGate(AppLockScreen* lockScreen, std::function<QWidget*()> content, bool locked, QWidget* parent = nullptr);
    void setLocked(bool locked);
    bool isLocked() const noexcept { return locked_; }
    QWidget* content() const noexcept { return content_; }

private:
    QStackedWidget* stack_;
    AppLockScreen* lockScreen_;
    std::function<QWidget*()> makeContent_;
    QWidget* content_ = nullptr;
    bool locked_ = false;
};

// The password prompt that stands in for the system's authentication
// sheet. None when cancelled.
std::optional<std::string> askForPassword(QWidget* parent, const std::string& reason, const std::string& userName);

// The main window's content while the library view is not built.
class LibraryPlaceholder : public QWidget {
public:
    explicit LibraryPlaceholder(QWidget* parent = nullptr);
};

// A window's content that this build does not have (settings, consent form).
class UnavailableScreen : public QWidget {
public:
    UnavailableScreen(const std::string& title, const std::string& text, QWidget* parent = nullptr);
};

// A top-level shell window: fixed identifier (object name), title, default
// size, never smaller than its content's minimum; closing asks closeRequest
// (the main window's close quits Velnor).
class ShellWindow : public QMainWindow {
public:
    ShellWindow(const std::string& identifier, const std::string& title, QSize defaultSize, QWidget* parent = nullptr);
    // When set, a close is refused here and handed over.
    std::function<void()> closeRequest;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace velnor::ui
