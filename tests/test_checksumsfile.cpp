#include <QtTest>

#include <QCryptographicHash>

#include "core/canceltoken.h"
#include "functional/updater/checksums.h"
#include "functional/updater/checksumsfile.h"
#include "support/testenv.h"

// checksums.dat and the digest cache it owns, without a worker: what is read, collected,
// written and forgotten, with the installation as the working directory.
class TestChecksumsFile : public QObject
{
    Q_OBJECT
private slots:
    void readRefusesWhatIsNoFile_data();
    void readRefusesWhatIsNoFile();
    void forgetDropsTheBatchsKeys_data();
    void forgetDropsTheBatchsKeys();
    void collectReusesTheCacheWhereIdentityTells_data();
    void collectReusesTheCacheWhereIdentityTells();
    void collectLeavesAFolderInItsPlace();
};

namespace
{

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

ManifestMap collect(ChecksumsFile &file, fileidentity::FileSystemKind kind,
                    QList<int> *done = nullptr)
{
    CancelToken cancel;
    const Result<ManifestMap> sums = file.collect(
        checksums::walkFiles(), kind,
        [done](int index) {
            if (done)
                *done << index;
        },
        cancel);
    return sums ? *sums : ManifestMap();
}

} // namespace

void TestChecksumsFile::readRefusesWhatIsNoFile_data()
{
    QTest::addColumn<QString>("what"); // what stands at checksums.dat
    QTest::newRow("nothing") << "nothing";
    QTest::newRow("a folder") << "folder";
}

void TestChecksumsFile::readRefusesWhatIsNoFile()
{
    QFETCH(QString, what);
    TestInstallation inst;
    if (what == QLatin1String("folder"))
        QVERIFY(QDir(inst.path()).mkdir(QStringLiteral("checksums.dat")));
    const Result<ManifestMap> listed = ChecksumsFile().read();
    QVERIFY(!listed);
    QCOMPARE(listed.error().code, ErrorCode::ChecksumsUnreadable);

    QVERIFY(QDir(inst.path()).rmdir(QStringLiteral("checksums.dat")) || what == "nothing");
    inst.write(QStringLiteral("checksums.dat"), ".\\a.txt: 0123\n.\\sub\\b.txt: 4567\n");
    const Result<ManifestMap> read = ChecksumsFile().read();
    QVERIFY(read);
    QCOMPARE(read->value(QStringLiteral("./sub/b.txt")), QStringLiteral("4567"));
}

// The launcher's own line stands for the running executable and stays, unless a new build
// waits beside it (then the batch may replace what the line stands for).
void TestChecksumsFile::forgetDropsTheBatchsKeys_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("bakWaits");
    QTest::addColumn<QStringList>("left");
    const QString launcher = QStringLiteral("./TavroluneLauncher.exe");
    QTest::newRow("one data file")
        << QStringList{"./a.txt"} << false << QStringList{launcher, "./b.txt"};
    QTest::newRow("the launcher, no build waiting")
        << QStringList{launcher, "./b.txt"} << false << QStringList{launcher, "./a.txt"};
    QTest::newRow("the launcher, a build waiting")
        << QStringList{launcher} << true << QStringList{"./a.txt", "./b.txt"};
    QTest::newRow("keys it does not list")
        << QStringList{"./new.txt"} << false << QStringList{launcher, "./a.txt", "./b.txt"};
    QTest::newRow("everything") << QStringList{"./a.txt", "./b.txt", launcher} << true
                                << QStringList{};
}

void TestChecksumsFile::forgetDropsTheBatchsKeys()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, bakWaits);
    QFETCH(QStringList, left);
    TestInstallation inst;
    if (bakWaits)
        inst.write(QStringLiteral("TavroluneLauncher.bak"), "new build");
    ManifestMap listed;
    listed.insert(QStringLiteral("./TavroluneLauncher.exe"), md5("launcher"));
    listed.insert(QStringLiteral("./a.txt"), md5("a"));
    listed.insert(QStringLiteral("./b.txt"), md5("b"));
    ChecksumsFile file;
    QVERIFY(file.save(listed));

    QVERIFY(file.forget(listed, keys));

    if (left.isEmpty()) {
        QVERIFY(!inst.exists(QStringLiteral("checksums.dat")));
        return;
    }
    const Result<ManifestMap> read = file.read();
    QVERIFY(read);
    QStringList found;
    for (const ManifestMap::Entry &entry : *read) {
        found << entry.key;
        QCOMPARE(entry.digest, listed.value(entry.key));
    }
    QCOMPARE(found, left);
}

// A second collection reads no file whose identity is unchanged, except on a file system where
// an unchanged identity proves nothing; a file changed in between is always read again.
void TestChecksumsFile::collectReusesTheCacheWhereIdentityTells_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("hashedAgain");
    // checksums.dat, which the first collection wrote, is new to the second one.
    QTest::newRow("identity tells changes") << int(fileidentity::FileSystemKind::Other) << 2;
    QTest::newRow("FAT") << int(fileidentity::FileSystemKind::Fat) << 4;
}

void TestChecksumsFile::collectReusesTheCacheWhereIdentityTells()
{
    QFETCH(int, kind);
    QFETCH(int, hashedAgain);
    TestInstallation inst;
    inst.write(QStringLiteral("a.txt"), "a");
    inst.write(QStringLiteral("sub/b.txt"), "b");
    inst.write(QStringLiteral("TavroluneLauncher.bak"), "waiting build");
    {
        ChecksumsFile first;
        QList<int> done;
        const ManifestMap sums = collect(first, fileidentity::FileSystemKind(kind), &done);
        QCOMPARE(done, (QList<int>{0, 1, 2}));
        QCOMPARE(first.filesHashedLastCollection(), 3);
        // The waiting build stands as the launcher.
        QCOMPARE(sums.value(QStringLiteral("./TavroluneLauncher.exe")), md5("waiting build"));
        QVERIFY(!sums.contains(QStringLiteral("./TavroluneLauncher.bak")));
    }
    inst.write(QStringLiteral("sub/b.txt"), "b, longer now");

    ChecksumsFile second; // starts from the cache the first one stored
    // As if the cache had been written well after the files last changed: a file a test has
    // just made is too fresh to be trusted.
    DigestCache &cache = second.digestCache();
    QHash<QString, DigestCache::Entry> aged;
    for (const QString &key : {QStringLiteral("./a.txt"), QStringLiteral("./sub/b.txt"),
                               QStringLiteral("./TavroluneLauncher.bak")}) {
        QVERIFY(cache.find(key));
        DigestCache::Entry entry = *cache.find(key);
        entry.recordedNs += 5 * DigestCache::kRacyWindowNs;
        aged.insert(key, entry);
    }
    cache.replaceAll(aged);
    const ManifestMap sums = collect(second, fileidentity::FileSystemKind(kind));

    QCOMPARE(second.filesHashedLastCollection(), hashedAgain);
    QCOMPARE(sums.value(QStringLiteral("./sub/b.txt")), md5("b, longer now"));
    const Result<ManifestMap> read = second.read();
    QVERIFY(read);
    QCOMPARE(read->value(QStringLiteral("./sub/b.txt")), md5("b, longer now"));
}

// A folder in the list's place is never deleted for the player: the digests are made and given
// back, only their record is missing.
void TestChecksumsFile::collectLeavesAFolderInItsPlace()
{
    TestInstallation inst;
    inst.write(QStringLiteral("a.txt"), "a");
    inst.write(QStringLiteral("checksums.dat/kept.txt"), "the player's");
    ChecksumsFile file;
    QVERIFY(ChecksumsFile::isDirectory());

    const ManifestMap sums = collect(file, fileidentity::FileSystemKind::Other);

    QCOMPARE(sums.value(QStringLiteral("./a.txt")), md5("a"));
    QCOMPARE(inst.read(QStringLiteral("checksums.dat/kept.txt")), QByteArray("the player's"));
    QVERIFY(file.forget(sums, {QStringLiteral("./a.txt")}));
    QCOMPARE(inst.read(QStringLiteral("checksums.dat/kept.txt")), QByteArray("the player's"));
}

QTEST_GUILESS_MAIN(TestChecksumsFile)
#include "test_checksumsfile.moc"
