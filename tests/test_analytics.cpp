#include <QtTest>

#include "support/launcherfixture.h"

// Usage reports as a local collector receives them.
class TestAnalytics : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hit_data();
    void hit();
    void nothingSent_data();
    void nothingSent();
    void unreachableCollectorChangesNothing();

private:
    LauncherFixture m_fx;
};

void TestAnalytics::init()
{
    QVERIFY(m_fx.begin());
    m_fx.app = LauncherFixture::makeApp(false);
}

void TestAnalytics::cleanup()
{
    m_fx.end();
}

void TestAnalytics::hit_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("cid");

    QTest::newRow("plain name") << "Player1"
                                << "logged_in" << QByteArray("Player1");
    QTest::newRow("space") << "Jane Doe"
                           << "launched_game" << QByteArray("Jane%20Doe");
    QTest::newRow("ampersand and equals") << "a&b=c"
                                          << "logged_in" << QByteArray("a%26b%3Dc");
    QTest::newRow("plus") << "x+y"
                          << "logged_in" << QByteArray("x%2By");
    QTest::newRow("percent") << "100%"
                             << "logged_in" << QByteArray("100%25");
    QTest::newRow("unreserved characters kept") << "a-b.c_d~e"
                                                << "logged_in" << QByteArray("a-b.c_d~e");
    QTest::newRow("slash, question mark, hash") << "a/b?c#d"
                                                << "logged_in" << QByteArray("a%2Fb%3Fc%23d");
    QTest::newRow("letters outside ASCII") << QString::fromUtf8("Žofia Ünal ☃") << "logged_in"
                                           << QByteArray("%C5%BDofia%20%C3%9Cnal%20%E2%98%83");
}

void TestAnalytics::hit()
{
    QFETCH(QString, username);
    QFETCH(QString, event);
    QFETCH(QByteArray, cid);
    m_fx.app->authorized = true;
    m_fx.app->username = username;
    m_fx.app->report_analytics(event);

    const auto hits = m_fx.service->hits();
    QCOMPARE(hits.size(), 1);
    QCOMPARE(hits[0].target, "/collect?v=1&t=event&tid=UA-123456789-1&cid=" + cid +
                                 "&ec=launcher&ea=" + event.toUtf8() +
                                 "&aip=1&ua=Tavrolune%20Launcher");
    QCOMPARE(hits[0].body, QByteArray());
    QCOMPARE(hits[0].contentLength, QByteArray("0"));
    QVERIFY(m_fx.app->lastNotice().isEmpty());
}

void TestAnalytics::nothingSent_data()
{
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<QString>("analyticsKey"); // a setting left out
    QTest::newRow("not signed in") << false << QString();
    QTest::newRow("no ANALYTICS_ENDPOINT") << true << "ANALYTICS_ENDPOINT";
    QTest::newRow("no tracking_id") << true << "tracking_id";
}

void TestAnalytics::nothingSent()
{
    QFETCH(bool, authorized);
    QFETCH(QString, analyticsKey);
    if (analyticsKey == QLatin1String("ANALYTICS_ENDPOINT")) {
        m_fx.service->writeSettings(*m_fx.install, m_fx.service->baseUrl(), QString());
    } else if (!analyticsKey.isEmpty()) {
        m_fx.install->writeSettings({{"ANALYTICS_ENDPOINT", m_fx.service->baseUrl()},
                                     {"SITE_ENDPOINT", m_fx.service->baseUrl()}});
    }
    m_fx.app->authorized = authorized;
    m_fx.app->username = QStringLiteral("Player1");
    m_fx.app->report_analytics(QStringLiteral("logged_in"));
    QVERIFY(m_fx.service->hits().isEmpty());
    QVERIFY(m_fx.app->lastNotice().isEmpty());
    QCOMPARE(m_fx.app->authorized, authorized);
}

void TestAnalytics::unreachableCollectorChangesNothing()
{
    // A collector that is not there at all: the call returns and nothing changes.
    m_fx.service->writeSettings(*m_fx.install, m_fx.service->baseUrl(),
                                QStringLiteral("http://127.0.0.1:9"));
    m_fx.app->authorized = true;
    m_fx.app->username = QStringLiteral("Player1");
    m_fx.app->report_analytics(QStringLiteral("logged_in"));
    QVERIFY(m_fx.app->authorized);
    QCOMPARE(m_fx.app->username, std::optional<QString>("Player1"));
    QVERIFY(m_fx.app->lastNotice().isEmpty());
}

QTEST_MAIN(TestAnalytics)
#include "test_analytics.moc"
