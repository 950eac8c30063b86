#include <QtTest>

#include "functional/updater/windowbudget.h"

// What the keys ahead of the current one may hold while they wait for their turn: each no
// more than it announced, all of them no more than the window, whatever arrives; a key's share
// comes back at its turn.
class TestWindowBudget : public QObject
{
    Q_OBJECT
private slots:
    void take_data();
    void take();
    void fits_data();
    void fits();
    void giveBack_data();
    void giveBack();
};

namespace
{
// The size of the batch's window.
constexpr qint64 kWindow = qint64(32) << 20;
} // namespace

void TestWindowBudget::take_data()
{
    QTest::addColumn<QList<qint64>>("promised"); // the sizes of the keys that went ahead
    QTest::addColumn<QList<qint64>>("takes");    // bytes arriving for the first key, in turn
    QTest::addColumn<QList<bool>>("taken");
    QTest::newRow("within its size")
        << QList<qint64>{1000} << QList<qint64>{600, 400} << QList<bool>{true, true};
    QTest::newRow("one byte past its size")
        << QList<qint64>{1000} << QList<qint64>{600, 401} << QList<bool>{true, false};
    QTest::newRow("a lie far past its size")
        << QList<qint64>{1000} << QList<qint64>{qint64(80) << 20} << QList<bool>{false};
    QTest::newRow("never past the window")
        << QList<qint64>{qint64(40) << 20} << QList<qint64>{qint64(32) << 20, 1}
        << QList<bool>{true, false};
    // Nothing arriving is counted as nothing; a negative count would make room that is not.
    QTest::newRow("nothing arrives")
        << QList<qint64>{1000} << QList<qint64>{0, 1000} << QList<bool>{true, true};
    QTest::newRow("a negative count")
        << QList<qint64>{1000} << QList<qint64>{-500, 1000} << QList<bool>{false, true};
}

void TestWindowBudget::take()
{
    QFETCH(QList<qint64>, promised);
    QFETCH(QList<qint64>, takes);
    QFETCH(QList<bool>, taken);
    WindowBudget budget(kWindow);
    for (const qint64 size : promised)
        budget.promise(size);
    qint64 held = 0;
    for (int i = 0; i < takes.size(); ++i) {
        QCOMPARE(budget.take(promised.first(), held, takes.at(i)), taken.at(i));
        if (taken.at(i))
            held += takes.at(i);
        QCOMPARE(budget.held(), held);
        QVERIFY(budget.held() <= kWindow);
    }
    QCOMPARE(budget.peakHeld(), held);
    budget.giveBack(promised.first(), held);
    QCOMPARE(budget.held(), qint64(0));
    QCOMPARE(budget.fits(kWindow), promised.size() == 1);
}

// A key goes ahead only with a size, and only where it fits beside the keys already ahead.
void TestWindowBudget::fits_data()
{
    QTest::addColumn<QList<qint64>>("ahead"); // the sizes promised to the keys already ahead
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("fits");
    QTest::newRow("unknown size never goes ahead") << QList<qint64>{} << 0LL << false;
    QTest::newRow("a negative size") << QList<qint64>{} << -1LL << false;
    QTest::newRow("the whole window") << QList<qint64>{} << kWindow << true;
    QTest::newRow("one byte past the window") << QList<qint64>{} << kWindow + 1 << false;
    QTest::newRow("what is left") << QList<qint64>{kWindow - 30, 20} << 10LL << true;
    QTest::newRow("one byte past what is left") << QList<qint64>{kWindow - 30, 20} << 11LL << false;
    QTest::newRow("a negative promise makes no room")
        << QList<qint64>{kWindow, -100} << 1LL << false;
}

void TestWindowBudget::fits()
{
    QFETCH(QList<qint64>, ahead);
    QFETCH(qint64, size);
    QFETCH(bool, fits);
    WindowBudget budget(kWindow);
    for (const qint64 promised : ahead)
        budget.promise(promised);
    QCOMPARE(budget.fits(size), fits);
}

// Two keys ahead, A (1000 bytes, 600 held) and B (2000 bytes, 1500 held); A's turn comes. What
// it gives back makes room again, and nothing brings the sums below zero.
void TestWindowBudget::giveBack_data()
{
    QTest::addColumn<qint64>("returnedSize");
    QTest::addColumn<qint64>("returnedHeld");
    QTest::addColumn<qint64>("promisedAfter");
    QTest::addColumn<qint64>("heldAfter");
    QTest::newRow("its own share") << 1000LL << 600LL << 2000LL << 1500LL;
    QTest::newRow("more than is promised and held") << 1000000LL << 1000000LL << 0LL << 0LL;
    QTest::newRow("negative values change nothing") << -5LL << -5LL << 3000LL << 2100LL;
}

void TestWindowBudget::giveBack()
{
    QFETCH(qint64, returnedSize);
    QFETCH(qint64, returnedHeld);
    QFETCH(qint64, promisedAfter);
    QFETCH(qint64, heldAfter);
    WindowBudget budget(kWindow);
    budget.promise(1000);
    budget.promise(2000);
    QVERIFY(budget.take(1000, 0, 600));
    QVERIFY(budget.take(2000, 0, 1500));
    QVERIFY(!budget.fits(kWindow - 2999));

    budget.giveBack(returnedSize, returnedHeld);

    QCOMPARE(budget.promised(), promisedAfter);
    QCOMPARE(budget.held(), heldAfter);
    QCOMPARE(budget.peakHeld(), 2100LL); // what the keys held together at the most, still
    QVERIFY(budget.fits(kWindow - promisedAfter));
    QVERIFY(!budget.fits(kWindow - promisedAfter + 1));
}

QTEST_GUILESS_MAIN(TestWindowBudget)
#include "test_windowbudget.moc"
