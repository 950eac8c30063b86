#include <QtTest>

#include "core/settings.h"
#include "net/analyticsreport.h"
#include "support/fakewebservice.h"
#include "support/testenv.h"

// The usage report without a window: the query's fields and when a hit is sent at all.
class TestAnalyticsReport : public QObject
{
    Q_OBJECT
private slots:
    void query();
    void send_data();
    void send();
};

void TestAnalyticsReport::query()
{
    QCOMPARE(AnalyticsReport::query("UA-123456789-1", QString::fromUtf8("a&b=c Ž"), "logged_in"),
             QByteArray("v=1&t=event&tid=UA-123456789-1&cid=a%26b%3Dc%20%C5%BD&ec=launcher&"
                        "ea=logged_in&aip=1&ua=Tavrolune%20Launcher"));
}

void TestAnalyticsReport::send_data()
{
    QTest::addColumn<QString>("trackingId"); // null: the service's own
    QTest::addColumn<bool>("endpoint");
    QTest::addColumn<int>("hits");
    QTest::addColumn<bool>("off"); // AnalyticsOff
    QTest::newRow("configured") << QString() << true << 1 << false;
    QTest::newRow("no endpoint: reporting off, silently") << QString() << false << 0 << false;
    QTest::newRow("empty tracking id: reporting off, silently") << "" << true << 0 << false;
    QTest::newRow("malformed tracking id") << "UA-1" << true << 0 << true;
}

void TestAnalyticsReport::send()
{
    QFETCH(QString, trackingId);
    QFETCH(bool, endpoint);
    QFETCH(int, hits);
    QFETCH(bool, off);
    TestInstallation install;
    FakeWebService service;
    QVERIFY(service.start());
    QList<QPair<QString, QString>> values{
        {"tracking_id", trackingId.isNull() ? FakeWebService::kTrackingId : trackingId}};
    // Given empty rather than left out, so that no build-time default applies.
    values << qMakePair(QStringLiteral("ANALYTICS_ENDPOINT"),
                        endpoint ? service.baseUrl() : QStringLiteral(""));
    install.writeSettings(values);

    const Status sent = AnalyticsReport(Settings::load()).send("Player1", "launched_game");
    QCOMPARE(service.hits().size(), hits);
    QCOMPARE(!sent, off);
    if (off)
        QCOMPARE(sent.error().code, ErrorCode::AnalyticsOff);
}

QTEST_GUILESS_MAIN(TestAnalyticsReport)
#include "test_analyticsreport.moc"
