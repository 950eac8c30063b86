// The window controller: start-up with and without --noupdate and a token file, the panel
// transitions, the update worker's signals, Logout, the window size rules and the sixteen
// connections.

#include <QtTest>

#include <QMainWindow>

#include <memory>

#include "TavroluneLauncher/launcherapp.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/updater/checkupdatesthread.h"
#include "support/testenv.h"

namespace
{

void setArguments(const QStringList &args)
{
    qApp->setProperty("launcherArguments", QStringList{"TavroluneLauncher.exe"} + args);
}

QString visiblePanel(LauncherApp &app)
{
    QStringList shown;
    for (QWidget *panel : {app.updatesWidget, app.buttonsWidget, app.loginWidget, app.loaderWidget})
        if (!panel->isHidden())
            shown << panel->objectName();
    return shown.join(',');
}

// The size rule of the first window: the central widget's size hint with the update panel as
// its only visible panel, measured on a form of its own.
QSize sizeWithUpdatePanelOnly()
{
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    form.buttonsWidget->hide();
    form.loginWidget->hide();
    form.loaderWidget->hide();
    return form.centralwidget->sizeHint();
}

// Lets a started check end (the worker reports only through queued signals) and handles
// what it sent.
void settle(LauncherApp &app)
{
    QTRY_VERIFY_WITH_TIMEOUT(!app.updatebuild->isRunning(), 20000);
    QCoreApplication::processEvents();
}

void writeToken(const QString &user)
{
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("stored-token"), user).ok());
}

} // namespace

class TestController : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void start_data();
    void start();
    void checkForUpdatesReturnsToWelcome();
    void workerSignalsAreQueuedInOrder();
    void progressBarVisibility();
    void logout();
    void panelsKeepTheirSizes();
    void logoutWithoutTokenFile();
    void tokenFileWithoutName();
    void tokenFileLinkIsNoSignIn();
    void signedInStaysSignedInWithoutFile();
    void failedCheckLetsThePlayerGoOn();
    void connections_data();
    void connections();
    void closingTheWindowEndsTheLoop();

private:
    std::unique_ptr<TestInstallation> m_install;
};

void TestController::initTestCase()
{
    LauncherApp::setProcessExit([](int status) { QFAIL(qPrintable(QString::number(status))); });
}

void TestController::start_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("user"); // null: no token file
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("welcome");

    const QString checking = QStringLiteral("Checking for update");
    const QString done = QStringLiteral("Everything is up-to-date");
    QTest::newRow("no switch, no token file")
        << QStringList{} << QString() << "updatesWidget" << checking << "Welcome!";
    QTest::newRow("no switch, token file") << QStringList{} << "Alice"
                                           << "updatesWidget" << checking << "Welcome!";
    QTest::newRow("--noupdate, no token file")
        << QStringList{"--noupdate"} << QString() << "loginWidget" << done << "Welcome!";
    QTest::newRow("--noupdate, token file") << QStringList{"--noupdate"} << "Alice"
                                            << "buttonsWidget" << done << "Welcome, Alice";
    QTest::newRow("--noupdate among other arguments")
        << QStringList{"-x", "--noupdate", "--other"} << "  Bo b "
        << "buttonsWidget" << done << "Welcome,   Bo b ";
    QTest::newRow("--noupdate, a name that looks like markup")
        << QStringList{"--noupdate"} << "<b>Eve</b> &amp; <i>co</i>"
        << "buttonsWidget" << done << "Welcome, <b>Eve</b> &amp; <i>co</i>";
    QTest::newRow("--NOUPDATE differs in case")
        << QStringList{"--NOUPDATE"} << QString() << "updatesWidget" << checking << "Welcome!";
    QTest::newRow("--noupdate with a value")
        << QStringList{"--noupdate=1"} << QString() << "updatesWidget" << checking << "Welcome!";
    QTest::newRow("noupdate without dashes")
        << QStringList{"noupdate"} << QString() << "updatesWidget" << checking << "Welcome!";
}

void TestController::start()
{
    QFETCH(QStringList, args);
    QFETCH(QString, user);
    QFETCH(QString, panel);
    QFETCH(QString, status);
    QFETCH(QString, welcome);
    TestInstallation install;
    if (!user.isNull())
        writeToken(user);
    setArguments(args);

    LauncherApp app;
    // The state the window is first shown in: nothing has been handled yet.
    QCOMPARE(visiblePanel(app), panel);
    QVERIFY(!app.label->isHidden());
    QCOMPARE(app.label_2->text(), status);
    QCOMPARE(app.welcomelabel->text(), welcome);
    // Shown as written: a name is never taken for markup, which would drop or restyle parts.
    app.welcomelabel->ensurePolished();
    QVERIFY(app.welcomelabel->sizeHint().width() >=
            app.welcomelabel->fontMetrics().horizontalAdvance(welcome));
    QCOMPARE(app.windowTitle(), QStringLiteral("Tavrolune Launcher"));
    QCOMPARE(app.size(), sizeWithUpdatePanelOnly());
    QVERIFY(app.size() != QSize(460, 598));
    const bool checking = panel == QLatin1String("updatesWidget");
    QCOMPARE(app.updatebuild->isRunning() || app.updatebuild->isFinished(), checking);
    QCOMPARE(app.authorized, panel == QLatin1String("buttonsWidget"));
    if (app.authorized)
        QCOMPARE(*app.username, user);
    else
        QVERIFY(!app.username);
    QVERIFY(!app.access_token);
    QVERIFY(!app.refresh_token);
    QVERIFY(!app.spinner->isSpinning());
    if (checking)
        settle(app);
}

void TestController::checkForUpdatesReturnsToWelcome()
{
    TestInstallation install;
    writeToken("Alice");
    setArguments({"--noupdate"});
    LauncherApp app;
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    const QSize size = app.size();

    writeToken("Bob"); // line 2 is read again when the check has finished
    app.checkforUpdatesButton->click();
    QCOMPARE(visiblePanel(app), QStringLiteral("updatesWidget"));
    QCOMPARE(app.label_2->text(), QStringLiteral("Checking for update"));
    settle(app);
    emit app.updatebuild->signal(QStringLiteral("finished"));
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    QCOMPARE(app.welcomelabel->text(), QStringLiteral("Welcome, Bob"));
    QVERIFY(app.authorized);
    QCOMPARE(app.size(), size);
    QCOMPARE(app.label_2->text(), QStringLiteral("Everything is up-to-date"));
}

void TestController::workerSignalsAreQueuedInOrder()
{
    TestInstallation install;
    setArguments({"--noupdate"});
    LauncherApp app;
    app.updatesWidget->show();
    app.loginWidget->hide();

    // Sent from another thread, like the worker does: queued, handled in order.
    std::unique_ptr<QThread> sender(QThread::create([&app] {
        emit app.updatebuild->change_status_text(QStringLiteral("Updating client"));
        emit app.updatebuild->change_progress_bar(0, 200);
        emit app.updatebuild->change_progress_bar(150, 200); // above the old maximum of 100
        emit app.updatebuild->change_status_text(QStringLiteral("Downloading updates 1 / 2 MB"));
    }));
    const QString before = app.label_2->text();
    sender->start();
    QVERIFY(sender->wait(5000));
    QCOMPARE(app.label_2->text(), before); // queued: not handled yet
    QCoreApplication::processEvents();
    QCOMPARE(app.label_2->text(), QStringLiteral("Downloading updates 1 / 2 MB"));
    QCOMPARE(app.progressBar->maximum(), 200);
    QCOMPARE(app.progressBar->value(), 150);
    QCOMPARE(app.progressBar->minimum(), 0);
}

void TestController::progressBarVisibility()
{
    TestInstallation install;
    setArguments({"--noupdate"});
    LauncherApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));

    // A bar inside the hidden update panel is left alone by "false".
    QVERIFY(app.updatesWidget->isHidden());
    app.change_progressbar_visibility(false);
    QVERIFY(!app.progressBar->isHidden());

    app.updatesWidget->show();
    app.loginWidget->hide();
    app.change_progressbar_visibility(false);
    QVERIFY(app.progressBar->isHidden());
    app.change_progressbar_visibility(true);
    QVERIFY(!app.progressBar->isHidden());
    QVERIFY(app.progressBar->isVisible());
}

void TestController::logout()
{
    TestInstallation install;
    writeToken("Alice");
    setArguments({"--noupdate"});
    {
        LauncherApp app;
        app.access_token = QStringLiteral("access");
        const QSize size = app.size();
        app.logoutButton->click();
        QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
        QVERIFY(!app.authorized);
        QVERIFY(!app.username);
        QVERIFY(!app.access_token);
        QVERIFY(!install.exists("refresh.dat"));
        QCOMPARE(app.size(), size);
        QCOMPARE(app.welcomelabel->text(), QStringLiteral("Welcome, Alice"));
        QVERIFY(app.lastNotice().isEmpty());
    }
    // The next start opens on the login panel.
    LauncherApp next;
    QCOMPARE(visiblePanel(next), QStringLiteral("loginWidget"));
}

// The size a window shown on `panel` at start settles at.
static QSize settledSize(LauncherApp &app)
{
    app.show();
    if (!QTest::qWaitForWindowExposed(&app))
        return {};
    QTest::qWait(50); // the window lays itself out again from the event loop
    return app.size();
}

void TestController::panelsKeepTheirSizes()
{
    TestInstallation install;
    setArguments({"--noupdate"});
    QSize login;
    {
        LauncherApp first;
        login = settledSize(first);
    }
    writeToken("Alice");
    LauncherApp app;
    const QSize welcome = settledSize(app);
    QVERIFY(welcome.isValid());

    // Check For Updates on the compact welcome panel: the window does not grow, during the
    // check or after it.
    app.checkforUpdatesButton->click();
    QTest::qWait(50);
    QCOMPARE(app.size(), welcome);
    settle(app);
    emit app.updatebuild->signal(QStringLiteral("finished"));
    QTest::qWait(50);
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    QCOMPARE(app.size(), welcome);

    // After a sign-in the welcome window is tall; Logout brings the login panel back at the
    // size it has at start, not stretched, and the next welcome panel is tall again.
    app.on_login_finished();
    QTest::qWait(50);
    // 460 by 598, or as wide as the logo row needs where that is wider.
    const QSize tall = app.size();
    QCOMPARE(tall.height(), 598);
    QCOMPARE(tall.width(), qMax(460, app.minimumSizeHint().width()));
    app.logoutButton->click();
    QTest::qWait(50);
    QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
    QCOMPARE(app.size(), login);
    app.showPanel(LauncherApp::Panel::Welcome);
    QTest::qWait(50);
    QCOMPARE(app.size(), tall);
}

void TestController::logoutWithoutTokenFile()
{
    TestInstallation install;
    writeToken("Alice");
    setArguments({"--noupdate"});
    LauncherApp app;
    QVERIFY(tokenfile::remove(tokenfile::path()));
    app.logout();
    QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
    QVERIFY(app.lastNotice().isEmpty());
}

void TestController::tokenFileWithoutName()
{
    TestInstallation install;
    install.write("refresh.dat", "only-a-token\n");
    setArguments({"--noupdate"});
    LauncherApp app;
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    QVERIFY(app.authorized);
    QCOMPARE(app.welcomelabel->text(), QStringLiteral("Welcome!"));
}

void TestController::tokenFileLinkIsNoSignIn()
{
    TestInstallation install;
    QTemporaryDir outside;
    const QString target = outside.filePath("other.txt");
    QFile other(target);
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("someone-elses-line\nOutsider\n");
    other.close();
    QVERIFY(QFile::link(target, tokenfile::kFileName));
    setArguments({"--noupdate"});
    LauncherApp app;
    // Not greeted with the outside file's line 2: the player is told and asked to sign in.
    QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
    QVERIFY(!app.authorized);
    QVERIFY(!app.username);
    QVERIFY2(app.lastNotice().contains(tokenfile::path()), qPrintable(app.lastNotice()));
    QCOMPARE(QFileInfo(tokenfile::kFileName).symLinkTarget(), target);
    QCOMPARE(install.read("refresh.dat"), QByteArray("someone-elses-line\nOutsider\n"));
}

void TestController::signedInStaysSignedInWithoutFile()
{
    TestInstallation install;
    setArguments({"--noupdate"});
    LauncherApp app;
    QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
    app.authorized = true; // as after a sign-in in this run
    app.loginWidget->hide();
    app.updatesWidget->show();
    app.update_finished();
    QVERIFY(app.authorized);
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
}

void TestController::failedCheckLetsThePlayerGoOn()
{
    TestInstallation install;
    writeToken("Alice");
    setArguments({"--noupdate"});
    LauncherApp app;
    app.show();
    app.updatesWidget->show();
    app.buttonsWidget->hide();
    emit app.updatebuild->check_failed_signal(QStringLiteral("The update server did not answer."));
    QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    QVERIFY(app.lastNotice().contains(QStringLiteral("The update server did not answer.")));
    QVERIFY(app.noticeBox());
    QVERIFY(app.noticeBox()->isVisible());
    // Not modal: the player can still close the launcher or press its buttons.
    QVERIFY(!app.noticeBox()->isModal());
    QCOMPARE(app.noticeBox()->windowModality(), Qt::NonModal);
    QVERIFY(!QApplication::activeModalWidget());
    app.close();
    QVERIFY(!app.isVisible());
}

void TestController::connections_data()
{
    QTest::addColumn<int>("number");
    for (int i = 1; i <= 17; ++i)
        QTest::newRow(qPrintable(QString::number(i))) << i;
}

void TestController::connections()
{
    QFETCH(int, number);
    TestInstallation install;
    setArguments({"--noupdate"});
    LauncherApp app;
    using L = LauncherApp;
    using B = QPushButton;
    using U = CheckUpdatesThread;
    // Disconnecting succeeds only where the constructor made that very connection.
    bool made = false;
    switch (number) {
    case 1:
        made =
            QObject::disconnect(app.checkforUpdatesButton, &B::clicked, &app, &L::checkforupdates);
        break;
    case 2:
        made = QObject::disconnect(app.launchButton, &B::clicked, &app, &L::launch_tavrolune);
        break;
    case 3:
        made = QObject::disconnect(app.loginButton, &B::clicked, &app, &L::on_login);
        break;
    case 4:
        made = QObject::disconnect(app.facebookAuthButton, &B::clicked, &app, &L::facebookLogin);
        break;
    case 5:
        made = QObject::disconnect(app.googleAuthButton, &B::clicked, &app, &L::googleLogin);
        break;
    case 6:
        made = QObject::disconnect(app.logoutButton, &B::clicked, &app, &L::logout);
        break;
    case 7:
        made = QObject::disconnect(app.discordAuthButton, &B::clicked, &app, &L::discordLogin);
        break;
    case 8:
        made =
            QObject::disconnect(app.server, &ListeningThread::finished_signal, &app, &L::run_auth);
        break;
    case 9:
        made = QObject::disconnect(app.server, &ListeningThread::signup_request_signal, &app,
                                   &L::request_signup);
        break;
    case 10:
        made = QObject::disconnect(app.server, &ListeningThread::login_request_signal, &app,
                                   &L::request_login);
        break;
    case 11:
        made = QObject::disconnect(app.authorizeThread, &AuthenticationThread::finished_signal,
                                   &app, &L::authenticate);
        break;
    case 12:
        made = QObject::disconnect(app.updatebuild, &U::signal, &app, &L::update_finished);
        break;
    case 13:
        made = QObject::disconnect(app.updatebuild, &U::launcher_updated_signal, &app, &L::reload);
        break;
    case 14:
        made = QObject::disconnect(app.updatebuild, &U::change_progress_bar, &app,
                                   &L::change_progressbar_state);
        break;
    case 15:
        made = QObject::disconnect(app.updatebuild, &U::change_progress_bar_visibility, &app,
                                   &L::change_progressbar_visibility);
        break;
    case 16:
        made = QObject::disconnect(app.updatebuild, &U::change_status_text, &app,
                                   &L::change_status_text);
        break;
    case 17:
        made =
            QObject::disconnect(app.updatebuild, &U::check_failed_signal, &app, &L::update_failed);
        break;
    }
    QVERIFY(made);
}

void TestController::closingTheWindowEndsTheLoop()
{
    TestInstallation install;
    setArguments({"--noupdate"});
    LauncherApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    // Qt's default close handling ends the application's event loop, and exec returns.
    qApp->setQuitOnLastWindowClosed(true);
    QTimer::singleShot(0, &app, [&app] { app.close(); });
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [&timedOut] {
        timedOut = true;
        qApp->quit();
    });
    guard.start(10000);
    qApp->exec();
    qApp->setQuitOnLastWindowClosed(false);
    QVERIFY(!timedOut);
    QVERIFY(!app.isVisible());
    QVERIFY(app.shutdown(2000));
}

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false); // the test's own loop keeps running
    TestController test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_controller.moc"
