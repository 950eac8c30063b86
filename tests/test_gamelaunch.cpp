#include <QtTest>

#include <QDir>
#include <QFile>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

#include "core/settings.h"
#include "core/tokenfile.h"
#include "launch/gamelaunch.h"
#include "platform/hardening.h"
#include "platform/process.h"
#include "support/fakewebservice.h"
#include "support/testenv.h"

// The launch without a window: each way it can end, as a code, and what it leaves in the
// token file.
class TestGameLaunch : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startsTheGame();
    void failure_data();
    void failure();
    void unsavedTokenIsSentNextTime();
    // Last: it hardens this process as the launcher's main does.
    void gameGetsWhatTheLauncherWasGiven();

private:
    Result<GameLaunch::Started> launch(GameLaunch &launch) const;

    TestInstallation *m_install = nullptr;
    FakeWebService *m_service = nullptr;
};

static const QByteArray kGood = R"({"access_token":"fresh-access","refresh_token":"new-refresh"})";

// The game: a script that leaves "game-ran" behind, or on Windows the tests' stand-in program,
// which records its arguments there (TAVROLUNE_STANDIN_LOG, set by init). Not executable: a
// script without its mode, or on Windows a file that is no program.
static void writeGame(bool executable)
{
#ifdef Q_OS_WIN
    if (executable) {
        QVERIFY(QFile::copy(QStringLiteral(TAVROLUNE_BIN_DIR "/tavrolune_standin.exe"),
                            GameLaunch::kGameName));
    } else {
        QFile text(GameLaunch::kGameName);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("This is not a program.\r\n");
    }
    return;
#endif
    QFile game(GameLaunch::kGameName);
    QVERIFY(game.open(QIODevice::WriteOnly));
    game.write("#!/bin/sh\ntouch game-ran\n");
    game.close();
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        mode |= QFileDevice::ExeOwner;
    QVERIFY(game.setPermissions(mode));
}

void TestGameLaunch::init()
{
    m_install = new TestInstallation();
#ifdef Q_OS_WIN
    qputenv("TAVROLUNE_STANDIN_LOG", QFile::encodeName(m_install->path() + "/game-ran"));
#endif
    m_service = new FakeWebService();
    QVERIFY(m_service->start());
    m_service->writeSettings(*m_install);
    QVERIFY(tokenfile::write(tokenfile::path(), "old-refresh", "Ann").ok());
}

void TestGameLaunch::cleanup()
{
    delete m_service;
    delete m_install;
}

Result<GameLaunch::Started> TestGameLaunch::launch(GameLaunch &launch) const
{
    return launch.run(Settings::load().webCredentials().value_or({}), QStringLiteral("Ann"));
}

void TestGameLaunch::startsTheGame()
{
    writeGame(true);
    m_service->setTokenAnswer(200, kGood);
    GameLaunch game(tokenfile::path());
    const auto started = launch(game);
    QVERIFY(started);
    QCOMPARE(started->accessToken, QStringLiteral("fresh-access"));
    QCOMPARE(started->game, QStringLiteral("./Tavrolune.exe"));
    QVERIFY(m_service->tokenRequests().value(0).endsWith("&refresh_token=old-refresh"));
    QCOMPARE(tokenfile::readToken(tokenfile::path()).value_or({}), QStringLiteral("new-refresh"));
    QCOMPARE(tokenfile::readLines(tokenfile::path())->value(1), QStringLiteral("Ann"));
    QTRY_VERIFY(QFile::exists("game-ran"));
}

void TestGameLaunch::failure_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("game"); // 0 none, 1 not executable, 2 executable
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("signsOut");
    QTest::addColumn<QString>("token"); // in the file afterwards; null: no file
    QTest::newRow("refresh token expired") << 400 << QByteArray(R"({"error":"invalid_grant"})") << 2
                                           << int(ErrorCode::TokenExpired) << true << QString();
    QTest::newRow("client refused")
        << 401 << QByteArray(R"({"error":"invalid_client"})") << 2
        << int(ErrorCode::LaunchUnexpectedAnswer) << false << "old-refresh";
    QTest::newRow("not JSON") << 503 << QByteArray("<html>") << 2
                              << int(ErrorCode::LaunchUnexpectedAnswer) << false << "old-refresh";
    QTest::newRow("no game") << 200 << kGood << 0 << int(ErrorCode::GameNotFound) << false
                             << "new-refresh";
    QTest::newRow("game not executable")
        << 200 << kGood << 1 << int(ErrorCode::GameStartFailed) << false << "new-refresh";
}

void TestGameLaunch::failure()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(int, game);
    QFETCH(int, code);
    QFETCH(bool, signsOut);
    QFETCH(QString, token);
    if (game)
        writeGame(game == 2);
    m_service->setTokenAnswer(status, answer);
    GameLaunch gameLaunch(tokenfile::path());
    const auto started = launch(gameLaunch);
    QVERIFY(!started);
    QCOMPARE(int(started.error().code), code);
    QCOMPARE(GameLaunch::signsOut(started.error()), signsOut);
    if (token.isNull())
        QVERIFY(!tokenfile::exists());
    else
        QCOMPARE(tokenfile::readToken(tokenfile::path()).value_or({}), token);
    QVERIFY(!QFile::exists("game-ran"));
}

void TestGameLaunch::unsavedTokenIsSentNextTime()
{
    writeGame(true);
    m_service->setTokenAnswer(200, R"({"access_token":"a2","refresh_token":"rotated-2"})");
    // A directory in the token file's place once the old token has been read.
    const QString file = tokenfile::path();
    m_service->onTokenRequest([file] {
        QFile::remove(file);
        QDir().mkdir(file);
    });
    GameLaunch game(file);
    const auto first = launch(game);
    m_service->onTokenRequest({});
    QVERIFY(!first);
    QCOMPARE(first.error().code, ErrorCode::LaunchTokenUnsaved);

    QVERIFY(QDir().rmdir(file));
    m_service->setTokenAnswer(200, R"({"access_token":"a3","refresh_token":"rotated-3"})");
    QVERIFY(launch(game));
    QVERIFY(m_service->tokenRequests().value(1).endsWith("&refresh_token=rotated-2"));
    QCOMPARE(tokenfile::readToken(file).value_or({}), QStringLiteral("rotated-3"));
}

// The launcher keeps its secrets out of core files (crash dumps on Windows) and chooses its
// own GL integration, as main does before anything else; the game starts with the core file
// limits and the environment the launcher was given.
void TestGameLaunch::gameGetsWhatTheLauncherWasGiven()
{
#ifdef Q_OS_WIN
    // Windows has no core file limits: the environment is what the game must get back.
    qputenv("TAVROLUNE_GIVEN", "kept");
    qputenv("TAVROLUNE_STANDIN_ENV", "QT_XCB_GL_INTEGRATION,TAVROLUNE_GIVEN");
    qunsetenv("QT_XCB_GL_INTEGRATION");
    QVERIFY(hardening::keepOutOfCrashDumps());
    QVERIFY(process::setForThisProcess("QT_XCB_GL_INTEGRATION", "none"));
    writeGame(true);
    m_service->setTokenAnswer(200, kGood);
    GameLaunch gameLaunch(tokenfile::path());
    QVERIFY(launch(gameLaunch));
    QTRY_COMPARE(m_install->read("game-ran"),
                 QByteArray("[-game][-vr][-access_token=fresh-access]"
                            "[QT_XCB_GL_INTEGRATION unset][TAVROLUNE_GIVEN=kept]\n"));
#else
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &saved), 0);
    // 4096 and 8192 blocks of 512 bytes, as the shell counts them.
    const rlimit given{rlim_t(4096) * 512, rlim_t(8192) * 512};
    QCOMPARE(::setrlimit(RLIMIT_CORE, &given), 0);
    qunsetenv("QT_XCB_GL_INTEGRATION");
    QVERIFY(hardening::keepOutOfCrashDumps());
    QVERIFY(process::setForThisProcess("QT_XCB_GL_INTEGRATION", "none"));
    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &own), 0);
    QCOMPARE(quint64(own.rlim_cur), quint64(0)); // no core file of the launcher's

    QFile game(GameLaunch::kGameName);
    QVERIFY(game.open(QIODevice::WriteOnly));
    game.write("#!/bin/sh\n{ ulimit -Sc; ulimit -Hc; echo \"${QT_XCB_GL_INTEGRATION-not set}\"; }"
               " > given.part && mv given.part given.txt\n");
    game.close();
    QVERIFY(game.setPermissions(game.permissions() | QFileDevice::ExeOwner));
    m_service->setTokenAnswer(200, kGood);
    GameLaunch gameLaunch(tokenfile::path());
    QVERIFY(launch(gameLaunch));
    QTRY_VERIFY(QFile::exists("given.txt"));
    QFile record("given.txt");
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray("4096\n8192\nnot set\n"));
    ::setrlimit(RLIMIT_CORE, &saved);
#endif
}

QTEST_GUILESS_MAIN(TestGameLaunch)
#include "test_gamelaunch.moc"
