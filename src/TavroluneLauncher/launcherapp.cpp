#include "TavroluneLauncher/launcherapp.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/diagnostics.h"
#include "core/messages.h"
#include "core/platformqt.h"
#include "core/settings.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/handoverrecord.h"
#include "launch/gamelaunch.h"
#include "net/analyticsreport.h"

namespace
{
LauncherApp::ProcessExit &processExit()
{
    static LauncherApp::ProcessExit exit = [](int status) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    };
    return exit;
}

bool hasNoUpdateSwitch()
{
    // The application object gets no arguments; main keeps the process's own in this property.
    const QVariant stored = qApp->property("launcherArguments");
    const QStringList args =
        stored.isValid() ? stored.toStringList() : QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i)
        if (args.at(i) == QLatin1String("--noupdate"))
            return true;
    return false;
}
} // namespace

LauncherApp::LauncherApp()
    : QMainWindow(), m_launch(std::make_unique<GameLaunch>(tokenfile::path()))
{
    setWindowTitle(QStringLiteral("Tavrolune Launcher"));
    setupUi(this);
    // The user name comes from the web service; it is greeted as written, never read as markup.
    welcomelabel->setTextFormat(Qt::PlainText);
    // The loader panel's messages are longer than its 400-pixel width: wrapped at the blanks,
    // they stay readable instead of being cut off at both edges.
    waitinglabel->setWordWrap(true);

    authorized = false;
    access_token.reset();
    refresh_token.reset();

    connect(checkforUpdatesButton, &QPushButton::clicked, this, &LauncherApp::checkforupdates);
    connect(launchButton, &QPushButton::clicked, this, &LauncherApp::launch_tavrolune);
    connect(loginButton, &QPushButton::clicked, this, &LauncherApp::on_login);
    connect(facebookAuthButton, &QPushButton::clicked, this, &LauncherApp::facebookLogin);
    connect(googleAuthButton, &QPushButton::clicked, this, &LauncherApp::googleLogin);
    connect(logoutButton, &QPushButton::clicked, this, &LauncherApp::logout);
    connect(discordAuthButton, &QPushButton::clicked, this, &LauncherApp::discordLogin);

    buttonsWidget->hide();
    loginWidget->hide();
    loaderWidget->hide();
    resize(centralwidget->sizeHint());

    m_signInDeadline = new QTimer(this);
    m_signInDeadline->setSingleShot(true);
    connect(m_signInDeadline, &QTimer::timeout, this, [this] {
        cancelSignIn();
        notify(Error{ErrorCode::SignInTimedOut, QString::number(m_signInTimeLimitMs / 60000), {}});
    });

    username.reset();

    authorizeThread = new AuthenticationThread();
    server = new ListeningThread();

    connect(server, &ListeningThread::finished_signal, this, &LauncherApp::run_auth);
    connect(server, &ListeningThread::signup_request_signal, this, &LauncherApp::request_signup);
    connect(server, &ListeningThread::login_request_signal, this, &LauncherApp::request_login);
    connect(authorizeThread, &AuthenticationThread::finished_signal, this,
            &LauncherApp::authenticate);

    diagnostics::line("I am here");
    updatebuild = new CheckUpdatesThread(this);
    updatebuild->setEnvironment(UpdateEnvironment::system());
    diagnostics::line("I AM THERE");
    // Started again by Updater.exe without the new build: the check must not hand it over again.
    updatebuild->setHandOverReport(HandOverRecord::takeReport());

    connect(updatebuild, &CheckUpdatesThread::signal, this, &LauncherApp::update_finished);
    connect(updatebuild, &CheckUpdatesThread::launcher_updated_signal, this, &LauncherApp::reload);
    connect(updatebuild, &CheckUpdatesThread::change_progress_bar, this,
            &LauncherApp::change_progressbar_state);
    connect(updatebuild, &CheckUpdatesThread::change_progress_bar_visibility, this,
            &LauncherApp::change_progressbar_visibility);
    connect(updatebuild, &CheckUpdatesThread::change_status_text, this,
            &LauncherApp::change_status_text);
    connect(updatebuild, &CheckUpdatesThread::check_failed_signal, this,
            &LauncherApp::update_failed);
    connect(updatebuild, &CheckUpdatesThread::notice_signal, this, &LauncherApp::update_notice);

    if (!hasNoUpdateSwitch())
        checkforupdates();
    else
        update_finished();
    m_checkedAtStart = true;
}

LauncherApp::~LauncherApp()
{
    // A worker that is still running cannot be deleted (Qt aborts the process); the process is
    // ending anyway, so such a worker is left to the system.
    shutdown(500);
    for (QThread *thread : {static_cast<QThread *>(updatebuild), static_cast<QThread *>(server)})
        if (thread && !thread->isRunning())
            delete thread;
    delete authorizeThread;
}

bool LauncherApp::shutdown(int waitMs)
{
    const QList<QThread *> workers{updatebuild, server};
    const bool busy =
        std::any_of(workers.begin(), workers.end(), [](QThread *t) { return t && t->isRunning(); });
    if (!busy)
        return true;
    // The worker's cancel reaches its hashing and every request it has in flight; it learns
    // that it is being stopped before a request is cut off, so it takes the cut for a stop and
    // reports nothing. A stopped worker stays stopped, so this is done only when one is still
    // busy.
    if (updatebuild)
        updatebuild->cancel();
    if (server)
        server->abort();
    QDeadlineTimer deadline(waitMs);
    bool ended = true;
    for (QThread *thread : workers)
        if (thread && thread->isRunning())
            ended = thread->wait(deadline) && ended;
    return ended;
}

void LauncherApp::setProcessExit(ProcessExit exit)
{
    processExit() = std::move(exit);
}

void LauncherApp::endProcess(int status)
{
    processExit()(status);
}

void LauncherApp::checkforupdates()
{
    diagnostics::line("check for updates started");
    // Every check after the one at start is the player's (Check For Updates).
    updatebuild->setPlayerAsked(m_checkedAtStart);
    showPanel(Panel::Update);
    label_2->setText(QStringLiteral("Checking for update"));
    if (!updatebuild->isRunning()) {
        updatebuild->start();
        return;
    }
    // The previous run has sent its last signal but not yet returned: start the new run as
    // soon as it has, rather than ignoring the request and leaving the panel waiting.
    auto *once = new QObject(this);
    connect(updatebuild, &QThread::finished, once, [this, once] {
        once->deleteLater();
        updatebuild->start();
    });
}

void LauncherApp::update_finished()
{
    label_2->setText(QStringLiteral("Everything is up-to-date"));
    const QString file = tokenfile::path();
    // A link in the token file's place is no sign-in, and it is left as it is; the player
    // learns why the launcher asks to sign in.
    if (tokenfile::isLink(file))
        notify(Error{ErrorCode::TokenFileIsLink, file, {}});
    if (tokenfile::exists(file)) {
        authorized = true;
        const auto lines = tokenfile::readLines(file);
        if (lines && lines->size() >= 2) {
            username = lines->at(1);
            welcomelabel->setText(QStringLiteral("Welcome, ") + *username);
        } else {
            // A damaged file still holds the sign-in; greet without a name rather than
            // "Welcome, " and nothing.
            username = QString();
            welcomelabel->setText(QStringLiteral("Welcome!"));
        }
    }
    showPanel(authorized ? Panel::Welcome : Panel::Login);
}

void LauncherApp::update_failed(const QString &reason)
{
    // Let the player go on to the panel a finished check leads to; Check For Updates retries.
    update_finished();
    notify(Error{ErrorCode::UpdateCheckFailed, reason, {}});
}

void LauncherApp::update_notice(const QString &text)
{
    notify(text);
}

void LauncherApp::change_progressbar_visibility(bool value)
{
    if (value) {
        if (progressBar->isHidden())
            progressBar->show();
    } else if (progressBar->isVisible()) {
        progressBar->hide();
    }
}

void LauncherApp::change_progressbar_state(int val, int tot)
{
    progressBar->setMaximum(tot);
    progressBar->setValue(val);
}

void LauncherApp::change_status_text(const QString &text)
{
    label_2->setText(text);
}

void LauncherApp::reload()
{
    // Resolved in the installation directory: a PATH search must never pick another program.
    const QString updater = QDir::current().absoluteFilePath(QStringLiteral("Updater.exe"));
    const QStringList args{QString::number(QCoreApplication::applicationPid())};
    // It gets the environment and limits the launcher was given, not those it keeps for itself.
    if (!QFile::exists(updater) || !process::startDetached(updater, args, QDir::currentPath())) {
        // Without the updater the new build cannot be put in place; carry on with this one.
        update_finished();
        notify(Error{ErrorCode::UpdaterStartFailed, updater, {}});
        return;
    }
    endProcess(0);
}

void LauncherApp::logout()
{
    authorized = false;
    access_token.reset();
    username.reset();
    showPanel(Panel::Login);
    const Status removed = tokenfile::remove(tokenfile::path());
    if (!removed)
        notify(removed.error());
}

QWidget *LauncherApp::panelWidget(Panel panel) const
{
    switch (panel) {
    case Panel::Update:
        return updatesWidget;
    case Panel::Welcome:
        return buttonsWidget;
    case Panel::Login:
        return loginWidget;
    case Panel::Loader:
        return loaderWidget;
    }
    return updatesWidget;
}

LauncherApp::Panel LauncherApp::currentPanel() const
{
    for (Panel panel : {Panel::Update, Panel::Welcome, Panel::Login, Panel::Loader})
        if (!panelWidget(panel)->isHidden())
            return panel;
    return Panel::Update;
}

void LauncherApp::showPanel(Panel panel)
{
    const QSize before = size();
    // The others go first: showing a panel lays the column out at once, and with two panels
    // in it the window would grow to hold both and keep that size.
    for (Panel other : {Panel::Update, Panel::Welcome, Panel::Login, Panel::Loader})
        if (other != panel)
            panelWidget(other)->hide();
    panelWidget(panel)->show();
    // Only the loader has a size of its own; the other panels take the window as it is (the
    // layout still grows it to what a panel needs at least).
    if (panel == Panel::Loader)
        resize(400, 400);
    if (layout())
        layout()->activate();
    if (size().width() > before.width() || size().height() > before.height())
        keepOnScreen();
}

void LauncherApp::resizeOnScreen(const QSize &newSize)
{
    const QSize before = size();
    resize(newSize);
    if (size().width() > before.width() || size().height() > before.height())
        keepOnScreen();
}

void LauncherApp::keepOnScreen()
{
    // A window grows to the right and downward from where it stands; near an edge of the
    // screen that takes its lower part (the buttons) out of reach. It moves up or left as far
    // as needed and no further; a window larger than the screen keeps its top-left corner (the
    // title bar) in view.
    if (!isVisible())
        return;
    const QScreen *where = screen();
    if (!where)
        return;
    const QRect area = where->availableGeometry();
    const QRect frame = frameGeometry();
    QPoint shift;
    if (frame.right() > area.right())
        shift.rx() = area.right() - frame.right();
    if (frame.left() + shift.x() < area.left())
        shift.rx() = area.left() - frame.left();
    if (frame.bottom() > area.bottom())
        shift.ry() = area.bottom() - frame.bottom();
    if (frame.top() + shift.y() < area.top())
        shift.ry() = area.top() - frame.top();
    if (!shift.isNull())
        move(pos() + shift);
}

void LauncherApp::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && currentPanel() == Panel::Loader) {
        cancelSignIn();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

std::optional<QString> LauncherApp::game_location()
{
    return GameLaunch::findGame();
}

void LauncherApp::launchFailed(const Error &reason)
{
    if (GameLaunch::signsOut(reason)) {
        authorized = false;
        access_token.reset();
        refresh_token.reset();
        username.reset();
        showPanel(Panel::Login);
    } else {
        showPanel(Panel::Welcome);
    }
    show();
    notify(reason);
}

void LauncherApp::launch_tavrolune()
{
    hide();
    const auto credentials = Settings::load().webCredentials();
    if (!credentials)
        return launchFailed(
            Error{ErrorCode::LaunchNotConfigured, {}, {}}.because(credentials.error()));
    const auto started = m_launch->run(*credentials, username.value_or(QString()));
    if (!started)
        return launchFailed(started.error());
    access_token = started->accessToken;
    refresh_token = started->refreshToken;
    report_analytics(QStringLiteral("launched_game"));
    endProcess(0);
}

void LauncherApp::report_analytics(const QString &event)
{
    if (!authorized)
        return;
    const Status sent = AnalyticsReport(Settings::load()).send(username.value_or(QString()), event);
    if (!sent)
        notify(sent.error());
}

void LauncherApp::notify(const Error &error, const std::function<void()> &then)
{
    notify(messages::text(error), then);
}

void LauncherApp::notify(const QString &text, const std::function<void()> &then)
{
    m_lastNotice = text;
    diagnostics::notice(text);
    if (m_noticeBox)
        m_noticeBox->close();
    auto *box = new QMessageBox(QMessageBox::NoIcon, windowTitle(), text, QMessageBox::Ok, this);
    // Messages quote outside values (settings, paths, answers): shown as written, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // In the window's look: white Montserrat on the dark grey, a purple button. The button gets
    // its sheet directly: the window's selector-less background would win over the box's.
    box->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; font: 11pt \"Montserrat\"; }"));
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->setStyleSheet(QStringLiteral(
            "QPushButton { color: #FFFFFF; font: 63 11pt \"Montserrat SemiBold\"; "
            "background: #8C44F2; border: none; border-radius: 6px; padding: 6px 20px; }"));
    if (then)
        connect(box, &QMessageBox::finished, this, [then](int) { then(); });
    m_noticeBox = box;
    // Not modal: a modal box would block the window's close button, and the player must be
    // able to close the launcher at any moment.
    box->setModal(false);
    // The box takes the keyboard: Return dismisses it and never reaches a button behind it.
    box->setDefaultButton(QMessageBox::Ok);
    box->show();
    box->raise();
    box->activateWindow();
}
