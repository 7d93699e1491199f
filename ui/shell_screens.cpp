#include "ui/shell_screens.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velnor::ui {

namespace {

std::string& brandFamily() {
    static std::string family;
    return family;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* titleLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, bool selectable = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// A column of limited width, centred in the screen.
QVBoxLayout* centredColumn(QWidget* screen, int maxWidth, int spacing, Qt::Alignment vertical) {
    auto* outer = new QHBoxLayout(screen);
    outer->setContentsMargins(32, 32, 32, 32);
    auto* column = new QWidget(screen);
    column->setMaximumWidth(maxWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(vertical);
    outer->addStretch();
    outer->addWidget(column, 1);
    outer->addStretch();
    return layout;
}

// The padlock drawn above "Velnor is locked"; decoration only.
class LockSymbol : public QWidget {
public:
    explicit LockSymbol(QWidget* parent) : QWidget(parent) {
        setFixedSize(32, 36);
        setAccessibleName(QString());
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor colour = palette().color(QPalette::PlaceholderText);
        p.setPen(QPen(colour, 3.5));
        p.drawArc(QRectF(8, 2, 16, 20), 0, 180 * 16);
        p.drawLine(QPointF(8, 12), QPointF(8, 16));
        p.drawLine(QPointF(24, 12), QPointF(24, 16));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(3, 15, 26, 20), 4, 4);
    }
};

}  // namespace

std::string registerBrandFonts(const std::string& fontFile) {
    const int id = QFontDatabase::addApplicationFont(q(fontFile));
    if (id < 0) return brandFamily();
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) brandFamily() = families.constFirst().toStdString();
    return brandFamily();
}

double brandTracking(double size) { return size * -0.04; }

QFont brandFont(double size) {
    QFont font(brandFamily().empty() ? QStringLiteral("Sentient") : q(brandFamily()));
    font.setPointSizeF(size);
    font.setLetterSpacing(QFont::AbsoluteSpacing, brandTracking(size));
    return font;
}

OpeningScreen::OpeningScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);  // indeterminate
    progress->setTextVisible(false);
    progress->setMaximumWidth(240);
    progress->setAccessibleName(QStringLiteral("Opening your library…"));
    auto* label = new QLabel(QStringLiteral("Opening your library…"), this);
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch();
}

PersistenceRecoveryScreen::PersistenceRecoveryScreen(RecoveryScreenModel model,
                                                     std::function<void(const std::string&)> reveal, QWidget* parent)
    : QWidget(parent) {
    QVBoxLayout* layout = centredColumn(this, 620, 18, Qt::AlignVCenter);
    layout->addWidget(titleLabel(QStringLiteral("Velnor could not open your library."), this));
    layout->addWidget(secondaryLabel(
        model.recoveryErrorDescription
            ? QStringLiteral("Your local data has not been deleted, but Velnor could not start its recovery runtime. "
                             "Contact support for help recovering your library.")
            : QStringLiteral("Your local data has not been deleted. Velnor started in recovery mode so you can "
                             "preserve the failed store and contact support."),
        this));
    layout->addWidget(secondaryLabel(q(model.errorDescription), this, true));
    if (model.recoveryErrorDescription) {
        layout->addWidget(headline(QStringLiteral("Recovery Error"), this));
        layout->addWidget(secondaryLabel(q(*model.recoveryErrorDescription), this, true));
    }
    if (model.backup) {
        using Status = RecoveryScreenModel::BackupStatus;
        const Status status = model.backup->status;
        layout->addWidget(secondaryLabel(
            status == Status::complete ? QStringLiteral("A complete copy of the available store files was saved.")
            : status == Status::partial
                ? QStringLiteral("Velnor could not finish the recovery backup. Files copied so far are preserved "
                                 "below. Your original files remain in place.")
                : QStringLiteral("Velnor could not create a recovery backup. Your original files remain in place."),
            this));
        if (model.backup->directory) {
            layout->addWidget(
                headline(status == Status::complete ? QStringLiteral("Backup") : QStringLiteral("Recovery files"), this));
            auto* path = secondaryLabel(q(*model.backup->directory), this, true);
            path->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
            layout->addWidget(path);
            auto* button = new QPushButton(QStringLiteral("Reveal Recovery Files"), this);
            const std::string directory = *model.backup->directory;
            QObject::connect(button, &QPushButton::clicked, this, [reveal, directory] {
                if (reveal) reveal(directory);
            });
            layout->addWidget(button, 0, Qt::AlignLeft);
        }
    }
}

LibraryChoiceScreen::LibraryChoiceScreen(LibraryChoiceActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    layout_ = centredColumn(this, 600, 18, Qt::AlignVCenter);
    layout_->addWidget(titleLabel(QStringLiteral("Set up this Mac"), this));
    auto* text = new QLabel(
        QStringLiteral("Recover your existing cloud library, or start a new local library for offline use."), this);
    text->setWordWrap(true);
    layout_->addWidget(text);
    confirmReplacement = [this] {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Recover your cloud library on this Mac?"),
                        QStringLiteral("Recover your cloud library on this Mac?"), QMessageBox::NoButton, this);
        QPushButton* recover = box.addButton(QStringLiteral("Recover and Use This Mac"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.exec();
        return box.clickedButton() == recover;
    };
    setModel({});
}

void LibraryChoiceScreen::setModel(const LibraryChoiceModel& model) {
    delete dynamic_;
    dynamic_ = new QWidget(this);
    auto* layout = new QVBoxLayout(dynamic_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    if (model.hasCloud) {
        auto* block = new QWidget(dynamic_);
        auto* account = new QVBoxLayout(block);
        account->setContentsMargins(0, 0, 0, 0);
        account->setSpacing(12);
        if (model.signedIn) {
            auto* note = new QLabel(QStringLiteral(
                "Recovering on a replacement Mac makes this Mac the writer for cloud backup. Your old Mac keeps its "
                "local library but cannot upload further changes."), block);
            note->setWordWrap(true);
            account->addWidget(note);
            auto* recover = new QPushButton(QStringLiteral("Recover on This Mac…"), block);
            recover->setEnabled(model.replicaServiceConfigured);
            QObject::connect(recover, &QPushButton::clicked, this, [this] {
                if (confirmReplacement && confirmReplacement() && actions_.recover) actions_.recover();
            });
            account->addWidget(recover, 0, Qt::AlignLeft);
            if (!model.replicaServiceConfigured)
                account->addWidget(secondaryLabel(QStringLiteral("Cloud recovery is not enabled in this build."), block));
        } else {
            auto* row = new QHBoxLayout();
            for (bool google : {false, true}) {
                auto* button = new QPushButton(google ? QStringLiteral("Sign In with Google")
                                                      : QStringLiteral("Sign In with Apple"), block);
                button->setEnabled(model.webSignInIdle);
                QObject::connect(button, &QPushButton::clicked, this, [this, google] {
                    if (actions_.signIn) actions_.signIn(google);
                });
                row->addWidget(button);
            }
            row->addStretch();
            account->addLayout(row);
        }
        layout->addWidget(block);
    }
    if (model.recoveryMessage) layout->addWidget(secondaryLabel(q(*model.recoveryMessage), dynamic_));
    if (model.canStartNewLibrary) {
        auto* start = new QPushButton(QStringLiteral("Start a New Local Library"), dynamic_);
        QObject::connect(start, &QPushButton::clicked, this, [this] {
            if (actions_.startNewLibrary) actions_.startNewLibrary();
        });
        layout->addWidget(start, 0, Qt::AlignLeft);
    }
    layout_->addWidget(dynamic_);
}

AccountClosureScreen::AccountClosureScreen(std::optional<std::string> message, std::function<void()> retry,
                                           QWidget* parent)
    : QWidget(parent) {
    QVBoxLayout* layout = centredColumn(this, 600, 18, Qt::AlignVCenter);
    layout->addWidget(titleLabel(QStringLiteral("Your Velnor account is closed."), this));
    if (message) layout->addWidget(secondaryLabel(q(*message), this, true));
    auto* button = new QPushButton(QStringLiteral("Retry"), this);
    QObject::connect(button, &QPushButton::clicked, this, [retry] {
        if (retry) retry();
    });
    layout->addWidget(button, 0, Qt::AlignLeft);
}

AppLockScreen::AppLockScreen(std::function<void()> unlock, QWidget* parent)
    : QWidget(parent), unlock_(std::move(unlock)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(16);
    layout->addStretch();
    layout->addWidget(new LockSymbol(this), 0, Qt::AlignHCenter);
    auto* title = titleLabel(QStringLiteral("Velnor is locked"), this);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    auto* text = secondaryLabel(QStringLiteral("Authentication is required to continue."), this);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);
    layout->addSpacing(4);
    unlockButton_ = new QPushButton(QStringLiteral("Unlock"), this);
    unlockButton_->setDefault(true);
    unlockButton_->setAutoDefault(true);
    QObject::connect(unlockButton_, &QPushButton::clicked, this, [this] {
        if (unlock_) unlock_();
    });
    layout->addWidget(unlockButton_, 0, Qt::AlignHCenter);
    spinner_ = new QProgressBar(this);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setMaximumWidth(120);
    spinner_->setAccessibleName(QStringLiteral("Authenticating"));
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignHCenter);
    error_->setMinimumWidth(300);
    error_->setMaximumWidth(420);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xC6, 0x28, 0x28));
    error_->setPalette(red);
    layout->addWidget(error_, 0, Qt::AlignHCenter);
    layout->addStretch();
    setModel({});
}

void AppLockScreen::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && unlockButton_->isVisible() &&
        unlockButton_->isEnabled()) {
        unlockButton_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AppLockScreen::setModel(const LockScreenModel& model) {
    unlockButton_->setVisible(!model.unlocking);
    spinner_->setVisible(model.unlocking);
    error_->setVisible(model.errorMessage.has_value());
    error_->setText(model.errorMessage ? q(*model.errorMessage) : QString());
}

AppLockGate::AppLockGate(AppLockScreen* lockScreen, std::function<QWidget*()> content, bool locked, QWidget* parent)
    : QWidget(parent), lockScreen_(lockScreen), makeContent_(std::move(content)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    lockScreen_->setParent(stack_);
    stack_->addWidget(lockScreen_);
    locked_ = !locked;
    setLocked(locked);
}

void AppLockGate::setLocked(bool locked) {
    if (locked == locked_ && (locked || content_)) {
        if (locked) stack_->setCurrentWidget(lockScreen_);
        return;
    }
    locked_ = locked;
    if (locked) {
        stack_->setCurrentWidget(lockScreen_);
        return;
    }
    if (!content_ && makeContent_) {
        content_ = makeContent_();
        stack_->addWidget(content_);
    }
    if (content_) stack_->setCurrentWidget(content_);
}

std::optional<std::string> askForPassword(QWidget* parent, const std::string& reason, const std::string& userName) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Velnor"));
    dialog.setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(headline(QStringLiteral("Velnor is trying to ") + q(reason) + QStringLiteral("."), &dialog));
    layout->addWidget(new QLabel(QStringLiteral("Enter the login password of ") + q(userName) +
                                     QStringLiteral(" to allow this."), &dialog));
    auto* field = new QLineEdit(&dialog);
    field->setEchoMode(QLineEdit::Password);
    field->setAccessibleName(QStringLiteral("Password"));
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    QPushButton* ok = buttons->addButton(QStringLiteral("Unlock"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    field->setFocus();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QString text = field->text();
    std::string password = text.toStdString();
    text.fill(QChar(0));
    field->clear();
    return password;
}

LibraryPlaceholder::LibraryPlaceholder(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = centredColumn(this, 640, 16, Qt::AlignVCenter);
    auto* title = new QLabel(QStringLiteral("Velnor"), this);
    title->setFont(brandFont(40));
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("Your library is open."), this));
    layout->addWidget(secondaryLabel(QStringLiteral("The library window (sessions, clients, recording and notes) "
                                                    "is not part of this build yet."), this));
}

UnavailableScreen::UnavailableScreen(const std::string& title, const std::string& text, QWidget* parent)
    : QWidget(parent) {
    QVBoxLayout* layout = centredColumn(this, 560, 16, Qt::AlignVCenter);
    layout->addWidget(titleLabel(q(title), this));
    layout->addWidget(secondaryLabel(q(text), this));
}

ShellWindow::ShellWindow(const std::string& identifier, const std::string& title, QSize defaultSize, QWidget* parent)
    : QMainWindow(parent) {
    setObjectName(q(identifier));
    setWindowTitle(q(title));
    resize(defaultSize);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    if (closeRequest) {
        event->ignore();
        closeRequest();
        return;
    }
    QMainWindow::closeEvent(event);
}

}  // namespace velnor::ui
