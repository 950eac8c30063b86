#include <QtTest>

#include "net/ratelimiter.h"

using namespace std::chrono_literals;

// The receive budget an HTTP client's transfers share, on a clock the test moves by hand.
class TestRateLimiter : public QObject
{
    Q_OBJECT
private slots:
    void sharedBudget_data();
    void sharedBudget();
    void heldBack_data();
    void heldBack();
};

void TestRateLimiter::sharedBudget_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("piece");  // what each transfer takes when it may
    QTest::addColumn<int>("transfers"); // sharing the budget, each asking once a millisecond
    QTest::addColumn<int>("quietMs");   // before the first piece
    QTest::addColumn<int>("runMs");
    QTest::addColumn<qint64>("atLeast"); // received by all of them together
    QTest::addColumn<qint64>("atMost");
    // A burst is a tenth of a second at the rate (10,000 bytes at 100,000 per second).
    QTest::newRow("refill over a second")
        << qint64(100000) << qint64(1000) << 1 << 0 << 1000 << qint64(99000) << qint64(111000);
    QTest::newRow("burst bound after a long quiet time")
        << qint64(100000) << qint64(1000) << 1 << 60000 << 20 << qint64(11000) << qint64(13000);
    QTest::newRow("several transfers share one budget")
        << qint64(100000) << qint64(1000) << 4 << 0 << 1000 << qint64(99000) << qint64(111000);
    QTest::newRow("several transfers after a quiet time")
        << qint64(100000) << qint64(1000) << 20 << 60000 << 1 << qint64(10000) << qint64(11000);
    QTest::newRow("pieces larger than the burst are paid back")
        << qint64(100000) << qint64(50000) << 2 << 0 << 2000 << qint64(150000) << qint64(260000);
    QTest::newRow("low cap: the burst is one small piece")
        << qint64(2000) << qint64(1024) << 2 << 0 << 5000 << qint64(8976) << qint64(12048);
    QTest::newRow("cap 0: no cap")
        << qint64(0) << qint64(1000) << 2 << 0 << 10 << qint64(20000) << qint64(20000);
}

void TestRateLimiter::sharedBudget()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, piece);
    QFETCH(int, transfers);
    QFETCH(int, quietMs);
    QFETCH(int, runMs);
    QFETCH(qint64, atLeast);
    QFETCH(qint64, atMost);
    RateLimiter::Clock::time_point now{};
    RateLimiter budget([&now] { return now; });
    budget.setRate(rate);
    now += std::chrono::milliseconds(quietMs);
    qint64 received = 0;
    for (int ms = 0; ms < runMs; ++ms, now += 1ms) {
        for (int t = 0; t < transfers; ++t) {
            if (budget.mayReceive()) {
                budget.take(piece);
                received += piece;
            }
        }
    }
    QVERIFY2(received >= atLeast && received <= atMost, qPrintable(QString::number(received)));
    QCOMPARE(budget.capped(), rate > 0);
}

void TestRateLimiter::heldBack_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("taken"); // from a full bucket (a burst: 1024 bytes here)
    QTest::addColumn<int>("laterMs");
    QTest::addColumn<int>("heldMs");        // the time in debt by then
    QTest::addColumn<int>("availableInMs"); // until a piece may be taken again
    QTest::newRow("debt repaid in part") << qint64(1000) << qint64(1524) << 200 << 200 << 300;
    QTest::newRow("debt repaid in full") << qint64(1000) << qint64(1524) << 800 << 500 << 0;
    QTest::newRow("no debt, no hold") << qint64(1000) << qint64(1000) << 300 << 0 << 0;
    QTest::newRow("cap 0 never holds") << qint64(0) << qint64(1) << 1000 << 0 << 0;
    QTest::newRow("cap 0 never holds, whatever is taken")
        << qint64(0) << (qint64(1) << 40) << 0 << 0 << 0;
}

// The time in debt is what the client's own limits leave out of the server's account.
void TestRateLimiter::heldBack()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, taken);
    QFETCH(int, laterMs);
    QFETCH(int, heldMs);
    QFETCH(int, availableInMs);
    RateLimiter::Clock::time_point now{};
    RateLimiter budget([&now] { return now; });
    budget.setRate(rate);
    QVERIFY(budget.mayReceive());
    budget.take(taken);
    now += std::chrono::milliseconds(laterMs);
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(budget.heldBack()).count(),
             qint64(heldMs));
    QCOMPARE(std::chrono::ceil<std::chrono::milliseconds>(budget.untilAvailable()).count(),
             qint64(availableInMs));
    QCOMPARE(budget.mayReceive(), availableInMs == 0);
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "test_ratelimiter.moc"
