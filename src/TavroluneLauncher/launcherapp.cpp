#include "TavroluneLauncher/launcherapp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QVariant>

#include <cstdio>
#include <cstdlib>

#include "core/diagnostics.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/updater/checkupdatesthread.h"
#include "net/httpclient.h"

namespace {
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
    const QStringList args = qApp->property("launcherArguments").toStringList();
    for (int i = 1; i < args.size(); ++i)
        if (args.at(i) == QLatin1String("--noupdate"))
            return true;
    return false;
}
} // namespace

LauncherApp::LauncherApp() : QMainWindow()
{
    setWindowTitle(QStringLiteral("Tavrolune Launcher"));
    setupUi(this);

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
    diagnostics::line("I AM THERE");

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
}

LauncherApp::~LauncherApp()
{
    shutdown(0);
    delete updatebuild;
    delete server;
    delete authorizeThread;
}

bool LauncherApp::shutdown(int waitMs)
{
    HttpClient::cancelAll();
    if (updatebuild)
        updatebuild->requestInterruption();
    if (server)
        server->abort();
    bool ended = true;
    for (QThread *thread : {static_cast<QThread *>(updatebuild), static_cast<QThread *>(server)})
        if (thread && thread->isRunning())
            ended = thread->wait(waitMs) && ended;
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
    updatesWidget->show();
    buttonsWidget->hide();
    loginWidget->hide();
    label_2->setText(QStringLiteral("Checking for update"));
    updatebuild->start();
}

void LauncherApp::update_finished()
{
    label_2->setText(QStringLiteral("Everything is up-to-date"));
    const QString file = tokenfile::path();
    if (tokenfile::exists(file)) {
        authorized = true;
        QString error;
        const auto lines = tokenfile::readLines(file, &error);
        // A file without a second line greets nobody by name rather than failing.
        username = (lines && lines->size() >= 2) ? lines->at(1) : QString();
        welcomelabel->setText(QStringLiteral("Welcome, ") + *username);
    }
    updatesWidget->hide();
    if (authorized)
        buttonsWidget->show();
    else
        loginWidget->show();
}

void LauncherApp::update_failed(const QString &reason)
{
    // Let the player go on to the panel a finished check leads to; Check For Updates retries.
    update_finished();
    notify(QStringLiteral("The launcher could not check for updates.\n\n%1\n\nYou can go on "
                          "with the installed version and try again later.")
               .arg(reason));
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
    if (!QFile::exists(updater) ||
        !QProcess::startDetached(updater, args, QDir::currentPath())) {
        // Without the updater the new build cannot be put in place; carry on with this one.
        update_finished();
        notify(QStringLiteral("A new launcher was downloaded, but Updater.exe could not be "
                              "started to install it. Please reinstall the launcher if this "
                              "keeps happening."));
        return;
    }
    endProcess(0);
}

void LauncherApp::logout()
{
    authorized = false;
    access_token.reset();
    username.reset();
    buttonsWidget->hide();
    loginWidget->show();
    QString error;
    if (!tokenfile::remove(tokenfile::path(), &error))
        notify(error);
}

void LauncherApp::showLoginPanel()
{
    updatesWidget->hide();
    loaderWidget->hide();
    buttonsWidget->hide();
    loginWidget->show();
}

void LauncherApp::showWelcomePanel()
{
    updatesWidget->hide();
    loaderWidget->hide();
    loginWidget->hide();
    buttonsWidget->show();
}

void LauncherApp::notify(const QString &text, std::function<void()> then)
{
    m_lastNotice = text;
    diagnostics::notice(text);
    if (m_noticeBox)
        m_noticeBox->close();
    auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStyleSheet(QStringLiteral("QLabel{color: #FFFFFF;} QPushButton{color: #FFFFFF; "
                                      "background: #8C44F2; padding: 6px 16px; border-radius: "
                                      "6px;}"));
    if (then)
        connect(box, &QMessageBox::finished, this, [then](int) { then(); });
    m_noticeBox = box;
    box->open(); // window-modal, never blocks the event loop
}
