#include <QtTest>

#include <QCryptographicHash>

#include "core/canceltoken.h"
#include "core/platformqt.h"
#include "core/result.h"
#include "functional/updater/downloadbatch.h"
#include "functional/updater/manifestkey.h"
#include "functional/updater/updateenvironment.h"
#include "net/httpclient.h"
#include "support/fakebuildserver.h"
#include "support/testenv.h"

// A download batch on the test's own thread, built from an environment of the test's and heard
// only through its events: no worker, no window, no signal.
class TestDownloadBatch : public QObject
{
    Q_OBJECT
private slots:
    void eachKeyReportsItsOutcome_data();
    void eachKeyReportsItsOutcome();
    void failureKeepsItsCause_data();
    void failureKeepsItsCause();
    void tooLittleSpaceFetchesNothing();
    void heldFileWaitsThroughTheEnvironment();
    void stopEndsTheKey();
};

namespace
{

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// One batch's world: an installation as the working directory, its settings naming a fake
// build server, and what the batch reported, in order.
struct World {
    World()
    {
        started = server.start();
        installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
        environment.partStore = PartStore(installation.cacheDir() + QStringLiteral("/parts"));
    }

    void publish(const QString &key, const QByteArray &body, Served::Mode mode = Served::Normal)
    {
        Served served;
        served.body = body;
        served.mode = mode;
        served.status = 404; // for Served::Status
        if (mode == Served::HeadLength)
            served.headLength = body.size() / 2;
        server.serve(ManifestKey(key).downloadPath(), served);
        remote.insert(key, md5(body));
    }

    DownloadBatch::Events events()
    {
        DownloadBatch::Events e;
        e.expected = [this](qint64 delta) { expected += delta; };
        e.received = [this](qint64 bytes) { received += bytes; };
        e.holderWait = [this](const Error &waiting) {
            heard << QStringLiteral("waiting %1 %2").arg(int(waiting.code)).arg(waiting.detail);
        };
        e.holderWaitOver = [this] { heard << QStringLiteral("waited"); };
        e.wontFit = [this](const Error &notice) { notices << notice; };
        e.failed = [this](const QString &key, const Error &failure) {
            failures.insert(key, failure.code);
            causes.insert(key, failure.causes.empty() ? ErrorCode::Cancelled
                                                      : failure.causes.front().code);
        };
        e.committed = [this](const QString &path, const QByteArray &digest) {
            heard << QStringLiteral("committed %1 %2").arg(path, QString::fromLatin1(digest));
        };
        e.stopRequested = [this] { return stop; };
        return e;
    }

    // Runs the keys as the worker does: prepare, then each key in list order.
    QList<bool> run(const QStringList &keys)
    {
        DownloadBatch batch(environment, remote, nullptr, http, events());
        prepared = batch.prepare(keys);
        QList<bool> accepted;
        if (prepared)
            for (const QString &key : keys)
                accepted << batch.download(key);
        return accepted;
    }

    TestInstallation installation;
    FakeBuildServer server;
    bool started = false;
    UpdateEnvironment environment = UpdateEnvironment::system();
    ManifestMap remote;
    CancelToken cancel;
    HttpClient http{cancel};
    bool stop = false;

    bool prepared = false;
    qint64 expected = 0;
    qint64 received = 0;
    QStringList heard;
    QList<Error> notices;
    QHash<QString, ErrorCode> failures;
    QHash<QString, ErrorCode> causes; // the first cause of each failure (Cancelled: none)
};

} // namespace

Q_DECLARE_METATYPE(Served::Mode)
Q_DECLARE_METATYPE(ErrorCode)

// A good file beside one that fails in each way the batch tells apart: the failure is the
// failing key's alone, as a code, and the good file is committed, counted and expected alike.
void TestDownloadBatch::eachKeyReportsItsOutcome_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Served::Mode>("mode");
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<ErrorCode>("failure");

    QTest::newRow("missing on the server")
        << "./gone.bin" << Served::Status << true << ErrorCode::DownloadStatus;
    QTest::newRow("another file's digest")
        << "./other.bin" << Served::Normal << false << ErrorCode::DigestMismatch;
    QTest::newRow("longer than HEAD said")
        << "./long.bin" << Served::HeadLength << true << ErrorCode::DownloadStep;
    QTest::newRow("outside the installation")
        << "./dir/../../out.bin" << Served::Normal << true << ErrorCode::UnsafeKey;
}

void TestDownloadBatch::eachKeyReportsItsOutcome()
{
    QFETCH(QString, key);
    QFETCH(Served::Mode, mode);
    QFETCH(bool, rightDigest);
    QFETCH(ErrorCode, failure);
    World w;
    QVERIFY(w.started);
    const QByteArray good(5000, 'g');
    w.publish(QStringLiteral("./good.bin"), good);
    w.publish(key, QByteArray(3000, 'b'), mode);
    if (!rightDigest)
        w.remote.insert(key, md5("something else"));

    const QList<bool> accepted = w.run({key, QStringLiteral("./good.bin")});

    QCOMPARE(accepted, (QList<bool>{false, true}));
    QCOMPARE(w.failures.keys(), QStringList{key});
    QCOMPARE(int(w.failures.value(key)), int(failure));
    QCOMPARE(w.heard, QStringList{QStringLiteral("committed good.bin %1").arg(md5(good))});
    QCOMPARE(w.installation.read(QStringLiteral("good.bin")), good);
    QVERIFY(!QFileInfo::exists(w.installation.path() + "/out.bin"));
    // The good file's bytes are counted once; what the failing key's server sent before it
    // failed may count too, but never more than it announced.
    QVERIFY2(w.received >= good.size() && w.received <= w.expected,
             qPrintable(QStringLiteral("%1 of %2").arg(w.received).arg(w.expected)));
}

// A refusal that follows from another keeps it as its cause, and the next key is fetched.
void TestDownloadBatch::failureKeepsItsCause_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<ErrorCode>("failure");
    QTest::addColumn<ErrorCode>("cause");
    // HEAD announces 1000 bytes; the body runs on past them by 64 MiB, and not one byte past
    // them is kept.
    QTest::newRow("a body past its announced size")
        << "./runaway.bin" << ErrorCode::DownloadStep << ErrorCode::BodyOverSize;
    // Another key of the manifest differs in letter case only: Windows would hold both as one
    // file. Only this one is fetched (the other is current), yet it is refused before any
    // request.
    QTest::newRow("a twin in letter case")
        << "./data/Map.pak" << ErrorCode::KeyUnwritable << ErrorCode::KeyCaseTwin;
}

void TestDownloadBatch::failureKeepsItsCause()
{
    QFETCH(QString, key);
    QFETCH(ErrorCode, failure);
    QFETCH(ErrorCode, cause);
    World w;
    QVERIFY(w.started);
    if (key == QLatin1String("./runaway.bin")) {
        Served runaway;
        runaway.body = QByteArray(1000 + (64 << 20) + 4096, 'r');
        runaway.mode = Served::HeadLength;
        runaway.headLength = 1000;
        w.server.serve(QStringLiteral("runaway.bin"), runaway);
        w.remote.insert(key, md5(runaway.body));
    } else {
        w.publish(key, QByteArray(100, 'a'));
        w.publish(QStringLiteral("./DATA/map.PAK"), QByteArray(100, 'b'));
    }
    w.publish(QStringLiteral("./next.bin"), QByteArray(10, 'n'));

    QCOMPARE(w.run({key, QStringLiteral("./next.bin")}), (QList<bool>{false, true}));

    QCOMPARE(int(w.failures.value(key)), int(failure));
    QCOMPARE(int(w.causes.value(key)), int(cause));
    QCOMPARE(w.installation.read(QStringLiteral("next.bin")), QByteArray(10, 'n'));
    QDir root(w.installation.path());
    QCOMPARE(root.entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"next.bin"});
    QVERIFY(!root.exists(QStringLiteral("data")));
    if (cause == ErrorCode::KeyCaseTwin)
        QVERIFY(!w.server.log().join('\n').contains(QStringLiteral("Map.pak")));
}

// A batch that cannot fit says so once, as a value, and asks for nothing but the sizes.
void TestDownloadBatch::tooLittleSpaceFetchesNothing()
{
    World w;
    QVERIFY(w.started);
    w.publish(QStringLiteral("./a.bin"), QByteArray(3 << 20, 'a'));
    w.publish(QStringLiteral("./b.bin"), QByteArray(2 << 20, 'b'));
    w.environment.freeSpace = [] { return qint64(4) << 20; };

    QVERIFY(w.run({QStringLiteral("./a.bin"), QStringLiteral("./b.bin")}).isEmpty());

    QVERIFY(!w.prepared);
    QCOMPARE(w.expected, qint64(5) << 20);
    QCOMPARE(w.notices.size(), 1);
    QCOMPARE(int(w.notices.first().code), int(ErrorCode::DiskFull));
    QCOMPARE(w.notices.first().detail, QStringLiteral("5"));
    QCOMPARE(w.notices.first().reason, QStringLiteral("4"));
    for (const QString &request : w.server.log())
        QVERIFY2(request.startsWith(QLatin1String("HEAD ")), qPrintable(request));
    QCOMPARE(w.received, qint64(0));
}

// A new file another program holds open is put in place once it lets go: the batch says what it
// waits for, pauses only through the environment, and says when the wait is over.
void TestDownloadBatch::heldFileWaitsThroughTheEnvironment()
{
    World w;
    QVERIFY(w.started);
    const QByteArray body(4000, 'h');
    w.publish(QStringLiteral("./held.pak"), body);
    int refusals = 2;
    w.environment.replaceFile = [&](const QString &source, const QString &target,
                                    bool *heldOpen) -> Status {
        if (refusals-- > 0) {
            *heldOpen = true;
            return Error{ErrorCode::SystemRefused, QStringLiteral("system error 32"), {}};
        }
        return fileops::tryReplaceFile(source, target, heldOpen);
    };
    QList<int> paused;
    w.environment.heldFileWait = {[&](int ms) {
                                      paused << ms;
                                      return true;
                                  },
                                  30000};

    QCOMPARE(w.run({QStringLiteral("./held.pak")}), QList<bool>{true});

    QCOMPARE(paused,
             (QList<int>{DownloadBatch::kHeldFirstPauseMs, 2 * DownloadBatch::kHeldFirstPauseMs}));
    QCOMPARE(
        w.heard,
        (QStringList{QStringLiteral("waiting %1 held.pak").arg(int(ErrorCode::WaitingForHolder)),
                     QStringLiteral("waited"),
                     QStringLiteral("committed held.pak %1").arg(md5(body))}));
    QCOMPARE(w.installation.read(QStringLiteral("held.pak")), body);
}

// A stop heard while a body arrives ends that key as stopped; nothing of it is put in place.
void TestDownloadBatch::stopEndsTheKey()
{
    World w;
    QVERIFY(w.started);
    w.publish(QStringLiteral("./big.bin"), QByteArray(1 << 20, 's'));
    DownloadBatch::Events events = w.events();
    const auto counted = events.received;
    events.received = [&](qint64 bytes) {
        counted(bytes);
        w.stop = true;
    };
    DownloadBatch batch(w.environment, w.remote, nullptr, w.http, events);
    QVERIFY(batch.prepare({QStringLiteral("./big.bin")}));

    QVERIFY(!batch.download(QStringLiteral("./big.bin")));

    QCOMPARE(int(w.failures.value(QStringLiteral("./big.bin"))), int(ErrorCode::DownloadStep));
    QVERIFY(!w.installation.exists(QStringLiteral("big.bin")));
    QVERIFY(w.received > 0 && w.received < (1 << 20));
}

QTEST_GUILESS_MAIN(TestDownloadBatch)
#include "test_downloadbatch.moc"
