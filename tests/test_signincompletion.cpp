/*
 * Drives the sign-in code against a fake web service and a test installation, then checks both the
 * returned value and what is on disk. QtTest calls init() before and cleanup() after each data
 * row, so no row sees another's token file or recorded requests. The completion tests set the
 * profile answer, call complete() and look at the token file through tokenfile. The refusal test
 * stops one step earlier: it runs the code exchange on a prepared token answer and checks its
 * failure code and the text made from it.
 */
#include <QtTest>

#include <QDir>

#include "core/messages.h"
#include "core/settings.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/signincompletion.h"
#include "support/fakewebservice.h"
#include "support/testenv.h"

// The sign-in's logic without a window: the code exchange's outcome as a code, and the
// completion that fetches the user name and keeps the token file.
class TestSignInCompletion : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void completes_data();
    void completes();
    void failsWithoutWriting_data();
    void failsWithoutWriting();
    void codeExchangeRefusal_data();
    void codeExchangeRefusal();

private:
    SignInCompletion completion() const;

    // Owned by the fixture and valid only between init() and cleanup(), which deletes both without
    // resetting the pointers.
    TestInstallation *m_install = nullptr;
    FakeWebService *m_service = nullptr;
};

void TestSignInCompletion::init()
{
    // The installation must exist first, because the service writes its settings into it.
    m_install = new TestInstallation();
    m_service = new FakeWebService();
    QVERIFY(m_service->start());
    m_service->writeSettings(*m_install);
}

void TestSignInCompletion::cleanup()
{
    delete m_service;
    delete m_install;
}

SignInCompletion TestSignInCompletion::completion() const
{
    // Loaded at each call, so init() must have written the settings before this runs.
    const auto credentials = Settings::load().webCredentials();
    return SignInCompletion(credentials.value_or({}), tokenfile::path());
}

void TestSignInCompletion::completes_data()
{
    QTest::addColumn<QString>("username");
    QTest::newRow("blanks and a percent sign kept") << " Ann % Lee ";
    // An empty name is still a name; the "no user name" row below, where the key is absent, must
    // fail.
    QTest::newRow("empty: a valid name") << "";
}

void TestSignInCompletion::completes()
{
    QFETCH(QString, username);
    // The name goes into the JSON unescaped, so a row must not hold a quote or a backslash.
    m_service->setProfileAnswer(200, R"({"profile":{"user":{"username":")" + username.toUtf8() +
                                         R"("}}})");
    const auto name = completion().complete("access-1", "refresh-1");
    // error() may be read only on failure, hence the conditional in the message argument.
    QVERIFY2(name, name ? "" : qPrintable(messages::text(name.error())));
    QCOMPARE(*name, username);
    // Comparing the whole list also proves that just one authorization was recorded.
    QCOMPARE(m_service->profileAuthorizations(), QList<QByteArray>{"Bearer access-1"});
    QCOMPARE(tokenfile::readToken(tokenfile::path()).value_or({}), QStringLiteral("refresh-1"));
    const auto lines = tokenfile::readLines(tokenfile::path());
    // The empty name still gets its own line: a sealed line followed by two line ends splits into
    // two lines, the second empty.
    QCOMPARE(lines->size(), 2);
    QCOMPARE(lines->at(1), username);
}

void TestSignInCompletion::failsWithoutWriting_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<bool>("directoryInPlace");
    QTest::addColumn<int>("code");
    QTest::newRow("not JSON") << 500 << QByteArray("oops") << false
                              << int(ErrorCode::SignInNoUserName);
    QTest::newRow("no user name") << 200 << QByteArray(R"({"profile":{"user":{}}})") << false
                                  << int(ErrorCode::SignInNoUserName);
    QTest::newRow("user name not a string")
        << 200 << QByteArray(R"({"profile":{"user":{"username":7}}})") << false
        << int(ErrorCode::SignInNoUserName);
    // The profile is good here, so only the write can fail, and complete() must report that
    // instead of returning "Ann".
    QTest::newRow("token file cannot be written")
        << 200 << QByteArray(R"({"profile":{"user":{"username":"Ann"}}})") << true
        << int(ErrorCode::TokenUnwritable);
}

void TestSignInCompletion::failsWithoutWriting()
{
    QFETCH(int, status);
    QFETCH(QByteArray, profile);
    QFETCH(bool, directoryInPlace);
    QFETCH(int, code);
    m_service->setProfileAnswer(status, profile);
    if (directoryInPlace)
        QVERIFY(QDir().mkdir(tokenfile::kFileName));
    const auto name = completion().complete("access-1", "refresh-1");
    QVERIFY(!name);
    QCOMPARE(int(name.error().code), code);
    // Holds with the directory in place too: exists() does not count a directory as a token file.
    QVERIFY(!tokenfile::exists());
    // Only the directory put in the way, if any: no temporary file left behind.
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             directoryInPlace ? QStringList{tokenfile::kFileName} : QStringList{});
}

void TestSignInCompletion::codeExchangeRefusal_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("code");
    QTest::newRow("invalid_grant")
        << QByteArray(R"({"error":"invalid_grant"})") << int(ErrorCode::SignInRefused);
    QTest::newRow("invalid_client")
        << QByteArray(R"({"error":"invalid_client"})") << int(ErrorCode::SignInRefused);
    QTest::newRow("a code of the service's own")
        << QByteArray(R"({"error":"invalid_quux_42"})") << int(ErrorCode::SignInRefused);
    QTest::newRow("no error, no tokens")
        << QByteArray(R"({"access_token":"a"})") << int(ErrorCode::SignInNoTokens);
}

void TestSignInCompletion::codeExchangeRefusal()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, code);
    // Every row answers 400, so the body alone decides between the two codes.
    m_service->setTokenAnswer(400, answer);
    AuthenticationThread exchange;
    QSignalSpy finished(&exchange, &AuthenticationThread::finished_signal);
    exchange.run(QStringLiteral("c1"));
    // A failed exchange emits no finished_signal; its outcome is found in failure().
    QCOMPARE(finished.size(), 0);
    QVERIFY(exchange.failure());
    QCOMPARE(int(exchange.failure()->code), code);
    // The player reads plain words, never the service's OAuth code.
    const QString text = messages::text(*exchange.failure());
    QVERIFY2(!text.contains(QLatin1String("invalid_")), qPrintable(text));
    QVERIFY(!text.isEmpty());
}

QTEST_GUILESS_MAIN(TestSignInCompletion)
#include "test_signincompletion.moc"
