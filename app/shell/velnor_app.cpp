#include "app/shell/velnor_app.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/runtime/cloud_sync_controller.h"
#include "app/shell/app_config.h"
#include "app/shell/application_termination.h"
#include "app/shell/root_gate.h"
#include "platform/auth/password_check.h"
#include "platform/bundle/install.h"
#include "platform/defaults/standard_user_defaults.h"
#include "platform/log/log.h"
#include "store/library/library_area.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "ui/recording_chip_controller.h"
#include "ui/recording_chip_shell.h"
#include "ui/shell_screens.h"
#include "ui/shell_window_registry.h"

namespace velnor {

namespace {

constexpr const char* kPractitionerTitleKey = "tarnwick.Velnor.practitionerTitle";
constexpr const char* kSetupCompletedKey = "tarnwick.Velnor.onboarding.setupCompleted";
constexpr const char* kDemoTourCompletedKey = "tarnwick.Velnor.demoTour.completed";
constexpr const char* kDemoTourActiveKey = "tarnwick.Velnor.demoTour.active";
constexpr const char* kAppLockEnabledKey = "tarnwick.Velnor.appLock.enabled";

const platform::log::Logger& shellLog() {
    static const platform::log::Logger logger(std::string(platform::log::kDefaultSubsystem), "Shell");
    return logger;
}

bool applicationIsActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

// Starts a main-thread task and lets it run to its end on its own.
void launch(QCoro::Task<void> task) {
    [](QCoro::Task<void> running) -> QCoro::Task<void> {
        try {
            co_await running;
        } catch (const std::exception& error) {
            shellLog().error("A shell task ended with an error: {}", error.what());
        }
    }(std::move(task));
}

// The chip's way into the shell: the registry, the lock and the question.
class ShellChip final : public ui::BackgroundRecordingChipShell {
public:
    std::weak_ptr<AppLockController> lock;
    std::function<bool()> ask;

    void activateMainWindow(std::function<void()> completion) override {
        ui::VelnorMainWindowRegistry::shared().activate(std::move(completion));
    }
    bool isLockScreenRequired() const override {
        auto l = lock.lock();
        return l && l->isLockScreenRequired();
    }
    bool confirmStopRecordingWhileLocked() override { return ask && ask(); }
    std::optional<ui::ChipScreen> mainWindowScreen() const override {
        QWidget* window = ui::VelnorMainWindowRegistry::shared().resolvedMainWindow();
        QScreen* screen = window ? window->screen() : nullptr;
        if (!screen) return std::nullopt;
        return ui::ChipScreen{QRectF(screen->geometry()), QRectF(screen->availableGeometry()), 0};
    }
};

bool askStopRecording() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Velnor"), QStringLiteral("Stop recording?"));
    box.setInformativeText(
        QStringLiteral("The active recording will stop. Authentication is not required for this safety action."));
    QPushButton* stop = box.addButton(QStringLiteral("Stop Recording"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == stop;
}

// "Quitting Velnor…" while the store settles a recording.
class QuittingPanel : public QWidget {
public:
    QuittingPanel() : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
        setObjectName(QStringLiteral("velnor-quitting"));
        setWindowTitle(QStringLiteral("Velnor"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->addWidget(new QLabel(QStringLiteral("Quitting Velnor…"), this));
        auto* bar = new QProgressBar(this);
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setAccessibleName(QStringLiteral("Quitting Velnor…"));
        layout->addWidget(bar);
        layout->addWidget(new QLabel(QStringLiteral("A recording in progress is paused and saved first."), this));
    }
};

class DelegateImpl final : public QObject, public VelnorAppDelegate {
public:
    std::function<void()> terminate;
    std::function<void()> afterActivation;  // the shell's scene-phase steps

    DelegateImpl() {
        askStopRecordingWhileLocked = askStopRecording;
        stateConnection_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                            [this](Qt::ApplicationState state) {
                                                if (replying_) return;
                                                if (state == Qt::ApplicationActive) applicationDidBecomeActive();
                                                else applicationDidResignActive();
                                            });
    }

    ~DelegateImpl() override { removeProtectedEventMonitors(); }

    void configure(std::shared_ptr<SessionStore> store, std::shared_ptr<AppLockController> lock) override {
        store_ = store;
        lock_ = lock;
        installProtectedEventMonitors();
        if (applicationIsActive() && lock) {
            lock->handleApplicationDidBecomeActive();
            launch(lock->runAutomaticPrompt());
        }
        if (!chip_ && store) {
            auto shell = std::make_shared<ShellChip>();
            shell->lock = lock;
            shell->ask = [this] { return askStopRecordingWhileLocked && askStopRecordingWhileLocked(); };
            chipShell_ = shell;
            chip_ = ui::makeShellChipController(*store, applicationIsActive(), shell);
            chipStore_ = store;  // the chip keeps observing the store it was made with
        }
    }

    void applicationDidBecomeActive() override {
        if (chip_) chip_->setApplicationActive(true);
        if (auto lock = lock_.lock()) {
            lock->handleApplicationDidBecomeActive();
            launch(lock->runAutomaticPrompt());
        }
        ui::VelnorMainWindowRegistry::shared().completeActivation();
        if (afterActivation) afterActivation();
    }

    void applicationDidResignActive() override {
        if (chip_) chip_->setApplicationActive(false);
        if (auto lock = lock_.lock()) lock->handleApplicationDidResignActive();
    }

    void protectedSystemEvent() override {
        auto lock = lock_.lock();
        if (lock && lock->isProtectionEnabled()) lock->lock(true);
    }

    bool applicationShouldTerminate() override {
        if (replying_) return true;
        replying_ = true;
        if (chip_) chip_->orderOut();
        removeProtectedEventMonitors();
        if (auto lock = lock_.lock()) lock->cancelIdleMonitor();
        std::weak_ptr<SessionStore> weakStore = store_;
        termination_ = std::make_unique<ApplicationTermination>(
            [weakStore]() -> std::optional<ApplicationTermination::Steps> {
                auto store = weakStore.lock();
                if (!store) return std::nullopt;
                return ApplicationTermination::storeSteps(store);
            },
            [this] { finishTermination(); });
        if (termination_->applicationShouldTerminate() == ApplicationTermination::Reply::now) {
            finishTermination();
        } else if (!finished_) {
            quitting_ = std::make_unique<QuittingPanel>();
            quitting_->show();
        }
        return true;
    }

    bool isReplyingToTermination() const override { return replying_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseMove:
            case QEvent::KeyPress:
            case QEvent::Wheel:
                if (auto lock = lock_.lock()) lock->recordInteraction();
                break;
            default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void installProtectedEventMonitors() {
        if (!monitoring_) {
            monitoring_ = true;
            qApp->installEventFilter(this);
        }
    }

    void removeProtectedEventMonitors() {
        if (monitoring_) {
            monitoring_ = false;
            if (qApp) qApp->removeEventFilter(this);
        }
    }

    void finishTermination() {
        if (finished_) return;
        finished_ = true;
        if (quitting_) quitting_->hide();
        if (terminate) terminate();
    }

    std::weak_ptr<SessionStore> store_;
    std::shared_ptr<SessionStore> chipStore_;
    std::weak_ptr<AppLockController> lock_;
    std::shared_ptr<ShellChip> chipShell_;
    std::unique_ptr<ui::BackgroundRecordingChipController> chip_;
    std::unique_ptr<ApplicationTermination> termination_;
    std::unique_ptr<QuittingPanel> quitting_;
    QMetaObject::Connection stateConnection_;
    bool replying_ = false;
    bool finished_ = false;
    bool monitoring_ = false;
};

// logind's signals for the machine going to sleep and this session being
// locked, bridged to the delegate through actions (no generated code).
class SystemLockEvents {
public:
    explicit SystemLockEvents(std::function<void()> event) : event_(std::move(event)) {
        sleep_.setCheckable(true);
        QObject::connect(&sleep_, &QAction::toggled, [this](bool sleeping) {
            if (sleeping && event_) event_();
        });
        QObject::connect(&lock_, &QAction::triggered, [this] {
            if (event_) event_();
        });
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return;
        const QString service = QStringLiteral("org.freedesktop.login1");
        bus.connect(service, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                    QStringLiteral("PrepareForSleep"), &sleep_, SLOT(setChecked(bool)));
        auto call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("GetSessionByPID"));
        call << static_cast<uint>(::getpid());
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        const QString session = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        if (session.isEmpty()) return;
        bus.connect(service, session, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), &lock_,
                    SLOT(trigger()));
    }

private:
    std::function<void()> event_;
    QAction sleep_;
    QAction lock_;
};

std::string shippedBrandFont() {
    const auto resources = platform::bundle::resourcesDirectory();
    return resources ? (*resources / "Sentient-Light.otf").string() : std::string();
}

}  // namespace

struct VelnorApp::State {
    Options options;
    std::shared_ptr<platform::defaults::UserDefaults> defaults;
    bool underTests = false;
    std::shared_ptr<AppLockController> lock;
    std::unique_ptr<VelnorRuntime> runtime;
    std::unique_ptr<DelegateImpl> delegate;
    std::unique_ptr<SystemLockEvents> systemEvents;

    QPointer<ui::ShellWindow> mainWindow, settingsWindow, consentWindow;
    std::vector<QPointer<ui::AppLockGate>> gates;
    std::vector<QPointer<ui::AppLockScreen>> lockScreens;
    QPointer<QWidget> rootHost;
    QPointer<QWidget> rootScreen;
    std::optional<RootScreen> shownScreen;
    std::optional<PersistenceStartupFailure> shownFailure;
    QPointer<ui::LibraryChoiceScreen> choiceScreen;
    SessionStore* bootedStore = nullptr;
    SessionStore* observedStore = nullptr;
    bool startupStarted = false;

    // Menu items.
    QPointer<QAction> settingsItem, signOutItem, skipTourItem, lockItem, lockDivider, replayItem, quitItem;
};

VelnorApp::VelnorApp(Options options) : s_(std::make_unique<State>()) {
    s_->options = std::move(options);
    s_->defaults = s_->options.defaults;
    if (!s_->defaults) {
        // The process-wide preference file; never destroyed before us.
        s_->defaults = std::shared_ptr<platform::defaults::UserDefaults>(
            &platform::defaults::StandardUserDefaults::shared(), [](platform::defaults::UserDefaults*) {});
    }
    s_->underTests = s_->options.underTests.value_or(AppConfig::isRunningUnitTests());
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // A quit must go through the delegate, however it is asked for.
    const std::string font = s_->options.brandFontFile.value_or(shippedBrandFont());
    if (!font.empty()) ui::registerBrandFonts(font);

    for (const char* key : {kPractitionerTitleKey, kSetupCompletedKey, kDemoTourCompletedKey, kAppLockEnabledKey}) {
        s_->defaults->addObserver(key, [this](const std::string&) {
            if (!s_->underTests && s_->lock) {
                s_->lock->setProtectionEnabled(AppLockController::shouldProtect(
                    s_->defaults->string(kPractitionerTitleKey).value_or(""),
                    s_->defaults->boolValue(kDemoTourCompletedKey),
                    s_->defaults->object(kAppLockEnabledKey) && s_->defaults->boolValue(kAppLockEnabledKey)));
            }
            // Menus read these preferences too.
        });
    }
    if (s_->options.observeSystemEvents)
        s_->systemEvents = std::make_unique<SystemLockEvents>([this] { delegate().protectedSystemEvent(); });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [this](QSessionManager&) {
        // Logging out: the same settling of a recording as any other quit.
        requestTermination();
    });
}

VelnorApp::~VelnorApp() {
    for (auto* window : {s_->mainWindow.data(), s_->settingsWindow.data(), s_->consentWindow.data()}) delete window;
}

VelnorAppDelegate& VelnorApp::delegate() {
    if (!s_->delegate) {
        s_->delegate = std::make_unique<DelegateImpl>();
        s_->delegate->terminate = s_->options.terminate ? s_->options.terminate : [] { QCoreApplication::exit(0); };
        // Becoming active again: work deferred while a capture ran.
        s_->delegate->afterActivation = [this] {
            if (s_->underTests || !s_->runtime || s_->runtime->persistenceStartupFailure()) return;
            auto store = s_->runtime->store();
            if (!store || store->accountClosureBlocksPersistence() ||
                store->bootRecoveryState() != SessionStoreBootRecoveryState::ready)
                return;
            if (!store->hasActiveCaptureWork()) launch(store->recording().runDeferredWorkAfterCapture());
        };
    }
    return *s_->delegate;
}

AppLockController& VelnorApp::appLockController() {
    if (!s_->lock) {
        auto authenticator = s_->options.authenticator;
        if (!authenticator) {
            auto prompt = [this](std::string reason) -> QCoro::Task<std::optional<std::string>> {
                co_return ui::askForPassword(s_->mainWindow.data(), reason, platform::auth::currentUserName());
            };
            authenticator = std::make_shared<SystemAppLockAuthenticator>(prompt);
        }
        const bool protection = !s_->underTests && AppLockController::storedProtectionEnabled(*s_->defaults);
        s_->lock = AppLockController::make(protection, authenticator, s_->options.clock);
        s_->lock->addObserver([this] {
            const bool locked = s_->lock->isLockScreenRequired();
            for (auto& gate : s_->gates)
                if (gate) gate->setLocked(locked);
            const ui::LockScreenModel model{s_->lock->state() == AppLockState::unlocking, s_->lock->errorMessage()};
            for (auto& screen : s_->lockScreens)
                if (screen) screen->setModel(model);
            if (locked && applicationIsActive()) launch(s_->lock->runAutomaticPrompt());
        });
    }
    return *s_->lock;
}

VelnorRuntime& VelnorApp::runtime() {
    if (!s_->runtime) {
        VelnorRuntime::Environment environment;
        environment.makeSessionStore = s_->options.makeSessionStore;
        environment.defaults = s_->defaults;
        s_->runtime = std::make_unique<VelnorRuntime>(s_->underTests, s_->options.profile, environment);
        s_->runtime->addObserver([this] {
            // The root screen and the menus follow the runtime.
            if (s_->mainWindow) {
                // Rebuilt through openWindow's helpers below.
            }
            SessionStore* store = s_->runtime->store().get();
            if (store != s_->observedStore) {
                s_->observedStore = store;
                if (s_->startupStarted) launch(runStartupSteps());
            }
        });
    }
    return *s_->runtime;
}

bool VelnorApp::isOnboardingComplete() const {
    const std::string title = s_->defaults->string(kPractitionerTitleKey).value_or("");
    return velnor::isOnboardingComplete(title.c_str(), s_->defaults->boolValue(kSetupCompletedKey),
                                        s_->defaults->boolValue(kDemoTourCompletedKey));
}

QWidget* VelnorApp::window(const std::string& identifier) const {
    if (identifier == kMainWindowID) return s_->mainWindow.data();
    if (identifier == kSettingsWindowID) return s_->settingsWindow.data();
    if (identifier == kConsentFormWindowID) return s_->consentWindow.data();
    return nullptr;
}

QWidget* VelnorApp::rootScreenWidget() const { return s_->rootScreen.data(); }

namespace {

ui::RecoveryScreenModel recoveryModel(const PersistenceStartupFailure& failure) {
    ui::RecoveryScreenModel model;
    model.errorDescription = failure.errorDescription;
    model.recoveryErrorDescription = failure.recoveryErrorDescription;
    if (failure.backup) {
        ui::RecoveryScreenModel::Backup backup;
        switch (failure.backup->status) {
            case PersistenceRecoveryBackup::Status::complete: backup.status = ui::RecoveryScreenModel::BackupStatus::complete; break;
            case PersistenceRecoveryBackup::Status::partial: backup.status = ui::RecoveryScreenModel::BackupStatus::partial; break;
            case PersistenceRecoveryBackup::Status::failed: backup.status = ui::RecoveryScreenModel::BackupStatus::failed; break;
        }
        if (failure.backup->directory) backup.directory = failure.backup->directory->string();
        model.backup = backup;
    }
    return model;
}

}  // namespace

QWidget* VelnorApp::openWindow(const std::string& identifier) {
    State& s = *s_;
    auto makeGate = [this](std::function<QWidget*()> content) {
        AppLockController& lock = appLockController();
        auto* screen = new ui::AppLockScreen([this] { launch(appLockController().authenticate()); });
        screen->setModel({lock.state() == AppLockState::unlocking, lock.errorMessage()});
        auto* gate = new ui::AppLockGate(screen, std::move(content), lock.isLockScreenRequired());
        s_->gates.emplace_back(gate);
        s_->lockScreens.emplace_back(screen);
        if (lock.isLockScreenRequired() && applicationIsActive()) launch(lock.runAutomaticPrompt());
        return gate;
    };
    QPointer<ui::ShellWindow>* slot = nullptr;
    if (identifier == kMainWindowID) slot = &s.mainWindow;
    else if (identifier == kSettingsWindowID) slot = &s.settingsWindow;
    else if (identifier == kConsentFormWindowID) slot = &s.consentWindow;
    else return nullptr;
    if (*slot) {
        (*slot)->show();
        (*slot)->raise();
        (*slot)->activateWindow();
        return slot->data();
    }
    ui::ShellWindow* window = nullptr;
    if (identifier == kMainWindowID) {
        window = new ui::ShellWindow(kMainWindowID, "Velnor", QSize(1320, 880));
        window->setMinimumSize(1000, 700);
        window->closeRequest = [this] { requestTermination(); };
        s.mainWindow = window;
        window->setCentralWidget(makeGate([this] {
            auto* host = new QWidget;
            auto* layout = new QVBoxLayout(host);
            layout->setContentsMargins(0, 0, 0, 0);
            s_->rootHost = host;
            s_->shownScreen.reset();
            return host;
        }));
        // Menus: Ctrl stands for the Mac's Command key.
        QMenu* app = window->menuBar()->addMenu(QStringLiteral("&Velnor"));
        s.settingsItem = app->addAction(QStringLiteral("Settings…"), [this] { openWindow(kSettingsWindowID); });
        s.settingsItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        s.signOutItem = app->addAction(QStringLiteral("Sign Out…"), [this] {
            auto cloud = std::dynamic_pointer_cast<LocalCloudSyncController>(runtime().cloudSync());
            if (!cloud) return;
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Velnor"), QStringLiteral("Sign out of Velnor?"),
                            QMessageBox::NoButton, s_->mainWindow.data());
            box.setInformativeText(QStringLiteral(
                "You will be returned to the Velnor Welcome Screen. You can sign back in at any time."));
            QPushButton* out = box.addButton(QStringLiteral("Sign Out"), QMessageBox::AcceptRole);
            box.addButton(QMessageBox::Cancel);
            box.exec();
            if (box.clickedButton() == out) launch(cloud->signOut());
        });
        s.skipTourItem = app->addAction(QStringLiteral("Skip Tour"), [this] {
            auto store = runtime().store();
            auto defaults = s_->defaults;
            launch([](std::shared_ptr<SessionStore> store,
                      std::shared_ptr<platform::defaults::UserDefaults> defaults) -> QCoro::Task<void> {
                if (store) {
                    auto removing = store->dependencies().areas.demoTour->removeDemoTourData();
                    co_await removing;
                }
                defaults->setBool(false, kDemoTourActiveKey);
                defaults->setBool(true, kDemoTourCompletedKey);
            }(store, defaults));
        });
        app->addSeparator();
        s.lockItem = app->addAction(QStringLiteral("Lock"), [this] {
            if (appLockController().isProtectionEnabled()) appLockController().lock(false);
        });
        s.lockItem->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
        s.lockDivider = app->addSeparator();
        s.quitItem = app->addAction(QStringLiteral("Quit Velnor"), [this] { requestTermination(); });
        s.quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        QMenu* help = window->menuBar()->addMenu(QStringLiteral("&Help"));
        s.replayItem = help->addAction(QStringLiteral("Replay Welcome Tour"), [this] {
            auto store = runtime().store();
            auto defaults = s_->defaults;
            launch([](std::shared_ptr<SessionStore> store,
                      std::shared_ptr<platform::defaults::UserDefaults> defaults) -> QCoro::Task<void> {
                if (store) {
                    auto removing = store->dependencies().areas.demoTour->removeDemoTourData();
                    co_await removing;
                }
                defaults->setBool(true, kSetupCompletedKey);
                defaults->setBool(false, kDemoTourActiveKey);
                defaults->setBool(false, kDemoTourCompletedKey);
            }(store, defaults));
        });
        for (QMenu* menu : {app, help}) QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { refreshShell(); });
        ui::VelnorMainWindowRegistry::shared().registerMainWindow(window);
        runtime().addObserver([this] { refreshShell(); });
        appLockController().addObserver([this] { refreshShell(); });
        s.defaults->addChangeObserver([this](const std::string&) { refreshShell(); });
    } else if (identifier == kSettingsWindowID) {
        window = new ui::ShellWindow(kSettingsWindowID, "Velnor Settings", QSize(1075, 563));
        s.settingsWindow = window;
        const bool ready = isOnboardingComplete() && runtime().isLibraryReady();
        window->setCentralWidget(makeGate([ready] {
            return new ui::UnavailableScreen(
                "Settings", ready ? "The settings window is not part of this build yet."
                                  : "Settings are available once your library is open and setup is complete.");
        }));
    } else {
        window = new ui::ShellWindow(kConsentFormWindowID, "Client Consent Form", QSize(760, 860));
        s.consentWindow = window;
        window->setCentralWidget(makeGate([] {
            return new ui::UnavailableScreen("Client Consent Form",
                                             "The client consent form is not part of this build yet.");
        }));
    }
    window->setAttribute(Qt::WA_DeleteOnClose, identifier != kMainWindowID);
    window->show();
    if (identifier == kMainWindowID) {
        refreshShell();
        if (!s.startupStarted) {
            s.startupStarted = true;
            s.observedStore = runtime().store().get();
            launch(runStartupSteps());
        }
    }
    return window;
}

QCoro::Task<void> VelnorApp::runStartupSteps() {
    if (s_->underTests) co_return;
    VelnorRuntime& rt = runtime();
    auto starting = rt.start();
    co_await starting;
    if (rt.persistenceStartupFailure() || !rt.store() || !rt.cloudSync()) co_return;
    std::shared_ptr<SessionStore> store = rt.store();
    if (s_->bootedStore == store.get()) co_return;
    s_->bootedStore = store.get();
    appLockController();
    delegate().configure(store, s_->lock);
    if (auto cloud = std::dynamic_pointer_cast<LocalCloudSyncController>(rt.cloudSync())) {
        auto restoring = cloud->restoreSignIn();
        co_await restoring;
    }
    if (store->bootRecoveryState() == SessionStoreBootRecoveryState::idle) {
        auto recovering = store->library().runBootRecovery();
        co_await recovering;
    }
}

void VelnorApp::refreshShell() {
    State& s = *s_;
    if (!s.mainWindow) return;
    VelnorRuntime& rt = runtime();
    AppLockController& lock = appLockController();
    auto cloud = std::dynamic_pointer_cast<LocalCloudSyncController>(rt.cloudSync());

    const RootScreen screen = rootScreenFor({rt.isOpening(), rt.accountClosed(), rt.needsLibraryChoice(),
                                             rt.persistenceStartupFailure().has_value(), rt.store() != nullptr,
                                             rt.cloudSync() != nullptr});
    if (s.rootHost) {
        const bool rebuild = s.shownScreen != screen ||
                             (screen == RootScreen::startupFailure && s.shownFailure != rt.persistenceStartupFailure());
        if (rebuild) {
            // The old screen may be running the handler that changed the state.
            if (s.rootScreen) {
                s.rootScreen->hide();
                s.rootScreen->deleteLater();
            }
            QWidget* widget = nullptr;
            switch (screen) {
                case RootScreen::opening: widget = new ui::OpeningScreen; break;
                case RootScreen::accountClosure:
                    widget = new ui::AccountClosureScreen(rt.accountClosure().message(),
                                                          [this] { launch(runtime().retryAccountClosureCheck()); });
                    break;
                case RootScreen::libraryChoice: {
                    ui::LibraryChoiceActions actions;
                    actions.signIn = [this](bool google) {
                        if (auto c = std::dynamic_pointer_cast<LocalCloudSyncController>(runtime().cloudSync()))
                            launch(c->signInWithWeb(google ? AccountAuthProvider::google : AccountAuthProvider::apple));
                    };
                    actions.recover = [this] { launch(runtime().recoverCloudLibrary(true)); };
                    actions.startNewLibrary = [this] { launch(runtime().startNewLocalLibrary()); };
                    auto* choice = new ui::LibraryChoiceScreen(actions);
                    s.choiceScreen = choice;
                    widget = choice;
                    if (cloud) launch(cloud->restoreSignIn());
                    break;
                }
                case RootScreen::startupFailure:
                    widget = new ui::PersistenceRecoveryScreen(
                        recoveryModel(*rt.persistenceStartupFailure()),
                        [](const std::string& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder))); });
                    break;
                case RootScreen::library: widget = new ui::LibraryPlaceholder; break;
                case RootScreen::runtimeUnavailable:
                    widget = new ui::PersistenceRecoveryScreen(
                        recoveryModel(PersistenceStartupFailure::runtimeUnavailable()), nullptr);
                    break;
            }
            s.rootHost->layout()->addWidget(widget);
            s.rootScreen = widget;
            s.shownScreen = screen;
            s.shownFailure = rt.persistenceStartupFailure();
        }
        if (screen == RootScreen::libraryChoice && s.choiceScreen) {
            ui::LibraryChoiceModel model;
            model.hasCloud = cloud != nullptr;
            model.signedIn = cloud && cloud->isSignedIn();
            model.webSignInIdle = !cloud || cloud->accountWebSignInPhase().kind == AccountWebSignInPhase::Kind::idle;
            model.replicaServiceConfigured = rt.endpoint().has_value();
            model.recoveryMessage = rt.recoveryMessage();
            model.canStartNewLibrary = rt.canStartNewLibrary();
            s.choiceScreen->setModel(model);
        }
    }

    VelnorCommandsInput in;
    in.demoTourCompleted = s.defaults->boolValue(kDemoTourCompletedKey);
    in.demoTourActive = s.defaults->boolValue(kDemoTourActiveKey);
    in.onboardingSetupCompleted = s.defaults->boolValue(kSetupCompletedKey);
    in.hasStore = rt.store() != nullptr;
    in.hasCloudSync = rt.cloudSync() != nullptr;
    in.settingsEnabled = isOnboardingComplete() && rt.isLibraryReady() && lock.isContentAccessible();
    in.lockProtectionEnabled = lock.isProtectionEnabled();
    in.contentAccessible = lock.isContentAccessible();
    in.cloudSignedIn = cloud && cloud->isSignedIn();
    in.cloudWorking = cloud && cloud->isWorking();
    in.webSignInIdle = !cloud || cloud->accountWebSignInPhase().kind == AccountWebSignInPhase::Kind::idle;
    const VelnorCommandsState commands = evaluateCommands(in);
    const auto apply = [](QAction* item, const MenuItemState& state) {
        if (!item) return;
        item->setVisible(state.visible);
        item->setEnabled(state.enabled);
    };
    apply(s.settingsItem, commands.settings);
    apply(s.signOutItem, commands.signOut);
    apply(s.skipTourItem, commands.skipTour);
    apply(s.lockItem, commands.lock);
    apply(s.replayItem, commands.replay);
    if (s.lockDivider) s.lockDivider->setVisible(commands.lock.visible);
}

void VelnorApp::requestTermination() { delegate().applicationShouldTerminate(); }

}  // namespace velnor
