// The window controller: start-up with and without --noupdate and a token file, the panel
// transitions, the update worker's signals, Logout, the window size rules and the sixteen
// connections.

#include <QtTest>

#include <QCryptographicHash>
#include <QMainWindow>

#include <chrono>
#include <memory>

#include "TavroluneLauncher/launcherapp.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/handoverrecord.h"
#include "support/gate.h"
#include "support/postedevents.h"
#include "support/testenv.h"
#include "support/testserver.h"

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

// What this process has read from files and sockets so far, or -1 where the system does not
// say.
qint64 bytesReadByThisProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

const QString kL1 = QStringLiteral("11111111111111111111111111111111");
const QByteArray kNewBuild = "new launcher build";

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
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
    void cleanupTestCase();
    void start_data();
    void start();
    void checkForUpdatesReturnsToWelcome();
    void workerSignalsAreQueuedInOrder();
    void progressBarVisibility();
    void logout();
    void panelsKeepTheirSizes_data();
    void panelsKeepTheirSizes();
    void logoutWithoutTokenFile();
    void tokenFileWithoutName();
    void tokenFileLinkIsNoSignIn();
    void signedInStaysSignedInWithoutFile();
    void failedCheckLetsThePlayerGoOn();
    // Against a local update server: a failed check, a retry, and closing the window (which
    // stops that window's worker and nothing else).
    void controllerLetsThePlayerGoOn();
    void closingMidHashEndsPromptly();
    void failedHandOverWaitsForThePlayer();
    void connections_data();
    void connections();
    void closingTheWindowEndsTheLoop();

private:
    std::unique_ptr<TestInstallation> m_install;
    TestServer m_server{TestServer::Scheme::Http};
    // The stalled server holds its answer until released (or for 5 s at the most) and says
    // when a request has reached it.
    Gate m_release;
    Gate m_stalled;
};

void TestController::initTestCase()
{
    LauncherApp::setProcessExit([](int status) { QFAIL(qPrintable(QString::number(status))); });

    m_server.server().Get(
        "/status500/updates", [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content("{\"./TavroluneLauncher.exe\":\"x\"}", "application/json");
        });
    m_server.server().Get("/good/updates", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(("{\"./TavroluneLauncher.exe\":\"" + kL1 + "\"}").toStdString(),
                        "application/json");
    });
    m_server.server().Get(
        "/newlauncher/updates", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(
                ("{\"./TavroluneLauncher.exe\":\"" + md5Hex(kNewBuild) + "\"}").toStdString(),
                "application/json");
        });
    m_server.server().Get("/stall/updates",
                          [this](const httplib::Request &, httplib::Response &res) {
                              m_stalled.open();
                              m_release.wait(std::chrono::seconds(5));
                              res.set_content("{}", "application/json");
                          });
    QVERIFY(m_server.start());
}

void TestController::cleanupTestCase()
{
    m_release.open();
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
    handPostedEvents(); // the window lays itself out again from the event loop
    return app.size();
}

void TestController::panelsKeepTheirSizes_data()
{
    QTest::addColumn<QString>("before"); // how the window came to its size
    QTest::addColumn<QString>("change"); // the panel change that must leave it

    QTest::newRow("logout after a sign-in") << "sign-in"
                                            << "logout";
    QTest::newRow("logout after the player resized") << "player"
                                                     << "logout";
    QTest::newRow("check after a sign-in") << "sign-in"
                                           << "check";
    QTest::newRow("check after the player resized") << "player"
                                                    << "check";
    QTest::newRow("check on the first window") << "start"
                                               << "check";
}

// Only the loader panel (400 by 400) and a completed sign-in (460 by 598) size the window;
// the end of a check and Logout leave it as it is.
void TestController::panelsKeepTheirSizes()
{
    QFETCH(QString, before);
    QFETCH(QString, change);
    TestInstallation install;
    writeToken("Alice");
    setArguments({"--noupdate"});
    LauncherApp app;
    const QSize first = settledSize(app);
    QVERIFY(first.isValid());
    if (before == "sign-in") {
        app.open_browser_and_start_waiting();
        handPostedEvents();
        QCOMPARE(app.size(), QSize(qMax(400, app.minimumSizeHint().width()), 400));
        app.on_login_finished();
        handPostedEvents();
        // 460 by 598, or as wide as the logo row needs where that is wider.
        QCOMPARE(app.size().height(), 598);
        QCOMPARE(app.size().width(), qMax(460, app.minimumSizeHint().width()));
    } else if (before == "player") {
        app.resize(first.width() + 37, first.height() + 53);
        handPostedEvents();
    }
    const QSize size = app.size();

    if (change == "logout") {
        app.logoutButton->click();
        handPostedEvents();
        QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
    } else {
        app.checkforUpdatesButton->click();
        handPostedEvents();
        QCOMPARE(app.size(), size); // during the check
        settle(app);
        emit app.updatebuild->signal(QStringLiteral("finished"));
        handPostedEvents();
        QCOMPARE(visiblePanel(app), QStringLiteral("buttonsWidget"));
    }
    QCOMPARE(app.size(), size);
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

void TestController::controllerLetsThePlayerGoOn()
{
    TestInstallation inst;
    setArguments({});
    inst.write("checksums.dat", ".\\TavroluneLauncher.exe: " + kL1.toLatin1() + "\n");
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/status500"}});
    LauncherApp app; // starts a check at once
    QTRY_VERIFY_WITH_TIMEOUT(!app.lastNotice().isEmpty(), 20000);
    QVERIFY(app.updatebuild->wait(5000));
    QVERIFY2(app.lastNotice().contains("status 500"), qPrintable(app.lastNotice()));
    // On to the panel a finished check leads to (no token file: the login panel).
    QVERIFY(app.updatesWidget->isHidden());
    QVERIFY(!app.loginWidget->isHidden());
    QVERIFY(app.noticeBox());

    // Check For Updates retries, and a good answer ends on the same panel without a notice.
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/good"}});
    app.noticeBox()->close();
    QSignalSpy finished(app.updatebuild, &CheckUpdatesThread::signal);
    app.checkforupdates();
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(app.updatesWidget->isHidden());
    QVERIFY(!app.loginWidget->isHidden());
    QCOMPARE(app.label_2->text(), QString("Everything is up-to-date"));

    // Closing the window while the request waits on a stalled server ends the check at once,
    // well before any time limit, and sends nothing more.
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/stall"}});
    QSignalSpy failed(app.updatebuild, &CheckUpdatesThread::check_failed_signal);
    finished.clear();
    m_stalled.close();
    app.checkforupdates();
    QTRY_VERIFY_WITH_TIMEOUT(m_stalled.isOpen(), 10000);
    QVERIFY(app.updatebuild->isRunning());
    QVERIFY(app.shutdown(1500));
    QVERIFY(!app.updatebuild->isRunning());
    QCoreApplication::processEvents();
    QCOMPARE(failed.size(), 0);
    QCOMPARE(finished.size(), 0);
    m_release.open();

    // That stop was the closed window's own: the next window checks as usual.
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/good"}});
    LauncherApp next; // starts a check at once
    QTRY_COMPARE_WITH_TIMEOUT(next.label_2->text(), QString("Everything is up-to-date"), 20000);
}

void TestController::closingMidHashEndsPromptly()
{
    // A first start over a big installation: closing the window while it is being hashed ends
    // the worker long before the hashing could have ended, and leaves no checksums.dat.
    TestInstallation inst;
    setArguments({});
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/good"}});
    inst.write("TavroluneLauncher.exe", "launcher");
    {
        QFile big(inst.path() + "/game.pak");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(8) << 30)); // sparse: costs no disk, seconds to hash
    }
    LauncherApp app;
    QTRY_COMPARE_WITH_TIMEOUT(app.label_2->text(), QString("Updating client"), 20000);
    // Well into the file: the hashing has read 64 MiB of it.
    const qint64 readBefore = bytesReadByThisProcess();
    QVERIFY(readBefore >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(bytesReadByThisProcess() - readBefore > (qint64(64) << 20), 20000);
    QVERIFY(app.updatebuild->isRunning());
    QVERIFY(app.shutdown(1500));
    QVERIFY(!inst.exists("checksums.dat"));
}

// Started again by Updater.exe without the new build, the launcher does not hand it over at
// once: it goes to its panel and says why, also at the next start. Check For Updates is the
// player asking, and hands it over again (here there is no Updater.exe to take it).
void TestController::failedHandOverWaitsForThePlayer()
{
    TestInstallation inst;
    setArguments({});
    inst.write("TavroluneLauncher.exe", "old launcher build");
    inst.write("TavroluneLauncher.bak", kNewBuild);
    inst.write("checksums.dat", ".\\TavroluneLauncher.exe: " + md5Hex(kNewBuild).toLatin1() + "\n");
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl() + "/newlauncher"}});
    const QString reason = QStringLiteral("TavroluneLauncher.exe could not be replaced: held");
    qputenv(HandOverRecord::kVariable, reason.toUtf8());
    {
        LauncherApp app;
        QVERIFY(!qEnvironmentVariableIsSet(HandOverRecord::kVariable)); // no child sees it
        settle(app);
        QCOMPARE(visiblePanel(app), QStringLiteral("loginWidget"));
        QVERIFY2(app.lastNotice().contains("could not be put in place") &&
                     app.lastNotice().contains(reason),
                 qPrintable(app.lastNotice()));
    }
    LauncherApp next;
    settle(next);
    QCOMPARE(visiblePanel(next), QStringLiteral("loginWidget"));
    QVERIFY2(next.lastNotice().contains(reason), qPrintable(next.lastNotice()));

    next.checkforUpdatesButton->click();
    settle(next);
    QVERIFY2(next.lastNotice().contains("Updater.exe could not be started"),
             qPrintable(next.lastNotice()));
    QCOMPARE(visiblePanel(next), QStringLiteral("loginWidget"));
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
