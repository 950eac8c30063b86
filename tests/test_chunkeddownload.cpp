#include <QtTest>

#include <QCryptographicHash>

#include <atomic>
#include <memory>

#include "core/messages.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/chunkeddownload.h"
#include "functional/updater/chunkmap.h"
#include "functional/updater/downloadthread.h"
#include "functional/updater/ed25519.h"
#include "functional/updater/partstore.h"
#include "functional/updater/releasestatement.h"
#include "net/httpclient.h"
#include "support/fakebuildserver.h"
#include "support/testenv.h"
#include "support/testserver.h"

// Large files brought up to date from their old version: the chunk map and the ranges over a
// real HTTP server, through the download batch as the update check runs it, and every way the
// chunks can fail, each of which must end in the whole file, fetched once.
class TestChunkedDownload : public QObject
{
    Q_OBJECT
private slots:
    void batch_data();
    void batch();
    void resumedAfterStop();
    void mapRefusedOnItsHeader();
};

namespace
{

constexpr qint64 kMiB = 1 << 20;
const QString kKey = QStringLiteral("./data/big.pak");

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

ChunkMap mapOf(const QByteArray &data)
{
    ChunkMapBuilder builder;
    builder.add(data.constData(), size_t(data.size()));
    return builder.finish();
}

// How the server treats maps and ranges.
enum class Mode {
    Normal,         // the map, and ranges answered as asked
    NoMap,          // 404 for the map
    DamagedMap,     // a byte of the map flipped
    IgnoresRange,   // the whole file, with 200, whatever Range says
    BadChunk,       // a byte flipped in every range that is not the whole rest of the file
    MapOfOtherFile, // map and ranges describe other bytes than the manifest's file
    SwappedChunks,  // two of the old file's chunks swapped in the map
    OldFileChanges, // the installed old file is written over when the first range is asked for
    HeadLies,       // HEAD and the map claim 137 MB, the map repeating the old file's chunks
};

constexpr qint64 kLiedSize = 137000000;

// Readies `server` to serve `file` under kKey, with its chunk map, as `mode` says. `oldFile` and
// `oldPath`: the installed version and where it lies.
void serveBigFile(FakeBuildServer &server, Mode mode, const QByteArray &file,
                  const QByteArray &oldFile = {}, const QString &oldPath = {})
{
    Served served;
    served.body = file;
    served.mode = mode == Mode::IgnoresRange ? Served::IgnoresRange : Served::Ranges;
    QByteArray mapped = file;
    if (mode == Mode::MapOfOtherFile) {
        mapped.replace(int(3 * kMiB), 4096, randomBytes(4096, 99));
        served.boundedRangeSource = mapped;
    }
    served.flipBoundedRanges = mode == Mode::BadChunk;
    if (mode == Mode::OldFileChanges && !oldPath.isEmpty()) {
        // Written over in place, as another program would: the launcher's open handle sees
        // the new bytes.
        auto done = std::make_shared<std::atomic<bool>>(false);
        served.onRequest = [oldPath, done](const httplib::Request &req) {
            if (!req.has_header("Range") || done->exchange(true))
                return;
            QFile old(oldPath);
            if (old.open(QIODevice::ReadWrite))
                old.write(randomBytes(old.size(), 55));
        };
    }
    ChunkMap map = mapOf(mapped);
    if (mode == Mode::SwappedChunks) // both far from the changes, so both in the old file
        std::swap(map.chunks[5], map.chunks[6]);
    if (mode == Mode::HeadLies) {
        const std::vector<ChunkMap::Chunk> old = mapOf(oldFile).chunks;
        map.chunks.clear();
        map.fileSize = 0;
        for (size_t i = 0; map.fileSize < kLiedSize; i = (i + 1) % old.size()) {
            map.chunks.push_back(old[i]);
            map.fileSize += old[i].length;
        }
        served.headLength = map.fileSize;
    }
    map.md5 = QCryptographicHash::hash(file, QCryptographicHash::Md5);
    QByteArray text = map.serialize();
    if (mode == Mode::DamagedMap)
        text[200] = char(text[200] ^ 1);
    server.serve(DownloadThread::downloadPath(kKey), served);
    if (mode != Mode::NoMap)
        server.serveChunkMap(md5(file), text);
}

// Publishes a signed release of the launcher build and `file` (under kKey) beside them: the
// manifest, the file table, the statement and its signature by `key`.
void serveSignedRelease(FakeBuildServer &server, const QByteArray &launcher, const QByteArray &file,
                        const ed25519::PrivateKey &key)
{
    const QString fileMd5 = md5(file);
    const QByteArray manifest = "{\"./TavroluneLauncher.exe\":\"" + md5(launcher).toLatin1() +
                                "\",\"" + kKey.toLatin1() + "\":\"" + fileMd5.toLatin1() + "\"}";
    const QByteArray table = release::formatFiles(
        {{QStringLiteral("./TavroluneLauncher.exe"), release::Pin::of(launcher)},
         {kKey, release::Pin::of(file)}});
    release::Statement statement;
    statement.version = 1;
    statement.expires = QDateTime::currentSecsSinceEpoch() + 30 * 86400;
    statement.updates = release::Pin::of(manifest);
    statement.files = release::Pin::of(table);
    const QByteArray text = statement.serialize();
    const QByteArray signature = release::formatSignatures({{key.publicKey(), key.sign(text)}});
    server.serveManifest(manifest);
    server.serveFixed("/release", text);
    server.serveFixed("/release.sig", signature);
    server.serveFixed("/release-files", table);
}

// Progress values in the order sent, on the percent scale.
class ProgressLog : public QObject
{
public:
    explicit ProgressLog(CheckUpdatesThread *worker)
    {
        connect(worker, &CheckUpdatesThread::change_progress_bar, this, [this](int v, int m) {
            if (m == 100)
                values << v;
        });
        connect(worker, &CheckUpdatesThread::change_status_text, this, [this](const QString &t) {
            if (t.startsWith(QLatin1String("Downloading")))
                lastStatus = t;
        });
    }
    QList<int> values;
    QString lastStatus; // of the batch's own texts
};

} // namespace

void TestChunkedDownload::batch_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("oldInstalled");
    QTest::addColumn<bool>("chunksUsed");
    QTest::addColumn<bool>("signedRelease"); // a whole check with RELEASE_KEYS set

    for (const bool isSigned : {false, true}) {
        const auto row = [isSigned](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable((isSigned ? QStringLiteral("signed: ") : QString()) +
                                            QLatin1String(name)));
        };
        row("map and ranges") << int(Mode::Normal) << true << true << isSigned;
        row("no old version") << int(Mode::Normal) << false << false << isSigned;
        row("no map") << int(Mode::NoMap) << true << false << isSigned;
        row("damaged map") << int(Mode::DamagedMap) << true << false << isSigned;
        row("server ignores Range") << int(Mode::IgnoresRange) << true << false << isSigned;
        row("a chunk fails its digest") << int(Mode::BadChunk) << true << false << isSigned;
        row("assembled file fails the manifest")
            << int(Mode::MapOfOtherFile) << true << false << isSigned;
        row("two old chunks swapped in the map")
            << int(Mode::SwappedChunks) << true << false << isSigned;
        row("old file changed on disk during the ranges")
            << int(Mode::OldFileChanges) << true << false << isSigned;
    }
    // The map's own length is held to the signed one: the 137 MB it claims are never written.
    QTest::newRow("signed: HEAD and map claim 137 MB")
        << int(Mode::HeadLies) << true << false << true;
}

// The file ends up right in every case; with chunks only the map and the ranges travel, and
// whatever fails, the whole file travels once at most, the progress never goes back, and the
// status text ends with the bytes that moved.
void TestChunkedDownload::batch()
{
    QFETCH(int, mode);
    QFETCH(bool, oldInstalled);
    QFETCH(bool, chunksUsed);
    QFETCH(bool, signedRelease);

    const QByteArray oldFile = randomBytes(20 * kMiB, 1);
    QByteArray newFile = oldFile;
    newFile.replace(int(2 * kMiB), 4096, randomBytes(4096, 2));
    newFile.replace(int(14 * kMiB), 4096, randomBytes(4096, 3));
    newFile.prepend(randomBytes(100, 4));

    TestInstallation installation;
    FakeBuildServer server;
    serveBigFile(server, Mode(mode), newFile, oldFile,
                 installation.path() + QStringLiteral("/data/big.pak"));
    const ed25519::PrivateKey key = ed25519::PrivateKey::generate();
    const QByteArray launcher = "launcher build";
    if (signedRelease)
        serveSignedRelease(server, launcher, newFile, key);
    QVERIFY(server.start());
    QList<QPair<QString, QString>> settings{{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}};
    if (signedRelease)
        settings.append({QStringLiteral("RELEASE_KEYS"), release::keyText(key.publicKey())});
    installation.writeSettings(settings);
    if (oldInstalled)
        installation.write(QStringLiteral("data/big.pak"), oldFile);
    CheckUpdatesThread worker(nullptr);
    ProgressLog progress(&worker);
    QSignalSpy notices(&worker, &CheckUpdatesThread::notice_signal);
    if (signedRelease) {
        installation.write(QStringLiteral("TavroluneLauncher.exe"), launcher);
        worker.start();
        QVERIFY(worker.wait(120000));
        QVERIFY2(!worker.failure(),
                 worker.failure() ? qPrintable(messages::text(*worker.failure())) : "");
        QCoreApplication::processEvents(); // what the worker's thread sent the window
    } else {
        worker.remote_sums.insert(kKey, md5(newFile));
        worker.download_updates({kKey}, false);
    }

    QVERIFY2(notices.isEmpty(), qPrintable(notices.value(0).value(0).toString()));
    QCOMPARE(md5(installation.read(QStringLiteral("data/big.pak"))), md5(newFile));
    const QStringList requests = server.bodies();
    const qint64 sent = server.bodyBytes();
    if (chunksUsed) {
        QVERIFY2(sent < newFile.size() / 10, qPrintable(requests.join(QLatin1Char(' '))));
        QVERIFY(requests.contains(QStringLiteral("map")));
        for (const QString &request : requests)
            QVERIFY2(!request.startsWith(QLatin1String("whole")), qPrintable(request));
        // What was counted is what moved: the map and the ranges, and the total agrees.
        QCOMPARE(worker.current_size, sent);
        QCOMPARE(worker.total_size, sent);
        QCOMPARE(progress.lastStatus, QStringLiteral("Downloading updates 0 / 0 MB"));
    } else {
        // Whatever went before, the whole file (or the rest after verified chunks) at most once,
        // and no more than 5 % on top.
        int whole = 0;
        for (const QString &request : requests)
            whole +=
                request.startsWith(QLatin1String("whole")) || request.endsWith(QLatin1Char('-'));
        QVERIFY2(whole <= 1 || mode == int(Mode::IgnoresRange),
                 qPrintable(requests.join(QLatin1Char(' '))));
        if (mode != int(Mode::IgnoresRange))
            QVERIFY2(sent <= qint64(newFile.size()) * 105 / 100,
                     qPrintable(QStringLiteral("%1 bytes: ").arg(sent) +
                                requests.join(QLatin1Char(' '))));
        QCOMPARE(requests.contains(QStringLiteral("map")),
                 oldInstalled && mode != int(Mode::NoMap));
    }
    for (int i = 1; i < progress.values.size(); ++i)
        QVERIFY2(
            progress.values[i] >= progress.values[i - 1],
            qPrintable(
                QStringLiteral("%1 after %2").arg(progress.values[i]).arg(progress.values[i - 1])));
    QVERIFY(!progress.values.isEmpty());
    QCOMPARE(progress.values.last(), 100);
    // Nothing is left in the part store.
    QVERIFY(QDir(PartStore::forInstallation().directory())
                .entryList(QDir::Files | QDir::NoDotAndDotDot)
                .isEmpty());
}

// A stop while the chunks arrive keeps the verified ones in the part; the next run asks only
// for what is still missing and builds the same file, moving little more than one run would.
void TestChunkedDownload::resumedAfterStop()
{
    // About 16 MiB of ranges, so that the bytes in flight at a stop are a small share of them.
    const QByteArray oldFile = randomBytes(48 * kMiB, 5);
    QByteArray newFile = oldFile;
    for (int i = 0; i < 48; ++i)
        newFile.replace(int(i * kMiB + 5000), 200 << 10, randomBytes(200 << 10, quint64(10 + i)));
    FakeBuildServer server;
    serveBigFile(server, Mode::Normal, newFile);
    QVERIFY(server.start());
    QTemporaryDir dir;
    const QString oldPath = dir.filePath(QStringLiteral("old.pak"));
    const QString partPath = dir.filePath(QStringLiteral("new.part"));
    {
        QFile file(oldPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(oldFile);
    }
    const QString fileUrl = server.baseUrl() + QStringLiteral("/build/data/big.pak");
    const QString mapUrl = server.baseUrl() + QLatin1Char('/') + ChunkMap::serverPath(md5(newFile));

    // An uninterrupted run, for comparison (into a part of its own).
    qint64 uninterrupted = 0;
    {
        HttpClient http;
        ChunkedDownload::ServerRanges ranges = ChunkedDownload::ServerRanges::Unknown;
        ChunkedDownload::Hooks hooks;
        hooks.moved = [&uninterrupted](qint64 n) { uninterrupted += n; };
        ChunkedDownload whole(http, {}, fileUrl, mapUrl, md5(newFile), newFile.size(), oldPath,
                              dir.filePath(QStringLiteral("other.part")), "data/big.pak", ranges,
                              hooks);
        QCOMPARE(whole.run(), ChunkedDownload::Outcome::Assembled);
    }

    qint64 moved = 0;
    {
        HttpClient http;
        ChunkedDownload::ServerRanges ranges = ChunkedDownload::ServerRanges::Unknown;
        ChunkedDownload::Hooks hooks;
        hooks.moved = [&moved](qint64 n) { moved += n; };
        hooks.stop = [&moved, uninterrupted] { return moved > uninterrupted / 2; };
        ChunkedDownload first(http, {}, fileUrl, mapUrl, md5(newFile), newFile.size(), oldPath,
                              partPath, "data/big.pak", ranges, hooks);
        QCOMPARE(first.run(), ChunkedDownload::Outcome::Stopped);
    }
    const qint64 kept = QFileInfo(partPath).size();
    QVERIFY(kept > 0);
    QVERIFY(kept < newFile.size());
    {
        QFile part(partPath);
        QVERIFY(part.open(QIODevice::ReadOnly));
        QVERIFY(part.readAll() == newFile.left(int(kept)));
    }
    {
        HttpClient http;
        ChunkedDownload::ServerRanges ranges = ChunkedDownload::ServerRanges::Unknown;
        ChunkedDownload::Hooks hooks;
        hooks.moved = [&moved](qint64 n) { moved += n; };
        ChunkedDownload second(http, {}, fileUrl, mapUrl, md5(newFile), newFile.size(), oldPath,
                               partPath, "data/big.pak", ranges, hooks);
        QCOMPARE(second.run(), ChunkedDownload::Outcome::Assembled);
        for (const QString &request : server.bodies())
            QVERIFY(!request.startsWith(QLatin1String("whole")));
    }
    QFile part(partPath);
    QVERIFY(part.open(QIODevice::ReadOnly));
    QVERIFY(part.readAll() == newFile);
    QVERIFY2(moved <= uninterrupted * 12 / 10,
             qPrintable(QStringLiteral("%1 against %2").arg(moved).arg(uninterrupted)));
}

// A map whose header already shows it is of no use (here: of another file) is dropped when the
// header arrives, not read to its end first: the launcher never holds a map's text whole, so its
// memory follows the chunks it keeps, and a server's long map costs no more than its header.
void TestChunkedDownload::mapRefusedOnItsHeader()
{
    const qint64 announced = qint64(7) << 30; // a map of about 8 MiB is allowed for it
    ChunkMap lie;
    lie.fileSize = announced;
    lie.md5 = QByteArray(16, 'x');
    lie.sha256 = QByteArray(32, 'y');
    ChunkMap::Chunk chunk;
    chunk.length = Chunker::kMinSize;
    for (qint64 at = 0; at < announced; at += chunk.length)
        lie.chunks.push_back(chunk);
    const std::string map = lie.serialize().toStdString();
    QVERIFY(qint64(map.size()) <= ChunkMap::maxSerializedSize(announced));
    TestServer server;
    server.server().Get(R"(/chunkmaps/(.*))",
                        [&map](const httplib::Request &, httplib::Response &res) {
                            res.set_content(map, "application/octet-stream");
                        });
    QVERIFY(server.start());
    const QString fileMd5 = md5(QByteArray("the file the manifest names"));
    HttpClient http;
    ChunkedDownload::Hooks hooks;
    qint64 moved = 0;
    hooks.moved = [&moved](qint64 n) { moved += n; };
    QTemporaryDir dir;
    ChunkedDownload::ServerRanges ranges = ChunkedDownload::ServerRanges::Unknown;
    ChunkedDownload download(http, {}, server.baseUrl() + QStringLiteral("/build/data/big.pak"),
                             server.baseUrl() + QLatin1Char('/') + ChunkMap::serverPath(fileMd5),
                             fileMd5, announced, dir.filePath(QStringLiteral("old.pak")),
                             dir.filePath(QStringLiteral("new.part")), "data/big.pak", ranges,
                             hooks);
    QCOMPARE(download.run(), ChunkedDownload::Outcome::WholeFile);
    QVERIFY(download.failure());
    QCOMPARE(download.failure()->code, ErrorCode::ChunkMapDamaged);
    QVERIFY2(moved < qint64(map.size()) / 8,
             qPrintable(QStringLiteral("%1 of a map of %2 bytes").arg(moved).arg(map.size())));
}

QTEST_GUILESS_MAIN(TestChunkedDownload)
#include "test_chunkeddownload.moc"
