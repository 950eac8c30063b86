#include <QtTest>

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "TavroluneLauncher/launcherapp.h"
#include "core/tokenfile.h"
#include "support/fakewebservice.h"
#include "support/testenv.h"

// A whole sign-in with a real browser: headless Chromium is the player's browser, the local
// web service's authorize page sends it back to http://localhost:1436/callback with a code.
class TestBrowserSignIn : public QObject
{
    Q_OBJECT
public slots:
    // The launcher's "open in the default browser" lands here and goes to Chromium.
    void openUrl(const QUrl &url);

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInThroughChromium();

private:
    QString m_chromium;
    QTemporaryDir m_profile;
    QProcess m_browser;
    QStringList m_opened;
};

void TestBrowserSignIn::initTestCase()
{
    m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (m_chromium.isEmpty())
        QSKIP("chromium is not installed");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
}

void TestBrowserSignIn::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    if (m_browser.state() != QProcess::NotRunning) {
        m_browser.kill();
        m_browser.waitForFinished(5000);
    }
}

void TestBrowserSignIn::openUrl(const QUrl &url)
{
    m_opened << url.toString();
    // --dump-dom prints the page the browser ends on and exits once it has loaded.
    m_browser.setProcessChannelMode(QProcess::SeparateChannels);
    m_browser.start(m_chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update",
                                 "--disable-sync", "--user-data-dir=" + m_profile.path(),
                                 "--dump-dom", url.toString(QUrl::FullyEncoded)});
}

void TestBrowserSignIn::signInThroughChromium()
{
    TestInstallation install;
    FakeWebService service;
    QVERIFY(service.start());
    service.writeSettings(install);
    service.setRedirectQuery("code=browser%2Fcode-42");

    qApp->setProperty("launcherArguments",
                      QStringList{QStringLiteral("TavroluneLauncher.exe"), "--noupdate"});
    auto *app = new LauncherApp();
    app->show();
    app->loginButton->click();
    QCOMPARE(m_opened.size(), 1);
    QVERIFY(m_browser.waitForStarted(10000));

    QTRY_VERIFY_WITH_TIMEOUT(!app->buttonsWidget->isHidden(), 60000);
    QCOMPARE(app->size(), QSize(460, 598));
    QCOMPARE(app->welcomelabel->text(), QStringLiteral("Welcome, Player One"));
    QVERIFY(service.pagesServed().value(0).startsWith(
        "/oauth/authorize?client_id=" + FakeWebService::kClientId +
        "&redirect_uri=http://localhost:1436/callback&response_type=code&state="));
    QCOMPARE(service.tokenRequests().size(), 1);
    QVERIFY(service.tokenRequests()[0].startsWith("code=browser%252Fcode-42&"));
    QCOMPARE(tokenfile::readToken(tokenfile::path()).value_or(QString()),
             QStringLiteral("refresh-1"));
    QCOMPARE(service.hits().size(), 1);

    // The browser was given the closing page.
    QVERIFY(m_browser.waitForFinished(30000));
    const QByteArray dom = m_browser.readAllStandardOutput();
    QVERIFY2(dom.contains("<script>") && dom.contains("window.close();"), dom.constData());

    delete app;
}

QTEST_MAIN(TestBrowserSignIn)
#include "test_browser_signin.moc"
