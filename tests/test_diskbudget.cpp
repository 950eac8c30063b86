#include <QtTest>

#include <limits>

#include "functional/updater/diskbudget.h"

// What a batch of downloads needs of the free space before its first request: files replaced
// one at a time, kept parts counted with what they still lack, parts on another volume copied
// in whole.
class TestDiskBudget : public QObject
{
    Q_OBJECT
private slots:
    void need_data();
    void need();
    void sizesPastAnyDiskDoNotWrap();
};

void TestDiskBudget::need_data()
{
    QTest::addColumn<bool>("sameVolume");         // the parts lie on the installation's volume
    QTest::addColumn<QList<qint64>>("files");     // new size, old size, kept: three per file
    QTest::addColumn<qint64>("installationNeed"); // bytes
    QTest::addColumn<qint64>("partsNeed");
    QTest::newRow("new file, nothing kept") << true << QList<qint64>{10, 0, 0} << 10LL << 0LL;
    QTest::newRow("kept part counts once") << true << QList<qint64>{24, 0, 20} << 4LL << 0LL;
    QTest::newRow("part longer than the file is dropped")
        << true << QList<qint64>{10, 0, 12} << 10LL << 0LL;
    QTest::newRow("replacing a file of the same size, part kept")
        << true << QList<qint64>{10, 10, 6} << 4LL << 0LL;
    QTest::newRow("the growth of the first file comes before the second")
        << true << QList<qint64>{4, 0, 3, 4, 0, 0} << 5LL << 0LL;
    QTest::newRow("parts elsewhere: the whole file is copied in")
        << false << QList<qint64>{24, 0, 20} << 24LL << 4LL;
    QTest::newRow("parts elsewhere, two files")
        << false << QList<qint64>{4, 4, 3, 6, 0, 0} << 6LL << 6LL;

    // Sizes a server did not announce (0) or announced as nonsense hold no room.
    QTest::newRow("unknown size") << true << QList<qint64>{0, 0, 0} << 0LL << 0LL;
    QTest::newRow("unknown size replacing a file") << true << QList<qint64>{0, 10, 0} << 0LL << 0LL;
    QTest::newRow("negative sizes") << true << QList<qint64>{-5, -7, -3} << 0LL << 0LL;
    QTest::newRow("parts elsewhere, unknown size") << false << QList<qint64>{0, 0, 0} << 0LL << 0LL;
    // A part that holds the whole file already is the file: nothing more is written.
    QTest::newRow("kept part is the whole file") << true << QList<qint64>{10, 0, 10} << 0LL << 0LL;
    QTest::newRow("parts elsewhere, kept part is the whole file")
        << false << QList<qint64>{10, 0, 10} << 10LL << 0LL;
    QTest::newRow("parts elsewhere, part longer than the file is dropped")
        << false << QList<qint64>{10, 0, 12} << 10LL << 10LL;
    // A file that shrinks frees its room only once it is in place: the next file is not
    // promised that room ahead of time, and the shrinking file still needs its own new size.
    QTest::newRow("a shrinking file, then a new one")
        << true << QList<qint64>{4, 10, 0, 3, 0, 0} << 4LL << 0LL;
    QTest::newRow("parts elsewhere, a shrinking file, then a new one")
        << false << QList<qint64>{4, 10, 0, 3, 0, 0} << 4LL << 4LL;
    // The largest single step counts, wherever it stands in the list.
    QTest::newRow("a large file after small new ones")
        << true << QList<qint64>{2, 0, 0, 3, 0, 0, 20, 20, 0} << 25LL << 0LL;
    QTest::newRow("parts elsewhere, the largest part sets the parts' need")
        << false << QList<qint64>{2, 0, 0, 20, 20, 5, 3, 0, 0} << 22LL << 15LL;
}

void TestDiskBudget::need()
{
    QFETCH(bool, sameVolume);
    QFETCH(QList<qint64>, files);
    QFETCH(qint64, installationNeed);
    QFETCH(qint64, partsNeed);
    DiskBudget budget(sameVolume);
    for (int i = 0; i + 2 < files.size(); i += 3)
        budget.add(files.at(i), files.at(i + 1), files.at(i + 2));
    QCOMPARE(budget.installationNeed(), installationNeed);
    QCOMPARE(budget.partsNeed(), partsNeed);
}

// A server may announce any size: the sums stay large and positive, so the batch is refused
// for want of room instead of fitting through a wrapped-around total.
void TestDiskBudget::sizesPastAnyDiskDoNotWrap()
{
    const qint64 huge = std::numeric_limits<qint64>::max();
    for (const bool sameVolume : {true, false}) {
        DiskBudget budget(sameVolume);
        budget.add(1, 0, 0); // a size on top of which the next would wrap
        budget.add(huge, 0, 0);
        QVERIFY2(budget.installationNeed() >= (qint64(1) << 60),
                 qPrintable(QString::number(budget.installationNeed())));
        if (!sameVolume)
            QVERIFY2(budget.partsNeed() >= (qint64(1) << 60),
                     qPrintable(QString::number(budget.partsNeed())));
    }
}

QTEST_GUILESS_MAIN(TestDiskBudget)
#include "test_diskbudget.moc"
