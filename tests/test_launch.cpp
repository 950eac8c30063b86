/*
 * Tests the launcher's Launch button and its search for the game, with the app built in-process
 * against a fake web service. A test first lays out its files by paths relative to the current
 * directory, which is the installation, then builds the app and calls it directly or clicks. The
 * token file has to be there before the app is built, since the app starts on its signed-in panel
 * because of it. A click is then judged by its traces: the recorded exit status, the requests the
 * service saw, the token file, and a record written by a stub game. The fixture and the exit
 * status are shared, so both are set up afresh before each test.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <atomic>
#include <dirent.h>
#include <unistd.h>

#include "core/tokenfile.h"
#include "support/launcherfixture.h"
#include "support/testenv.h"

// Launch: the refresh grant, the token file's rotation, finding the game and starting it.
class TestLaunch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void gameLocation_data();
    void gameLocation();
    void gameLocationTakesSubtreeListedFirst();
    void gameLocationSkipsUnreadableDirectory();
    void launch_data();
    void launch();
    void launchFailure_data();
    void launchFailure();
    void newTokenThatCouldNotBeStoredIsUsedNextTime();
    void sealedTokenWithUnreadableKeyIsNeverSent();

private:
    // Begun in init() and ended in cleanup(), so no test inherits another's installation, service
    // answers or app. Tests put the app they build into its app member and leave it there.
    LauncherFixture m_fx;
};

// The status the launcher asked to exit with; -1 means it has not asked. It has file scope so that
// the exit hook can set it without a capture.
static int g_exitStatus = -1;

// Records its command line and working directory beside itself, then ends.
static const QByteArray kStubGame = "#!/bin/sh\n"
                                    "{ printf '%s\\n' \"$0\" \"$@\"; pwd; } > game-record.tmp\n"
                                    "mv game-record.tmp game-record.txt\n";

// The directories are joined with the platform's separator, but the file name always follows a
// plain slash, as the expected search results have it. With '/' as separator, {".", "bin", "win"}
// and "Tavrolune.exe" give "./bin/win/Tavrolune.exe".
static QString joinDirs(const QStringList &dirs, const QString &file)
{
    return dirs.join(QDir::separator()) + QLatin1Char('/') + file;
}

void TestLaunch::initTestCase()
{
    // Replaces the real exit, so a successful launch leaves a status to check instead of ending
    // the test program.
    LauncherApp::setProcessExit([](int status) { g_exitStatus = status; });
}

void TestLaunch::init()
{
    // Without this reset, the 0 of an earlier successful launch would still stand here and the
    // failure tests, which expect -1, would break.
    g_exitStatus = -1;
    QVERIFY(m_fx.begin());
}

void TestLaunch::cleanup()
{
    m_fx.end();
}

// Entries: "f:path" a file, "d:path" a directory, "l:name>target" a symbolic link.
void TestLaunch::gameLocation_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("expected"); // null: no game

    // The deeper copy is created first, so creation order cannot be what makes the top one win.
    QTest::newRow("at the top, before a deeper copy")
        << QStringList{"f:sub/Tavrolune.exe", "f:Tavrolune.exe", "f:zz.txt"}
        << QStringLiteral("./Tavrolune.exe");
    QTest::newRow("in a subdirectory")
        << QStringList{"f:TavroluneLauncher.exe", "f:bin/win/Tavrolune.exe"}
        << joinDirs({".", "bin", "win"}, "Tavrolune.exe");
    QTest::newRow("a longer name containing it")
        << QStringList{"f:Tavrolune.exe.old"} << QStringLiteral("./Tavrolune.exe.old");
    // The file found is readme.txt, whose own name does not match: the search looks for the name
    // anywhere in the path, directories included.
    QTest::newRow("a directory whose name contains it")
        << QStringList{"f:Tavrolune.exe.d/readme.txt"}
        << joinDirs({".", "Tavrolune.exe.d"}, "readme.txt");
    QTest::newRow("case differs") << QStringList{"f:tavrolune.exe", "f:bin/TAVROLUNE.EXE"}
                                  << QString();
    // "TavroluneLauncher.exe" does not contain "Tavrolune.exe" as one unbroken piece, so the
    // launcher never takes itself for the game.
    QTest::newRow("the launcher alone")
        << QStringList{"f:TavroluneLauncher.exe", "f:Updater.exe"} << QString();
    // The outside directory lies beside the installation, so the game in it can be reached only
    // through the link.
    QTest::newRow("a link to a directory is not followed")
        << QStringList{"f:../outside/Tavrolune.exe", "l:linked>../outside"} << QString();
    QTest::newRow("a link to the game file is taken")
        << QStringList{"f:../outside/Tavrolune.exe", "l:Tavrolune.exe>../outside/Tavrolune.exe"}
        << QStringLiteral("./Tavrolune.exe");
    QTest::newRow("empty installation") << QStringList{} << QString();
}

// Creates the entries in order, relative to the current directory. Parent directories are made for
// files but not for links. A failed QVERIFY in here returns from this helper only: the test is
// marked as failed, yet the caller runs on.
static void makeTree(const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString entrySpec = entry.mid(2);
        if (entry.startsWith("f:")) {
            QDir().mkpath(QFileInfo(entrySpec).path());
            QFile f(entrySpec);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (entry.startsWith("d:")) {
            QVERIFY(QDir().mkpath(entrySpec));
        } else {
            // The spec reads name>target, while QFile::link takes the target first, hence the
            // swapped indexes.
            const QStringList parts = entrySpec.split('>');
            QVERIFY(QFile::link(parts[1], parts[0]));
        }
    }
}

void TestLaunch::gameLocation()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, expected);
    makeTree(entries);
    m_fx.app = LauncherFixture::makeApp();
    const auto found = m_fx.app->game_location();
    // A null expectation means that nothing may be found, and the path found by mistake is
    // printed. Otherwise value_or turns "nothing found" into an empty string, which fails the
    // comparison without reading an empty optional.
    if (expected.isNull())
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
    else
        QCOMPARE(found.value_or(QString()), expected);
}

// The directory the file system lists first of the two, read with the system's own call.
static QString listedFirst(const QString &a, const QString &b)
{
    // readdir gives entries in the file system's own order, whereas QDir::entryList sorts by name
    // by default and would hide the order wanted here. The result is null if neither name is
    // present.
    DIR *dir = ::opendir(".");
    QString first;
    while (dirent *e = ::readdir(dir)) {
        const QString name = QString::fromLocal8Bit(e->d_name);
        if (name == a || name == b) {
            first = name;
            break;
        }
    }
    ::closedir(dir);
    return first;
}

// The search finishes one subtree before it enters the next. When "deep" is listed first, the game
// three levels down in it must win over the one directly in "shallow".
void TestLaunch::gameLocationTakesSubtreeListedFirst()
{
    // Several pairs, so that both listing orders occur whatever the file system does.
    QStringList entries;
    for (int i = 0; i < 8; ++i)
        entries << QStringLiteral("d:pair%1").arg(i);
    makeTree(entries);
    m_fx.app = LauncherFixture::makeApp();
    for (int i = 0; i < 8; ++i) {
        // The search starts from the current directory, so each pair becomes a root of its own and
        // the results begin with "./deep" or "./shallow", without the pair's name.
        QDir::setCurrent(m_fx.install->path() + QStringLiteral("/pair%1").arg(i));
        makeTree({"f:deep/er/still/Tavrolune.exe", "f:shallow/Tavrolune.exe"});
        const QString first = listedFirst("deep", "shallow");
        const QString expected = first == QLatin1String("deep")
                                     ? joinDirs({".", "deep", "er", "still"}, "Tavrolune.exe")
                                     : joinDirs({".", "shallow"}, "Tavrolune.exe");
        QCOMPARE(m_fx.app->game_location().value_or(QString()), expected);
    }
    // Back to the installation, which the other relative paths are meant for.
    QDir::setCurrent(m_fx.install->path());
}

void TestLaunch::gameLocationSkipsUnreadableDirectory()
{
    // Permission bits do not stop root, so the game in a-locked would be a legitimate find.
    if (::geteuid() == 0)
        QSKIP("root can list every directory");
    // Both directories hold a game, so finding the one in b-open shows that the locked directory
    // was passed over without ending the search.
    makeTree({"f:a-locked/Tavrolune.exe", "f:b-open/Tavrolune.exe"});
    QFile::setPermissions("a-locked", QFileDevice::Permissions());
    m_fx.app = LauncherFixture::makeApp();
    const auto found = m_fx.app->game_location();
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave a
    // directory whose contents cannot be listed or removed.
    QFile::setPermissions("a-locked",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(found.value_or(QString()), joinDirs({".", "b-open"}, "Tavrolune.exe"));
}

// Writes the stub into the current directory. It is closed before anything starts it, as Linux
// refuses to execute a file that is still open for writing. The mode is replaced as a whole: owner
// read and write, plus execute only if asked for.
static void writeStubGame(bool executable)
{
    QFile game("Tavrolune.exe");
    QVERIFY(game.open(QIODevice::WriteOnly));
    game.write(kStubGame);
    game.close();
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        mode |= QFileDevice::ExeOwner;
    QVERIFY(game.setPermissions(mode));
}

void TestLaunch::launch_data()
{
    QTest::addColumn<bool>("sealed");
    QTest::newRow("sealed token") << true;
    QTest::newRow("plain token of an earlier version") << false;
}

void TestLaunch::launch()
{
    QFETCH(bool, sealed);
    const QString name = QStringLiteral(" Player One ");
    if (sealed) {
        QVERIFY(tokenfile::write(tokenfile::path(), "old-refresh", name).ok());
    } else {
        // Written by hand to get an unsealed token and CRLF line ends. The request must carry the
        // token without the carriage return, and the rewritten file must hold the new token
        // sealed.
        m_fx.install->write(tokenfile::kFileName, "old-refresh\r\n" + name.toUtf8() + "\r\n");
    }
    writeStubGame(true);
    m_fx.service->setTokenAnswer(
        200, R"({"access_token":"fresh-access","refresh_token":"new-refresh","expires_in":3600})");
    m_fx.app = LauncherFixture::makeApp();
    QVERIFY(!m_fx.app->buttonsWidget->isHidden());
    // Atomic because the service sets it from a thread other than the GUI thread.
    std::atomic<bool> hiddenAtGrant{false};
    LauncherApp *app = m_fx.app;
    // The GUI thread is blocked in the request meanwhile, so reading the flag is safe.
    m_fx.service->onTokenRequest([&hiddenAtGrant, app] { hiddenAtGrant = app->isHidden(); });

    // click() returns only when the launch has run its course, so the exit status can be compared
    // straight away, without waiting.
    m_fx.app->launchButton->click();
    // The callback refers to a local variable of this test, so it is removed before that goes out
    // of scope.
    m_fx.service->onTokenRequest({});

    QCOMPARE(g_exitStatus, 0);
    QVERIFY(hiddenAtGrant);
    QVERIFY(m_fx.app->isHidden());
    QCOMPARE(m_fx.service->tokenRequests(),
             QList<QByteArray>{"client_id=" + FakeWebService::kClientId.toUtf8() +
                               "&client_secret=" + FakeWebService::kClientSecret.toUtf8() +
                               "&grant_type=refresh_token&refresh_token=old-refresh"});

    // The new token sealed on line 1, the name unchanged on line 2.
    const auto lines = tokenfile::readLines(tokenfile::path());
    QVERIFY(lines);
    QCOMPARE(lines->size(), 2);
    QVERIFY(lines->at(0) != QLatin1String("new-refresh"));
    QCOMPARE(tokenfile::tokenFromLine(lines->at(0)), QStringLiteral("new-refresh"));
    QCOMPARE(lines->at(1), name);

    // The game got its arguments and runs in the installation directory.
    QTRY_VERIFY(QFile::exists("game-record.txt"));
    // The stub writes under a temporary name and then renames, so once this name exists the record
    // is complete. It holds the program path, the arguments one per line, and last the working
    // directory.
    QFile record("game-record.txt");
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QStringList got = QString::fromUtf8(record.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(got, (QStringList{"./Tavrolune.exe", "-game", "-vr", "-access_token=fresh-access",
                               QDir(m_fx.install->path()).canonicalPath()}));

    const auto hits = m_fx.service->hits();
    QCOMPARE(hits.size(), 1);
    QCOMPARE(
        hits[0].target,
        "/collect?v=1&t=event&tid=" + FakeWebService::kTrackingId.toUtf8() +
            "&cid=%20Player%20One%20&ec=launcher&ea=launched_game&aip=1&ua=Tavrolune%20Launcher");
}

// What goes wrong in a row of the failure table. The values travel as int, so the enum needs no
// metatype declaration for addColumn and QFETCH.
enum Fault { NetworkDown, TokenAnswer, NoGame, GameNotExecutable };

void TestLaunch::launchFailure_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("signedOut"); // login panel, token file gone
    QTest::addColumn<bool>("rotated");   // token file holds the new token (else the old one)
    QTest::addColumn<QString>("notice");

    // Has no expires_in, so the rows using it also show that a launch gets past the grant without
    // that field.
    const QByteArray good = R"({"access_token":"fresh-access","refresh_token":"new-refresh"})";
    QTest::newRow("network down") << int(NetworkDown) << 0 << QByteArray() << false << false
                                  << "could not be reached";
    // The only row that signs the player out. The other refusals and broken answers say nothing
    // against the refresh token, so the token file must stay byte for byte as it was.
    QTest::newRow("refresh token rejected (invalid_grant)")
        << int(TokenAnswer) << 400
        << QByteArray(R"({"error":"invalid_grant","error_description":"expired"})") << true << false
        << "sign in again";
    QTest::newRow("client rejected (invalid_client)")
        << int(TokenAnswer) << 401 << QByteArray(R"({"error":"invalid_client"})") << false << false
        << "HTTP status 401";
    // The new refresh token in this answer must not be stored, since the answer as a whole is
    // rejected.
    QTest::newRow("answer without access_token")
        << int(TokenAnswer) << 200 << QByteArray(R"({"refresh_token":"new-refresh"})") << false
        << false << "unexpected answer";
    QTest::newRow("answer not JSON") << int(TokenAnswer) << 503 << QByteArray("<html>busy</html>")
                                     << false << false << "HTTP status 503";
    // The grant succeeded and the old token has been replaced, so the new one must already be on
    // disk when the search or the start of the game fails.
    QTest::newRow("no game") << int(NoGame) << 200 << good << false << true
                             << "Tavrolune.exe was not found";
    QTest::newRow("game not executable")
        << int(GameNotExecutable) << 200 << good << false << true << "could not be started";
}

void TestLaunch::launchFailure()
{
    QFETCH(int, fault);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, signedOut);
    QFETCH(bool, rotated);
    QFETCH(QString, notice);

    QVERIFY(tokenfile::write(tokenfile::path(), "old-refresh", "Player One"));
    const QByteArray before = m_fx.install->read(tokenfile::kFileName);
    if (fault == NetworkDown) {
        // Listening on a port picked by the system and closing it again yields an address where
        // connections are refused. Only the first address in the settings is replaced by it; the
        // second still leads to the fake service.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        m_fx.service->writeSettings(*m_fx.install, dead, m_fx.service->baseUrl());
    } else {
        m_fx.service->setTokenAnswer(status, body);
    }
    // Without the file the search fails; with a file lacking the execute bit the search succeeds
    // and the start fails.
    if (fault != NoGame)
        writeStubGame(fault != GameNotExecutable);

    m_fx.app = LauncherFixture::makeApp();
    m_fx.app->launchButton->click();

    QCOMPARE(g_exitStatus, -1);
    QVERIFY(!m_fx.app->isHidden());
    QVERIFY2(m_fx.app->lastNotice().contains(notice, Qt::CaseInsensitive),
             qPrintable(m_fx.app->lastNotice()));
    QCOMPARE(m_fx.app->loginWidget->isHidden(), !signedOut);
    QCOMPARE(m_fx.app->buttonsWidget->isHidden(), signedOut);
    QCOMPARE(m_fx.app->authorized, !signedOut);
    QVERIFY(!QFile::exists("game-record.txt"));
    QVERIFY(m_fx.service->hits().isEmpty());

    if (signedOut) {
        QVERIFY(!tokenfile::exists());
        QVERIFY(!m_fx.app->username);
    } else if (rotated) {
        const auto token = tokenfile::readToken(tokenfile::path());
        QCOMPARE(token.value_or(QString()), QStringLiteral("new-refresh"));
        QCOMPARE(tokenfile::readLines(tokenfile::path())->value(1), QStringLiteral("Player One"));
    } else {
        QCOMPARE(m_fx.install->read(tokenfile::kFileName), before);
    }
}

// The sealed token is not sent as a plain one when its key cannot be read (the service
// would refuse it and the sign-in would be thrown away): the player is told, and the token
// file and the key stay as they are.
void TestLaunch::sealedTokenWithUnreadableKeyIsNeverSent()
{
    QVERIFY(tokenfile::write(tokenfile::path(), "old-refresh", "Player One"));
    const QByteArray before = m_fx.install->read(tokenfile::kFileName);
    const QString key = m_fx.install->dataDir() + "/Tavrolune/token.key";
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    // Kept so that the key can be put back at the end, to prove that the stored token still opens.
    const QByteArray keyBytes = keyFile.readAll();
    keyFile.close();
    QVERIFY(QFile::remove(key));
    QVERIFY(QDir().mkdir(key)); // unreadable as a file, even for root
    writeStubGame(true);

    m_fx.app = LauncherFixture::makeApp();
    m_fx.app->launchButton->click();

    QCOMPARE(g_exitStatus, -1);
    QVERIFY(m_fx.service->tokenRequests().isEmpty());
    QVERIFY(!QFile::exists("game-record.txt"));
    QVERIFY2(m_fx.app->lastNotice().contains("cannot be read"), qPrintable(m_fx.app->lastNotice()));
    QCOMPARE(m_fx.install->read(tokenfile::kFileName), before);
    QVERIFY(QFileInfo(key).isDir());
    QVERIFY(m_fx.app->authorized); // still signed in: nothing was lost

    // rmdir removes only an empty directory, so this also shows that nothing was written into the
    // key's place.
    QVERIFY(QDir().rmdir(key));
    QVERIFY(keyFile.open(QIODevice::WriteOnly));
    keyFile.write(keyBytes);
    keyFile.close();
    const auto token = tokenfile::readToken(tokenfile::path());
    QVERIFY(token);
    QCOMPARE(*token, QStringLiteral("old-refresh"));
}

// A launch whose rotated token cannot be saved must stop before the game starts, and the app must
// keep that token in memory for the next click.
void TestLaunch::newTokenThatCouldNotBeStoredIsUsedNextTime()
{
    QVERIFY(tokenfile::write(tokenfile::path(), "old-refresh", "Player One"));
    writeStubGame(true);
    m_fx.service->setTokenAnswer(200, R"({"access_token":"access-2","refresh_token":"rotated-2"})");
    // While the grant is on its way, a directory takes the token file's place, so the rotated
    // token cannot be written.
    const QString file = m_fx.install->path() + "/" + tokenfile::kFileName;
    // Runs after the old token has been sent. The file is renamed first because mkdir needs the
    // name to be free.
    m_fx.service->onTokenRequest([file] {
        QFile::rename(file, file + ".away");
        QDir().mkdir(file);
    });
    m_fx.app = LauncherFixture::makeApp();
    m_fx.app->launchButton->click();
    m_fx.service->onTokenRequest({});

    QCOMPARE(g_exitStatus, -1);
    QVERIFY(!m_fx.app->isHidden());
    QVERIFY(!m_fx.app->buttonsWidget->isHidden());
    QVERIFY2(m_fx.app->lastNotice().contains("could not be saved"),
             qPrintable(m_fx.app->lastNotice()));
    QVERIFY(!QFile::exists("game-record.txt"));

    // The next Launch sends the rotated token, which the service now expects, and stores the
    // one it gets back.
    QVERIFY(QDir().rmdir(file));
    // The old token file still lies under its .away name, so the second click finds no token file
    // at all: both rotated-2 and the player's name can come only from the running app.
    m_fx.service->setTokenAnswer(200, R"({"access_token":"access-3","refresh_token":"rotated-3"})");
    m_fx.app->launchButton->click();
    QCOMPARE(g_exitStatus, 0);
    QCOMPARE(m_fx.service->tokenRequests().size(), 2);
    QVERIFY(m_fx.service->tokenRequests()[1].endsWith("&refresh_token=rotated-2"));
    QCOMPARE(tokenfile::readToken(tokenfile::path()).value_or(QString()),
             QStringLiteral("rotated-3"));
    QCOMPARE(tokenfile::readLines(tokenfile::path())->value(1), QStringLiteral("Player One"));
    QTRY_VERIFY(QFile::exists("game-record.txt"));
}

QTEST_MAIN(TestLaunch)
#include "test_launch.moc"
