/*
 * Starts the real Tavrolune.exe once per data row and compares its output and the JSON record it
 * leaves with what the row expects. One development server serves all the rows: it issues the
 * tokens and is the place where the game checks them, so it must be up before the first row. Each
 * row gets an installation of its own, into which the game is copied.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/localservices.h"
#include "support/testenv.h"

// The demo game Tavrolune.exe, run headless: it shows its arguments with the token masked,
// checks the token at the development server's profile endpoint and records what it got.
class TestDemoGame : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void run_data();
    void run();

private:
    DevServer m_server;
};

void TestDemoGame::initTestCase()
{
    // If the server does not start, Qt Test runs none of the rows, so run() can rely on it.
    QVERIFY(m_server.start(TAVROLUNE_BIN_DIR "/tavrolune-devserver"));
}

void TestDemoGame::run_data()
{
    QTest::addColumn<QString>("token"); // "valid": one the server issued
    QTest::addColumn<bool>("withSettings");
    QTest::addColumn<QString>("verification");
    QTest::addColumn<QString>("username");
    QTest::newRow("token the server issued") << "valid" << true << "accepted"
                                             << "demo";
    // Forty characters long like an issued token, so the masked form that run() expects, here
    // "abcd…(40 characters)", fits this row too.
    QTest::newRow("token the server never issued")
        << "abcdefghijklmnopqrstuvwxyz0123456789ABCD" << true << "rejected"
        << "";
    // The token is a real one; only the address to check it at is withheld, so the game has to say
    // "not checked" rather than "rejected".
    QTest::newRow("no settings to check with") << "valid" << false << "not checked"
                                               << "";
}

void TestDemoGame::run()
{
    QFETCH(QString, token);
    QFETCH(bool, withSettings);
    QFETCH(QString, verification);
    QFETCH(QString, username);
    TestInstallation install;
    if (withSettings)
        install.writeSettings({{"SITE_ENDPOINT", m_server.url()}});
    if (token == "valid") {
        // A code is good for one exchange, so each "valid" row signs in anew.
        const auto code = m_server.codeFor("demo", "demo-password");
        QVERIFY(code);
        const auto res =
            m_server.client()->Post("/oauth/token/",
                                    QString("code=%1&client_id=%2&client_secret=%3&grant_type="
                                            "authorization_code&redirect_uri=%4")
                                        .arg(*code, m_server.clientId, m_server.clientSecret,
                                             QUrl::toPercentEncoding(m_server.redirectUri))
                                        .toStdString(),
                                    "application/x-www-form-urlencoded");
        QVERIFY(res && res->status == 200);
        // QFETCH made a local copy, so the placeholder "valid" can be replaced here; every later
        // check then works on the real token.
        token = QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
                    .object()["access_token"]
                    .toString();
    }
    const QString game = install.path() + "/bin/Tavrolune.exe";
    QDir().mkpath(install.path() + "/bin");
    QVERIFY(QFile::copy(TAVROLUNE_BIN_DIR "/Tavrolune.exe", game));
    const QString recordFile = install.path() + "/../record.json";

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVROLUNE_DEMO_GAME_RECORD", recordFile);
    env.insert("TAVROLUNE_DEMO_GAME_HEADLESS", "1");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(install.path());
    // The relative path matters: the record's "program" is compared with this very string, and the
    // record's working directory with the installation.
    process.start("./bin/Tavrolune.exe", {"-game", "-vr", "-access_token=" + token});
    QVERIFY(process.waitForFinished(30000));
    // Zero in every row, also for a rejected token: the result of the check is told by the record,
    // not by the exit code.
    QCOMPARE(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(!out.contains(token.toUtf8()), "the token must never be shown whole");
    QVERIFY2(out.contains("-game -vr -access_token=" + token.left(4).toUtf8() + "…(40 characters)"),
             out.constData());

    QFile file(recordFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The record may not hold the token either; the SHA-256 compared below shows that the game
    // received the right one.
    QVERIFY(!text.contains(token.toUtf8()));
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    QCOMPARE(record["program"].toString(), QString("./bin/Tavrolune.exe"));
    // The canonical path is compared because the temporary directory may be reached through a
    // symbolic link.
    QCOMPARE(record["working_directory"].toString(), QDir(install.path()).canonicalPath());
    QCOMPARE(record["arguments"].toArray().size(), 3);
    QCOMPARE(record["arguments"].toArray()[0].toString(), QString("-game"));
    QCOMPARE(record["arguments"].toArray()[1].toString(), QString("-vr"));
    QCOMPARE(record["access_token_sha256"].toString(),
             QString(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex()));
    QCOMPARE(record["verification"].toString(), verification);
    QCOMPARE(record["username"].toString(), username);
}

QTEST_GUILESS_MAIN(TestDemoGame)
#include "test_demogame.moc"
