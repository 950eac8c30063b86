#include <QtTest>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QStorageInfo>

#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/messages.h"
#include "core/platformqt.h"
#include "functional/updater/checksums.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/chunkmap.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/downloadthread.h"
#include "functional/updater/filesink.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/partstore.h"
#include "net/httpclient.h"
#include "support/cuttingproxy.h"
#include "support/environment.h"
#include "support/fakebuildserver.h"
#include "support/gate.h"
#include "support/localservices.h"
#include "support/stdoutcapture.h"
#include "support/testenv.h"
#include "support/testserver.h"

#ifdef Q_OS_WIN
// After the test servers' headers, which bring in winsock2.h, as windows.h asks.
#include <windows.h>
#endif

namespace
{

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray pattern(qint64 size, char seed = 'a')
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(seed + (i * 7 + i / 251) % 23);
    return data;
}

// Records what the worker sends the window, in order, as short texts.
class Recorder : public QObject
{
public:
    explicit Recorder(CheckUpdatesThread *worker)
    {
        connect(worker, &CheckUpdatesThread::change_progress_bar_visibility, this, [this](bool v) {
            events << (v ? QStringLiteral("visible:true") : QStringLiteral("visible:false"));
        });
        connect(worker, &CheckUpdatesThread::change_progress_bar, this,
                [this](int v, int m) { events << QStringLiteral("progress:%1/%2").arg(v).arg(m); });
        connect(worker, &CheckUpdatesThread::change_status_text, this,
                [this](const QString &t) { events << QStringLiteral("status:") + t; });
        connect(worker, &CheckUpdatesThread::launcher_updated_signal, this,
                [this](const QString &v) { events << QStringLiteral("launcher:") + v; });
        connect(worker, &CheckUpdatesThread::notice_signal, this,
                [this](const QString &t) { notices << t; });
    }

    // The batch's own events: what comes before the re-hash of the installation.
    QStringList batch() const
    {
        QStringList out;
        for (const QString &e : events) {
            if (e == QLatin1String("status:Updating client"))
                break;
            out << e;
        }
        return out;
    }

    QStringList events;
    QStringList notices;
};

// The events a batch of files must send: the start, then for every chunk end the status
// text and the progress value, each only when it differs from the last one sent.
QStringList expectedEvents(const QList<QList<qint64>> &chunkEnds, qint64 total)
{
    QStringList out{QStringLiteral("visible:true"),
                    QStringLiteral("progress:0/%1").arg(total > INT_MAX ? 100 : total),
                    QStringLiteral("status:Downloading updates 0 / %1 MB").arg(total / 1048576)};
    QString lastStatus = out.at(2), lastProgress = out.at(1);
    qint64 done = 0;
    for (const auto &file : chunkEnds) {
        for (const qint64 end : file) {
            const QString status = QStringLiteral("status:Downloading updates %1 / %2 MB")
                                       .arg((done + end) / 1048576)
                                       .arg(total / 1048576);
            const QString progress = total > 0
                                         ? QStringLiteral("progress:%1/100")
                                               .arg(int(double(done + end) / double(total) * 100.0))
                                         : QStringLiteral("progress:0/0");
            if (status != lastStatus)
                out << (lastStatus = status);
            if (progress != lastProgress)
                out << (lastProgress = progress);
        }
        done += file.isEmpty() ? 0 : file.last();
    }
    return out;
}

QList<qint64> chunksOf(qint64 size)
{
    QList<qint64> ends;
    for (qint64 at = 2048; at < size; at += 2048)
        ends << at;
    if (size > 0)
        ends << size;
    return ends;
}

// Every file below the installation, relative, sorted.
// The files a batch left below root, apart from the checksums.dat that the re-hash after every
// batch writes (nestedDirectories checks what it lists).
QStringList filesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = QDir(root).relativeFilePath(it.next());
        if (file != QLatin1String("checksums.dat"))
            out << file;
    }
    out.sort();
    return out;
}

// The bytes of every file below `root` (none when it is empty or missing).
qint64 bytesBelow(const QString &root)
{
    qint64 total = 0;
    if (root.isEmpty())
        return 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// What the part store of the installation in the working directory holds.
QStringList partsKept()
{
    return filesBelow(PartStore::forInstallation().directory());
}

#ifdef Q_OS_WIN
// Another program's hold on a file, as an antivirus scanner or the search indexer takes it:
// reading, and letting others read, but neither rename nor delete it (no FILE_SHARE_DELETE).
class HeldOpen
{
public:
    HeldOpen() = default;
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;
    ~HeldOpen() { release(); }

    bool hold(const QString &path)
    {
        release();
        m_handle = CreateFileW(
            reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_handle != INVALID_HANDLE_VALUE;
    }
    void release()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};
#else
// POSIX renames over and away from open files: nothing to hold.
class HeldOpen
{
public:
    bool hold(const QString &) { return false; }
    void release() {}
};

mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

mode_t umaskNow()
{
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}
#endif

// One test's world: an installation directory as the working directory with its settings
// pointing at a fake update server, and a worker whose remote manifest the test fills.
struct World {
    explicit World(TestServer::Scheme scheme = TestServer::Scheme::Http) : server(scheme)
    {
        if (scheme != TestServer::Scheme::Http)
            qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
        started = server.start();
        installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    }

    // Publishes `body` under `key` (the remote manifest gets its digest).
    void publish(const QString &key, const Served &served)
    {
        server.serve(DownloadThread::downloadPath(key), served);
        worker.remote_sums.insert(key, md5(served.body));
    }

    TestInstallation installation;
    FakeBuildServer server;
    bool started = false;
    CheckUpdatesThread worker{nullptr};
    Recorder recorder{&worker};
};

Served normal(const QByteArray &body)
{
    Served s;
    s.body = body;
    return s;
}

// Readies `installation` for a whole check that finds only `keys` to download: the launcher
// is current and listed in checksums.dat. Returns the remote manifest (launcher first; the
// keys' digest is that of "whatever").
QByteArray launcherCurrentCheck(const TestInstallation &installation, const QStringList &keys)
{
    const QByteArray launcher = "launcher build";
    installation.write(QStringLiteral("TavroluneLauncher.exe"), launcher);
    installation.write(QStringLiteral("checksums.dat"),
                       ".\\TavroluneLauncher.exe: " + md5(launcher).toLatin1() + "\n");
    QByteArray json = "{\"./TavroluneLauncher.exe\":\"" + md5(launcher).toLatin1() + '"';
    for (const QString &key : keys)
        json += ",\"" + key.toUtf8() + "\":\"" + md5("whatever").toLatin1() + '"';
    return json + '}';
}

// A worker that runs one batch on its own thread, as the update check does.
class BatchThread : public CheckUpdatesThread
{
public:
    explicit BatchThread(const QStringList &keys) : CheckUpdatesThread(nullptr), m_keys(keys) {}

protected:
    void run() override { download_updates(m_keys, false); }

private:
    QStringList m_keys;
};

// nginx with the repository's configuration over TLS (so HTTP/2), except that /build/a.bin is
// sent at `rate` (nginx's limit_rate), `extra` (server-level directives, locations) comes before
// the /build/ location, and each request's end is logged in the order the answers ended.
class SlowFirstNginx
{
public:
    // Over TLS with HTTP/2 unless `http2` is false (then plain HTTP/1.1).
    bool start(const QString &root, const QString &rate, QString *error,
               const QString &extra = QString(), bool http2 = true)
    {
#ifdef Q_OS_WIN
        // Wine starts a Linux program, but hands back no process to wait for or to stop, and
        // the configuration would need the Linux paths of every file.
        Q_UNUSED(root)
        Q_UNUSED(rate)
        Q_UNUSED(extra)
        Q_UNUSED(http2)
        *error = QStringLiteral("nginx is started as a Linux program");
        return false;
#endif
        QFile shipped(TAVROLUNE_SOURCE_DIR "/tools/nginx/update-server.conf.in");
        if (!shipped.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the shipped configuration");
            return false;
        }
        QString conf = QString::fromUtf8(shipped.readAll());
        m_log = m_dir.path() + QStringLiteral("/access.log");
        m_sentLog = m_dir.path() + QStringLiteral("/sent.log");
        conf.replace(
            QStringLiteral("access_log off;"),
            QStringLiteral(
                "log_format ended '$request_method $uri';\n"
                "    log_format sent '$bytes_sent $status $request_method $uri $http_range';\n"
                "    access_log %1 ended;\n"
                "    access_log %2 sent;")
                .arg(m_log, m_sentLog));
        conf.replace(QStringLiteral("location /build/ {"),
                     QStringLiteral("location = /build/a.bin { limit_rate %1; }\n"
                                    "        %2\n"
                                    "        location /build/ {")
                         .arg(rate, extra));
        const QString templateFile = m_dir.path() + QStringLiteral("/slow-first.conf.in");
        QFile out(templateFile);
        if (!conf.contains(QStringLiteral("limit_rate")) || !conf.contains(m_log) ||
            !out.open(QIODevice::WriteOnly) || out.write(conf.toUtf8()) <= 0) {
            *error = QStringLiteral("cannot make the slow-first configuration");
            return false;
        }
        out.close();
        qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
        return m_nginx.start(templateFile, root, http2, error);
    }
    QString url() const
    {
        return m_nginx.url();
    }
    // The GETs of /build/ in the order they ended.
    QStringList endedGets() const
    {
        QFile log(m_log);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split('\n').filter(QStringLiteral("GET /build/"));
    }

    // The bytes nginx sent (headers and bodies) for the requests it has logged.
    qint64 bytesSent() const
    {
        QFile log(m_sentLog);
        qint64 sum = 0;
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray &line : log.readAll().split('\n'))
                sum += line.split(' ').first().toLongLong();
        return sum;
    }
    // The Range headers of the GETs of /build/ nginx has logged ("-" for none).
    QStringList rangesOfGets() const
    {
        QFile log(m_sentLog);
        QStringList ranges;
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray &line : log.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() == 5 && fields[2] == "GET" && fields[3].startsWith("/build/"))
                    ranges << QString::fromLatin1(fields[4]);
            }
        return ranges;
    }
    // How many requests nginx has logged.
    int requestsLogged() const
    {
        QFile log(m_sentLog);
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
    }

private:
    QTemporaryDir m_dir;
    Nginx m_nginx;
    QString m_log, m_sentLog;
};

} // namespace

class TestDownloads : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void singleRun_data();
    void singleRun();
    void sequence_data();
    void sequence();
    void zeroLengthFile();
    void keyOrderAndSizes();
    void nestedDirectories();
    void encodedPathOnTheWire();
    void failures_data();
    void failures();
    void unsafeTargets_data();
    void unsafeTargets();
    void refusedAtItsTurnWhileArriving();
    void heldOpenByAnotherProgram_data();
    void heldOpenByAnotherProgram();
    void checksumsStayTrueWhileABatchRuns();
    void launcherBatch_data();
    void launcherBatch();
    void executeBits_data();
    void executeBits();
    void notEnoughDiskSpace();
    void keptBytesCountOnce_data();
    void keptBytesCountOnce();
    void diskSpace_data();
    void diskSpace();
    void waitForOutstandingDownloads_data();
    void waitForOutstandingDownloads();
    void batchOnItsOwnThread();
    void checkAndBatchShareOneConnection();
    void interruptedMidFile_data();
    void interruptedMidFile();
    void resume_data();
    void resume();
    void keptParts_data();
    void keptParts();
    void stalePartsGoAtTheNextCheck();
    void partsOnAnotherVolume_data();
    void partsOnAnotherVolume();
    void partsVolumeTooSmall();
    void leftoversGoBeforeTheCheck_data();
    void leftoversGoBeforeTheCheck();
    void unusablePart_data();
    void unusablePart();
    void commitHookHearsOfVerifiedFiles();
    void verifiedFilesNotReadAgain_data();
    void verifiedFilesNotReadAgain();
    void batchOverHttp2();
    void lyingKeysAheadFailAlone();
    void goawayMidBatch();
    void goawayWithRequestsWaiting_data();
    void goawayWithRequestsWaiting();
    void goawayBehindALongAnswer();
    void rangeIgnored_data();
    void rangeIgnored();
    void connectionCutMidBody_data();
    void connectionCutMidBody();
    // Cancels every HTTP client of the process for good, so it runs last.
    void interruptedSinkKeepsEveryByte();
    void stoppedWithBodiesAhead();
    void closingTheWindowMidDownload();
};

void TestDownloads::initTestCase()
{
    QVERIFY(TestCa::instance().ok());
}

void TestDownloads::singleRun_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("requests");
    QTest::newRow("accepted") << "./dir/file.txt" << true << true << 1;
    QTest::newRow("digest mismatch") << "./dir/file.txt" << false << false << 1;
    QTest::newRow("fails the confinement test") << "./dir/../../file.txt" << true << false << 0;
}

void TestDownloads::singleRun()
{
    QFETCH(QString, key);
    QFETCH(bool, rightDigest);
    QFETCH(bool, accepted);
    QFETCH(int, requests);
    World w;
    QVERIFY(w.started);
    w.publish(key, normal("content"));
    if (!rightDigest)
        w.worker.remote_sums.insert(key, md5("other content"));

    DownloadThread download(&w.worker);
    QSignalSpy stops(&download, &DownloadThread::stopsignal);
    QCOMPARE(download.run(key), accepted);

    QCOMPARE(stops.size(), 1);
    QCOMPARE(stops.first().first().toString(), QStringLiteral("finished"));
    QCOMPARE(w.server.log().size(), requests);
    QCOMPARE(w.installation.read(QStringLiteral("dir/file.txt")),
             accepted ? QByteArray("content") : QByteArray());
    QCOMPARE(filesBelow(w.installation.path()).size(), accepted ? 1 : 0);
}

void TestDownloads::sequence_data()
{
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<int>("split");        // first file arrives in two pieces at this byte
    QTest::addColumn<qint64>("announced"); // -1: the real sizes; otherwise HEAD's claim
    QTest::addColumn<QStringList>("mustContain");

    const auto http = int(TestServer::Scheme::Http);
    const auto https = int(TestServer::Scheme::Https);
    QTest::newRow("3 x 1048576 bytes")
        << http << QList<qint64>{3145728} << 0 << qint64(-1)
        << QStringList{"status:Downloading updates 1 / 3 MB", "progress:33/100",
                       "status:Downloading updates 3 / 3 MB", "progress:100/100"};
    QTest::newRow("3 x 1048576 bytes over https")
        << https << QList<qint64>{3145728} << 0 << qint64(-1)
        << QStringList{"status:Downloading updates 3 / 3 MB", "progress:100/100"};
    QTest::newRow("29 of 100 bytes is 28") << http << QList<qint64>{100} << 29 << qint64(-1)
                                           << QStringList{"progress:28/100", "progress:100/100"};
    QTest::newRow("1048575 bytes are 0 MB")
        << http << QList<qint64>{1048575, 1} << 0 << qint64(-1)
        << QStringList{"status:Downloading updates 0 / 1 MB", "progress:99/100",
                       "status:Downloading updates 1 / 1 MB", "progress:100/100"};
    QTest::newRow("several files") << https << QList<qint64>{70000, 5, 300000} << 0 << qint64(-1)
                                   << QStringList{"progress:100/100"};
    QTest::newRow("HEAD without Content-Length counts 0, bar stays busy")
        << http << QList<qint64>{50000} << 0 << qint64(0) << QStringList{};
    QTest::newRow("total beyond 2^31 - 1")
        << http << QList<qint64>{4000} << 0 << qint64(3000000000) << QStringList{};
}

void TestDownloads::sequence()
{
    QFETCH(int, scheme);
    QFETCH(QList<qint64>, sizes);
    QFETCH(int, split);
    QFETCH(qint64, announced);
    QFETCH(QStringList, mustContain);

    World w{TestServer::Scheme(scheme)};
    QVERIFY(w.started);
    QStringList keys;
    QList<QList<qint64>> chunkEnds;
    qint64 total = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        const QString key = QStringLiteral("./f%1.bin").arg(i);
        Served s = normal(pattern(sizes.at(i), char('a' + i)));
        if (i == 0 && split) {
            s.mode = Served::Split;
            s.split = split;
        }
        if (announced >= 0) {
            s.mode = announced ? Served::HeadLength : Served::NoHeadLength;
            s.headLength = announced;
        }
        w.publish(key, s);
        keys << key;
        chunkEnds << (i == 0 && split ? QList<qint64>{split, sizes.at(i)} : chunksOf(sizes.at(i)));
        total += announced >= 0 ? 0 : sizes.at(i);
    }
    if (announced >= 0)
        total = announced * sizes.size();

    w.worker.download_updates(keys, false);

    QCOMPARE(w.worker.total_size, total);
    QCOMPARE(w.recorder.batch(), expectedEvents(chunkEnds, total));
    for (const QString &event : mustContain)
        QVERIFY2(w.recorder.batch().contains(event), qPrintable(event));
    for (int i = 0; i < sizes.size(); ++i)
        QCOMPARE(w.installation.read(QStringLiteral("f%1.bin").arg(i)),
                 pattern(sizes.at(i), char('a' + i)));
    QVERIFY(w.recorder.notices.isEmpty());
    QCOMPARE(w.worker.current_size, std::accumulate(sizes.begin(), sizes.end(), qint64(0)));
    QCOMPARE(w.worker.current_threads.loadAcquire(), 0);
}

void TestDownloads::zeroLengthFile()
{
    World w;
    QVERIFY(w.started);
    w.publish(QStringLiteral("./empty.dat"), normal(QByteArray()));

    w.worker.download_updates({QStringLiteral("./empty.dat")}, false);

    QCOMPARE(w.recorder.batch(),
             (QStringList{"visible:true", "progress:0/0", "status:Downloading updates 0 / 0 MB"}));
    QVERIFY(w.installation.exists(QStringLiteral("empty.dat")));
    QCOMPARE(w.installation.read(QStringLiteral("empty.dat")), QByteArray());
    QCOMPARE(filesBelow(w.installation.path()), QStringList{"empty.dat"});
    QVERIFY(w.recorder.notices.isEmpty());
}

void TestDownloads::keyOrderAndSizes()
{
    World w;
    QVERIFY(w.started);
    w.publish(QStringLiteral("./b.bin"), normal(pattern(5000, 'b')));
    w.publish(QStringLiteral("./c.bin"), normal(pattern(7000, 'c')));

    w.worker.download_updates({QStringLiteral("./b.bin"), QStringLiteral("./c.bin")}, false);

    QCOMPARE(w.server.log(), (QStringList{"HEAD /build/b.bin", "HEAD /build/c.bin",
                                          "GET /build/b.bin", "GET /build/c.bin"}));
    QCOMPARE(w.worker.total_size, qint64(12000));
    QCOMPARE(w.recorder.batch().mid(1, 2),
             (QStringList{"progress:0/12000", "status:Downloading updates 0 / 0 MB"}));
}

void TestDownloads::nestedDirectories()
{
    World w;
    QVERIFY(w.started);
    const QByteArray body = pattern(3000);
    w.publish(QStringLiteral("./new/deeper/file.pak"), normal(body));

    w.worker.download_updates({QStringLiteral("./new/deeper/file.pak")}, false);

    QVERIFY(QFileInfo(w.installation.path() + "/new/deeper").isDir());
    QCOMPARE(w.installation.read(QStringLiteral("new/deeper/file.pak")), body);
    QCOMPARE(filesBelow(w.installation.path()), QStringList{"new/deeper/file.pak"});
    // The re-hash after the batch lists the new file under its backslash key.
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    QVERIFY(w.installation.read(QStringLiteral("checksums.dat"))
                .contains(".\\new\\deeper\\file.pak: " + digest));
}

void TestDownloads::encodedPathOnTheWire()
{
    World w(TestServer::Scheme::Https);
    QVERIFY(w.started);
    // '?' would be the other query character, but Windows allows it in no name.
    const QString key = QStringLiteral("./dir one/50% a&b#c \u00e4\u00df.txt");
    const QByteArray body = pattern(1234);
    w.publish(key, normal(body));

    w.worker.download_updates({key}, false);

    const QString wire = QStringLiteral("/build/dir%20one/50%25%20a%26b%23c%20%C3%A4%C3%9F.txt");
    QCOMPARE(w.server.log(), (QStringList{"HEAD " + wire, "GET " + wire}));
    QCOMPARE(w.installation.read(QStringLiteral("dir one/50% a&b#c \u00e4\u00df.txt")), body);
}

void TestDownloads::failures_data()
{
    QTest::addColumn<int>("scheme");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("wrongDigest");
    QTest::addColumn<bool>("oldFile");   // the target exists before the batch
    QTest::addColumn<bool>("requested"); // whether a GET reaches the server

    const auto http = int(TestServer::Scheme::Http);
    const auto https = int(TestServer::Scheme::Https);
    QTest::newRow("digest mismatch, old file kept")
        << http << int(Served::Normal) << 200 << true << true << true;
    QTest::newRow("digest mismatch, new file")
        << http << int(Served::Normal) << 200 << true << false << true;
    QTest::newRow("404") << http << int(Served::Status) << 404 << false << false << true;
    QTest::newRow("500, old file kept")
        << http << int(Served::Status) << 500 << false << true << true;
    QTest::newRow("connection cut mid-body")
        << http << int(Served::CutMidBody) << 200 << false << true << true;
    QTest::newRow("connection cut mid-body over https")
        << https << int(Served::CutMidBody) << 200 << false << false << true;
    QTest::newRow("redirect from https to http refused")
        << https << int(Served::RedirectToHttp) << 302 << false << true << true;
    // Its body is the answer curl keeps, so it is received and checked like any other.
    QTest::newRow("redirect that is not followed, first of the batch")
        << http << int(Served::BlankedLocation) << 302 << false << false << true;
    QTest::newRow("body trickles in")
        << http << int(Served::Trickle) << 200 << false << true << true;
}

void TestDownloads::failures()
{
    QFETCH(int, scheme);
    QFETCH(int, mode);
    QFETCH(int, status);
    QFETCH(bool, wrongDigest);
    QFETCH(bool, oldFile);

    World w{TestServer::Scheme(scheme)};
    QVERIFY(w.started);
    // A rate window of a second, so a trickle is given up on at once.
    HttpOptions limits = w.worker.environment().httpLimits;
    limits.minRateSeconds = 1;
    changeEnvironment(w.worker,
                      [&](UpdateEnvironment &environment) { environment.httpLimits = limits; });
    const QString bad = QStringLiteral("./sub/dir/bad.bin");
    const QString good = QStringLiteral("./good.bin");
    Served s = normal(pattern(200000, 'x'));
    s.mode = Served::Mode(mode);
    s.status = status;
    w.publish(bad, s);
    if (wrongDigest)
        w.worker.remote_sums.insert(bad, md5("something else"));
    w.publish(good, normal(pattern(1000, 'g')));
    if (oldFile)
        w.installation.write(QStringLiteral("sub/dir/bad.bin"), "the old content");

    w.worker.download_updates({bad, good}, false);

    // The failed file left its target as it was and nothing else behind; the batch went on.
    QStringList expected{"good.bin"};
    if (oldFile) {
        QCOMPARE(w.installation.read(QStringLiteral("sub/dir/bad.bin")),
                 QByteArray("the old content"));
        expected << "sub/dir/bad.bin";
    }
    expected.sort();
    QCOMPARE(filesBelow(w.installation.path()), expected);
    if (!oldFile && (mode == Served::Status || mode == Served::RedirectToHttp))
        QVERIFY(!w.installation.exists(QStringLiteral("sub"))); // nothing touched the disk
    QCOMPARE(w.installation.read(QStringLiteral("good.bin")), pattern(1000, 'g'));
    // A body cut off with its connection is asked for once more, at once, and cut again.
    QCOMPARE(w.server.log().filter(QStringLiteral("GET ")).size(),
             mode == Served::CutMidBody ? 3 : 2);
    QCOMPARE(w.worker.current_threads.loadAcquire(), 0);
    QCOMPARE(w.recorder.notices.size(), 1);
    QVERIFY2(w.recorder.notices.first().startsWith(QStringLiteral("1 file could not be updated")),
             qPrintable(w.recorder.notices.first()));
    QVERIFY(w.recorder.notices.first().contains(QStringLiteral("sub/dir/bad.bin")));
    if (mode == Served::Trickle)
        QVERIFY2(w.recorder.notices.first().contains(QStringLiteral("sending too slowly")),
                 qPrintable(w.recorder.notices.first()));
}

void TestDownloads::unsafeTargets_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("setup");
    // Over HTTP/2 the key comes after another one, so it would go ahead of its turn: the
    // request must not be sent either way.
    QTest::addColumn<bool>("http2");
    const QList<std::array<QString, 3>> cases{
        {"directory linked outside", "./linked/evil.bin", "dirlink"},
        {"file is a link", "./victim.bin", "filelink"},
        {"target is a directory", "./adir", "dir"},
        {"parent is a file", "./afile/x.bin", "file"},
        {"dot-dot segment", "./../escape.bin", ""},
        {"absolute", "/tmp/escape.bin", ""},
        // Names checksums.dat could not carry: the NUL once cut the name short, so "./ok.bin"
        // itself was overwritten; the others read back as no key or another one.
        {"NUL", QString("./ok.bin") + QChar(0) + ".evil", ""},
        {"line break", "./two\nlines.bin", ""},
        {"control character", "./bell\a.bin", ""},
        {"separator of checksums.dat", "./name: more.bin", ""},
        // Names Windows cannot hold: a release must install there, so they are refused
        // everywhere. The stream would have written into ./ok.bin itself.
        {"alternate stream", "./ok.bin:hidden", ""},
        {"device name", "./CON", ""},
        {"device name with an extension", "./data/com1.pak", ""},
        {"device name as a directory", "./Nul/x.bin", ""},
        {"trailing dot", "./name.", ""},
        {"directory with a trailing blank", "./dir /x.bin", ""},
        {"character Windows forbids", "./what?.bin", ""},
    };
    for (const bool http2 : {false, true})
        for (const auto &c : cases)
            QTest::newRow(qPrintable(c[0] + (http2 ? " over HTTP/2" : "")))
                << c[1] << c[2] << http2;
}

void TestDownloads::unsafeTargets()
{
    QFETCH(QString, key);
    QFETCH(QString, setup);
    QFETCH(bool, http2);

#ifdef Q_OS_WIN
    if (setup.endsWith(QLatin1String("link")))
        QSKIP("Wine makes no symbolic links; needs a real Windows machine");
#endif
    World w;
    QVERIFY(w.started);
    QTemporaryDir outside;
    const QString root = w.installation.path();
    if (setup == "dirlink")
        QVERIFY(QFile::link(outside.path(), root + "/linked"));
    if (setup == "filelink") {
        QFile f(outside.path() + "/target.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("outside");
        f.close();
        QVERIFY(QFile::link(outside.path() + "/target.txt", root + "/victim.bin"));
    }
    if (setup == "dir")
        QVERIFY(QDir().mkpath(root + "/adir"));
    if (setup == "file")
        w.installation.write(QStringLiteral("afile"), "a file");
    const QStringList before = filesBelow(root);
    QStringList keys{key, QStringLiteral("./ok.bin")};
    if (http2)
        keys.prepend(QStringLiteral("./a.bin"));
    // nginx reads what it serves at each request: the tree is filled once it runs.
    QTemporaryDir served;
    SlowFirstNginx nginx;
    if (http2) {
        QString error;
        if (!nginx.start(served.path(), QStringLiteral("0"), &error))
            QSKIP(qPrintable(error));
        w.installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    }
    for (const QString &published : keys) {
        const QByteArray body = pattern(published == key ? 100 : 10);
        w.publish(published, normal(body));
        const QString file = served.path() + "/build/" + installpaths::relativePath(published);
        if (http2 && installpaths::passesConfinement(published) &&
            QDir().mkpath(QFileInfo(file).path())) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(body) == body.size());
        }
    }

    w.worker.download_updates(keys, false);

    QVERIFY(filesBelow(outside.path()).size() <= 1);
    if (setup == "filelink") {
        QFile f(outside.path() + "/target.txt");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("outside"));
        QVERIFY(QFileInfo(root + "/victim.bin").isSymLink());
    }
    QStringList after = before;
    after << "ok.bin";
    if (http2)
        after << "a.bin";
    after.sort();
    QCOMPARE(filesBelow(root), after);
    if (http2) {
        // nginx logs a request once its answer has gone out, which can be a moment after the
        // client holds the whole body.
        QTRY_VERIFY2(nginx.endedGets().contains(QStringLiteral("GET /build/ok.bin")),
                     qPrintable(nginx.endedGets().join(',')));
        const QStringList gets = nginx.endedGets();
        QVERIFY2(!gets.contains(QStringLiteral("GET /build/") + installpaths::relativePath(key)),
                 qPrintable(gets.join(',')));
    } else {
        QVERIFY(!w.server.log().contains(QStringLiteral("GET /build/") +
                                         QString::fromLatin1(DownloadThread::encodedPath(key))));
    }
    QCOMPARE(w.recorder.notices.size(), 1);
    QVERIFY(w.recorder.notices.first().startsWith(QStringLiteral("1 file could not be updated")));
}

// A key that went ahead of its turn safely and is refused when its turn comes (something took
// its place meanwhile) fails alone while its body is still arriving: its request ends with it,
// and the batch goes on with the next key.
void TestDownloads::refusedAtItsTurnWhileArriving()
{
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    const QStringList keys{"./a.bin", "./b.bin", "./c.bin"};
    CheckUpdatesThread worker(nullptr);
    for (int i = 0; i < keys.size(); ++i) {
        // b.bin takes 40 s at its rate: it is still arriving whenever its turn comes.
        const QByteArray body = pattern(i == 1 ? (2 << 20) : i * 100000 + 20000, char('a' + i));
        worker.remote_sums.insert(keys.at(i), md5(body));
        QFile file(root.path() + QStringLiteral("/build/") + keys.at(i).mid(2));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
    }
    SlowFirstNginx nginx;
    QString error;
    // c.bin, too, arrives slowly, so the batch is still taking in bodies after b.bin's turn.
    if (!nginx.start(root.path(), QStringLiteral("0"), &error,
                     QStringLiteral("location = /build/b.bin { limit_rate 50k; }\n"
                                    "        location = /build/c.bin { limit_rate 100k; }")))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    Recorder recorder(&worker);
    // As a.bin takes its place, a directory takes b.bin's.
    changeEnvironment(worker, [&](UpdateEnvironment &environment) {
        environment.commitHook = [&](const QString &path, const QByteArray &) {
            if (path == QLatin1String("a.bin"))
                QDir().mkpath(installation.path() + QStringLiteral("/b.bin"));
        };
    });

    worker.download_updates(keys, false);

    QCOMPARE(filesBelow(installation.path()), (QStringList{"a.bin", "c.bin"}));
    QVERIFY(QFileInfo(installation.path() + QStringLiteral("/b.bin")).isDir());
    QCOMPARE(md5(installation.read(QStringLiteral("c.bin"))), worker.remote_sums.value("./c.bin"));
    QCOMPARE(recorder.notices.size(), 1);
    QVERIFY2(recorder.notices.first().contains(QStringLiteral("b.bin")),
             qPrintable(recorder.notices.first()));
}

// Two keys that differ in letter case only would be one file on Windows, each download undoing
// the other's: neither is written, and the rest of the batch goes on.
// A new file that an antivirus scanner or the search indexer holds open for a moment cannot be
// renamed on Windows. The commit is tried again with growing pauses (the pauses are the test's:
// no real time passes) while the status says what the batch waits for; past the bound the key
// fails alone.
void TestDownloads::heldOpenByAnotherProgram_data()
{
    // "stand-in": a stand-in replace refuses; "target" and "new file": the system refuses, the
    // installed file or the new one really held open by another handle (Windows only).
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("refusals"); // how many commits the holder refuses (-1: all)
    QTest::addColumn<QList<int>>("pauses");
    const QList<int> untilTheBound{100,  200,  400,  800,  1600, 2000, 2000, 2000, 2000, 2000,
                                   2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 900};
    QTest::newRow("released after three tries") << "stand-in" << 3 << QList<int>{100, 200, 400};
    QTest::newRow("held past the bound") << "stand-in" << -1 << untilTheBound;
    QTest::newRow("target held open") << "target" << 2 << QList<int>{100, 200};
    QTest::newRow("new file held open") << "new file" << 1 << QList<int>{100};
    QTest::newRow("new file held past the bound") << "new file" << -1 << untilTheBound;
}

void TestDownloads::heldOpenByAnotherProgram()
{
    QFETCH(QString, holder);
    QFETCH(int, refusals);
    QFETCH(QList<int>, pauses);
    const bool standIn = holder == QLatin1String("stand-in");
#ifndef Q_OS_WIN
    if (!standIn)
        QSKIP("POSIX renames over and away from an open file; only Windows refuses");
#endif
    World w;
    QVERIFY(w.started);
    const QString held = QStringLiteral("./data/held.pak");
    w.publish(held, normal(pattern(5000, 'h')));
    w.publish(QStringLiteral("./ok.bin"), normal(pattern(10)));
    w.installation.write(QStringLiteral("data/held.pak"), "the old content");
    HeldOpen handle;
    if (holder == QLatin1String("target"))
        QVERIFY(handle.hold(w.installation.path() + QStringLiteral("/data/held.pak")));

    int refused = 0;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.replaceFile = [&](const QString &source, const QString &target,
                                      bool *heldOpen) -> Status {
            if (!target.endsWith(QLatin1String("held.pak")))
                return fileops::tryReplaceFile(source, target, heldOpen);
            if (standIn && (refusals < 0 || refused < refusals)) {
                ++refused;
                *heldOpen = true;
                return Error{ErrorCode::SystemRefused, QStringLiteral("system error 32"), {}};
            }
            // A scanner opens the new file the moment it is written.
            if (holder == QLatin1String("new file") && refused == 0 && !handle.hold(source))
                return Error{ErrorCode::SystemRefused, {}, {}};
            Status replaced = fileops::tryReplaceFile(source, target, heldOpen);
            if (!standIn && !replaced && *heldOpen)
                ++refused;
            return replaced;
        };
    });
    QList<int> paused;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.heldFileWait = {[&](int ms) {
                                        paused << ms;
                                        if (paused.size() == refusals)
                                            handle.release();
                                        return true;
                                    },
                                    30000};
    });

    w.worker.download_updates({held, QStringLiteral("./ok.bin")}, false);
    handle.release();

    QCOMPARE(paused, pauses);
    QCOMPARE(refused, refusals < 0 ? int(pauses.size()) + 1 : refusals);
    QVERIFY(w.recorder.batch().contains(
        QStringLiteral("status:Waiting for another program to release data/held.pak")));
    // The download status comes back once the wait is over.
    QVERIFY(w.recorder.batch().last().startsWith(QStringLiteral("status:Downloading updates")) ||
            w.recorder.batch().last().startsWith(QStringLiteral("progress:")));
    QCOMPARE(w.installation.read(QStringLiteral("ok.bin")), pattern(10));
    if (refusals < 0) {
        QCOMPARE(std::accumulate(pauses.begin(), pauses.end(), 0), 30000);
        QCOMPARE(w.installation.read(QStringLiteral("data/held.pak")),
                 QByteArray("the old content"));
        QCOMPARE(w.recorder.notices.size(), 1);
        QVERIFY2(w.recorder.notices.first().contains(
                     QStringLiteral("data/held.pak stayed in use by another program")),
                 qPrintable(w.recorder.notices.first()));
    } else {
        QCOMPARE(w.installation.read(QStringLiteral("data/held.pak")), pattern(5000, 'h'));
        QVERIFY(w.recorder.notices.isEmpty());
    }
    QCOMPARE(filesBelow(w.installation.path()), (QStringList{"data/held.pak", "ok.bin"}));
}

// Before the first file of a batch is replaced, checksums.dat no longer lists any key of the
// batch, so a batch cut short anywhere leaves no line that names a digest its file lacks.
void TestDownloads::checksumsStayTrueWhileABatchRuns()
{
    World w;
    QVERIFY(w.started);
    const TestInstallation &inst = w.installation;
    inst.write(QStringLiteral("TavroluneLauncher.exe"), "launcher");
    inst.write(QStringLiteral("a.bin"), "old a");
    inst.write(QStringLiteral("b.bin"), "kept b");
    const QByteArray launcherLine =
        ".\\TavroluneLauncher.exe: " + md5("launcher").toLatin1() + "\n";
    const QByteArray bLine = ".\\b.bin: " + md5("kept b").toLatin1() + "\n";
    const QByteArray before = launcherLine + ".\\a.bin: " + md5("old a").toLatin1() + "\n" + bLine;
    inst.write(QStringLiteral("checksums.dat"), before);
    w.worker.local_sums = checksums::parse(before);
    w.publish(QStringLiteral("./a.bin"), normal(pattern(5000)));
    w.publish(QStringLiteral("./c.bin"), normal(pattern(100)));
    QByteArray atFirstCommit;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.commitHook = [&](const QString &, const QByteArray &) {
            if (atFirstCommit.isNull())
                atFirstCommit = inst.read(QStringLiteral("checksums.dat"));
        };
    });

    w.worker.download_updates({QStringLiteral("./a.bin"), QStringLiteral("./c.bin")}, false);

    // The lines left are written again, with the system's text line end.
#ifdef Q_OS_WIN
    const QByteArray eol = "\r\n";
#else
    const QByteArray eol = "\n";
#endif
    QCOMPARE(atFirstCommit, launcherLine.chopped(1) + eol + bLine.chopped(1) + eol);
    // The collection after the batch writes the whole list again.
    ManifestMap after = checksums::parse(inst.read(QStringLiteral("checksums.dat")));
    QCOMPARE(after.value(QStringLiteral("./checksums.dat")), md5(atFirstCommit));
    after.remove(QStringLiteral("./checksums.dat"));
    ManifestMap expected;
    expected.insert(QStringLiteral("./TavroluneLauncher.exe"), md5("launcher"));
    expected.insert(QStringLiteral("./a.bin"), md5(pattern(5000)));
    expected.insert(QStringLiteral("./b.bin"), md5("kept b"));
    expected.insert(QStringLiteral("./c.bin"), md5(pattern(100)));
    QCOMPARE(after.size(), expected.size());
    for (const ManifestMap::Entry &entry : expected)
        QCOMPARE(after.value(entry.key), entry.digest);
    QVERIFY(w.recorder.notices.isEmpty());
}

void TestDownloads::launcherBatch_data()
{
    QTest::addColumn<bool>("matches");
    QTest::newRow("accepted: hand-over") << true;
    QTest::newRow("mismatch: no hand-over") << false;
}

void TestDownloads::launcherBatch()
{
    QFETCH(bool, matches);
    World w(TestServer::Scheme::Https);
    QVERIFY(w.started);
    const QString key = QStringLiteral("./TavroluneLauncher.exe");
    const QByteArray build = "\x7f"
                             "ELF the new build" +
                             pattern(5000);
    w.publish(key, normal(build));
    if (!matches)
        w.worker.remote_sums.insert(key, md5("another build"));
    w.installation.write(QStringLiteral("TavroluneLauncher.exe"), "the running build");

    w.worker.download_updates({key}, true);

    QCOMPARE(w.installation.read(QStringLiteral("TavroluneLauncher.exe")),
             QByteArray("the running build"));
    QCOMPARE(w.server.log().last(), QStringLiteral("GET /build/TavroluneLauncher.exe"));
    if (matches) {
        QCOMPARE(w.installation.read(QStringLiteral("TavroluneLauncher.bak")), build);
        QCOMPARE(w.recorder.events.last(), QStringLiteral("launcher:go"));
        QVERIFY(w.recorder.notices.isEmpty());
    } else {
        QVERIFY(!w.installation.exists(QStringLiteral("TavroluneLauncher.bak")));
        QVERIFY(!w.recorder.events.contains(QStringLiteral("launcher:go")));
        QCOMPARE(w.recorder.notices.size(), 1);
        QVERIFY(w.recorder.notices.first().startsWith(
            QStringLiteral("The new version of the launcher could not be downloaded")));
    }
    QCOMPARE(filesBelow(w.installation.path()).size(), matches ? 2 : 1);
}

void TestDownloads::executeBits_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("oldMode");  // 0: no file before
    QTest::addColumn<int>("expected"); // before the umask, for new files
    QTest::newRow("new ELF program") << QByteArray("\x7f"
                                                   "ELF\x02\x01\x01 rest")
                                     << 0 << 0777;
    QTest::newRow("new script") << QByteArray("#!/bin/sh\necho hi\n") << 0 << 0777;
    QTest::newRow("new data file") << QByteArray("just data") << 0 << 0666;
    QTest::newRow("new file starting like ELF but short") << QByteArray("\x7f"
                                                                        "EL")
                                                          << 0 << 0666;
    QTest::newRow("replaced file keeps 0600") << QByteArray("#!/bin/sh\n") << 0600 << 0600;
    QTest::newRow("replaced file keeps 0755") << QByteArray("data") << 0755 << 0755;
    QTest::newRow("replaced file keeps 0640") << QByteArray("data") << 0640 << 0640;
}

void TestDownloads::executeBits()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no execute bits");
#else
    QFETCH(QByteArray, content);
    QFETCH(int, oldMode);
    QFETCH(int, expected);

    World w;
    QVERIFY(w.started);
    const QString path = w.installation.path() + QStringLiteral("/bin/tool");
    if (oldMode) {
        w.installation.write(QStringLiteral("bin/tool"), "old");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)), 0);
    } else {
        expected &= ~int(umaskNow());
    }
    w.publish(QStringLiteral("./bin/tool"), normal(content));

    w.worker.download_updates({QStringLiteral("./bin/tool")}, false);

    QCOMPARE(w.installation.read(QStringLiteral("bin/tool")), content);
    QCOMPARE(int(modeOf(path)), expected);
#endif
}

void TestDownloads::diskSpace_data()
{
    QTest::addColumn<bool>("replacing"); // each key replaces a file of the same size
    QTest::addColumn<int>("freeMb");     // free before the batch
    QTest::addColumn<bool>("endless");   // the second key's body never ends
    QTest::addColumn<QString>("notice"); // a fragment of the notice, empty when none
    QTest::newRow("two 2 MiB files replacing two of 2 MiB, 3 MiB free: accepted")
        << true << 3 << false << QString();
    QTest::newRow("two new 2 MiB files, 3 MiB free: refused")
        << false << 3 << false << "it needs 4 MB and 3 MB are free";
    QTest::newRow("endless body: stopped before the margin")
        << false << 12 << true << "less than 1 MB free";
}

// A volume of its own: the free space it reports is what it had less what the installation and
// the part store have grown by since, as a real volume's would be.
void TestDownloads::diskSpace()
{
    QFETCH(bool, replacing);
    QFETCH(int, freeMb);
    QFETCH(bool, endless);
    QFETCH(QString, notice);

    World w;
    QVERIFY(w.started);
    const qint64 mib = 1 << 20;
    const QStringList keys{QStringLiteral("./a.pak"), QStringLiteral("./b.pak")};
    if (replacing)
        for (const QString &key : keys)
            w.installation.write(key.mid(2), pattern(2 * mib, 'o'));
    w.publish(keys.at(0), normal(pattern(2 * mib, 'a')));
    Served second = normal(pattern(2 * mib, 'b'));
    if (endless) {
        // HEAD announces nothing, and the body runs on far past the free space.
        second = normal(pattern(64 * mib, 'e'));
        second.mode = Served::NoHeadLength;
    }
    w.publish(keys.at(1), second);

    const QString parts = PartStore::forInstallation().directory();
    const auto used = [&] { return bytesBelow(w.installation.path()) + bytesBelow(parts); };
    const qint64 usedBefore = used();
    qint64 lowest = freeMb * mib;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.freeSpace = [&] {
            const qint64 free = freeMb * mib - (used() - usedBefore);
            lowest = std::min(lowest, free);
            return free;
        };
    });

    w.worker.download_updates(keys, false);

    QVERIFY2(lowest >= 0, qPrintable(QString::number(lowest)));
    if (notice.isEmpty()) {
        QVERIFY2(w.recorder.notices.isEmpty(), qPrintable(w.recorder.notices.value(0)));
        QCOMPARE(w.installation.read(QStringLiteral("a.pak")), pattern(2 * mib, 'a'));
        QCOMPARE(w.installation.read(QStringLiteral("b.pak")), pattern(2 * mib, 'b'));
        return;
    }
    QCOMPARE(w.recorder.notices.size(), 1);
    QVERIFY2(w.recorder.notices.first().contains(notice), qPrintable(w.recorder.notices.first()));
    QVERIFY(!w.installation.exists(QStringLiteral("b.pak")));
    QVERIFY(partsKept().isEmpty());
    if (endless) {
        // The first file fitted and is in place; the endless one was given up on.
        QCOMPARE(w.installation.read(QStringLiteral("a.pak")), pattern(2 * mib, 'a'));
        QVERIFY(w.recorder.notices.first().contains(QStringLiteral("b.pak")));
    } else {
        QCOMPARE(w.server.log().filter(QStringLiteral("GET ")), QStringList());
    }
}

void TestDownloads::notEnoughDiskSpace()
{
    World w;
    QVERIFY(w.started);
    Served huge = normal(pattern(100));
    huge.mode = Served::HeadLength;
    huge.headLength = qint64(1) << 56; // far beyond any disk
    w.publish(QStringLiteral("./huge.bin"), huge);
    w.publish(QStringLiteral("./small.bin"), normal(pattern(10)));

    w.worker.download_updates({QStringLiteral("./small.bin"), QStringLiteral("./huge.bin")}, false);

    QCOMPARE(w.server.log().filter(QStringLiteral("GET ")), QStringList());
    QVERIFY(filesBelow(w.installation.path()).isEmpty());
    QCOMPARE(w.recorder.events, QStringList{"visible:true"});
    QCOMPARE(w.recorder.notices.size(), 1);
    QVERIFY2(w.recorder.notices.first().contains(QStringLiteral("needs 68719476737 MB")),
             qPrintable(w.recorder.notices.first()));
}

void TestDownloads::keptBytesCountOnce_data()
{
    QTest::addColumn<bool>("sameDigest"); // the part was begun for the digest now wanted
    QTest::addColumn<QString>("notice");  // a fragment of the notice, empty when none
    QTest::newRow("part of the wanted file: continued") << true << QString();
    QTest::newRow("part of the previous digest: not counted")
        << false << "it needs 24 MB and 19 MB are free";
}

// A 40 MiB volume that holds 20.1 MiB of an interrupted 24 MiB download, so 19.9 MiB are free:
// the 3.9 MiB still missing fit. Only a part the batch continues counts as written already.
void TestDownloads::keptBytesCountOnce()
{
    QFETCH(bool, sameDigest);
    QFETCH(QString, notice);
    World w;
    QVERIFY(w.started);
    const qint64 mib = 1 << 20;
    const QString key = QStringLiteral("./big.pak");
    const QByteArray body = pattern(24 * mib, 'k');
    w.publish(key, normal(body));
    const qint64 keptSize = qint64(20.1 * double(mib));
    const PartStore store = PartStore::forInstallation();
    QVERIFY(store.ensureDirectory());
    QFile part(store.partPath(key, sameDigest ? md5(body) : md5("the previous build")));
    QVERIFY(part.open(QIODevice::WriteOnly) && part.write(body.left(int(keptSize))) == keptSize);
    part.close();

    const auto used = [&] {
        return bytesBelow(w.installation.path()) + bytesBelow(store.directory());
    };
    const qint64 usedBefore = used();
    const qint64 volume = 40 * mib;
    qint64 lowest = volume;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.freeSpace = [&] {
            const qint64 free = volume - keptSize - (used() - usedBefore);
            lowest = std::min(lowest, free);
            return free;
        };
    });

    w.worker.download_updates({key}, false);

    if (!notice.isEmpty()) {
        QCOMPARE(w.recorder.notices.size(), 1);
        QVERIFY2(w.recorder.notices.first().contains(notice),
                 qPrintable(w.recorder.notices.first()));
        QCOMPARE(w.server.log().filter(QStringLiteral("GET ")), QStringList());
        return;
    }
    QVERIFY2(w.recorder.notices.isEmpty(), qPrintable(w.recorder.notices.value(0)));
    QCOMPARE(w.server.ranges(), QStringList{QStringLiteral("bytes=%1-").arg(keptSize)});
    QCOMPARE(w.installation.read(QStringLiteral("big.pak")), body);
    QVERIFY2(lowest >= DownloadBatch::kDiskMargin, qPrintable(QString::number(lowest)));
}

void TestDownloads::waitForOutstandingDownloads_data()
{
    QTest::addColumn<int>("outstanding");
    QTest::addColumn<bool>("waits");
    QTest::newRow("5 counted: begins at once") << 5 << false;
    QTest::newRow("6 counted: waits until lowered") << 6 << true;
}

void TestDownloads::waitForOutstandingDownloads()
{
    QFETCH(int, outstanding);
    QFETCH(bool, waits);
    World w;
    QVERIFY(w.started);
    // The server notes whether the count had been lowered when the file was asked for.
    std::atomic<bool> lowered{false};
    std::atomic<int> getsBeforeLowered{0}, getsAfterLowered{0};
    Gate asked;
    Served served = normal(pattern(10));
    served.onRequest = [&](const httplib::Request &req) {
        if (req.method != "GET")
            return;
        ++(lowered.load() ? getsAfterLowered : getsBeforeLowered);
        asked.open();
    };
    w.publish(QStringLiteral("./a.bin"), served);
    w.worker.current_threads.storeRelease(outstanding);
    // The batch's first status text goes out just before it looks at the count.
    Gate batchBegun;
    connect(
        &w.worker, &CheckUpdatesThread::change_status_text, this,
        [&batchBegun](const QString &) { batchBegun.open(); }, Qt::DirectConnection);

    // Lowers the count as the GUI thread's decrease_threads would: where the batch must wait,
    // as soon as it has begun; where it must not, only once the file has been asked for (or
    // after a bound, so that a batch that waits wrongly still ends).
    std::thread lower([&] {
        if (waits)
            batchBegun.wait(std::chrono::seconds(20));
        else
            asked.wait(std::chrono::seconds(20));
        lowered = true;
        w.worker.current_threads.fetchAndSubOrdered(1);
    });
    w.worker.download_updates({QStringLiteral("./a.bin")}, false);
    lower.join();

    QVERIFY(w.installation.exists(QStringLiteral("a.bin")));
    QCOMPARE(getsBeforeLowered.load(), waits ? 0 : 1);
    QCOMPARE(getsAfterLowered.load(), waits ? 1 : 0);
    // One raised and lowered by the download, one lowered by the helper.
    QCOMPARE(w.worker.current_threads.loadAcquire(), outstanding - 1);
}

void TestDownloads::batchOnItsOwnThread()
{
    TestInstallation installation;
    FakeBuildServer server(TestServer::Scheme::Https);
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    const QStringList keys{"./one.bin", "./two.bin", "./three.bin"};
    BatchThread worker(keys);
    for (const QString &key : keys) {
        const QByteArray body = pattern(40000, key.at(2).toLatin1());
        server.serve(DownloadThread::downloadPath(key), normal(body));
        worker.remote_sums.insert(key, md5(body));
    }
    Recorder recorder(&worker);

    worker.start();
    QVERIFY(worker.wait(30000));
    // stopsignal crosses to this thread queued; the count falls back once it is handled.
    QTRY_COMPARE(worker.current_threads.loadAcquire(), 0);
    QCOMPARE(recorder.batch().first(), QStringLiteral("visible:true"));
    QCOMPARE(recorder.batch().last(), QStringLiteral("progress:100/100"));
    for (const QString &key : keys)
        QCOMPARE(installation.read(key.mid(2)), pattern(40000, key.at(2).toLatin1()));
}

void TestDownloads::checkAndBatchShareOneConnection()
{
    TestInstallation installation;
    FakeBuildServer server(TestServer::Scheme::Https);
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    const QByteArray launcher = "launcher build";
    const QByteArray one = pattern(30000, 'o');
    const QByteArray two = pattern(5000, 't');
    installation.write(QStringLiteral("TavroluneLauncher.exe"), launcher);
    installation.write(QStringLiteral("checksums.dat"),
                       ".\\TavroluneLauncher.exe: " + md5(launcher).toLatin1() + "\n");
    server.serve(QStringLiteral("one.bin"), normal(one));
    server.serve(QStringLiteral("sub/two.bin"), normal(two));
    server.serveManifest("{\"./TavroluneLauncher.exe\":\"" + md5(launcher).toLatin1() +
                         "\",\"./one.bin\":\"" + md5(one).toLatin1() + "\",\"./sub/two.bin\":\"" +
                         md5(two).toLatin1() + "\"}");
    server.server().set_keep_alive_max_count(100);
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});

    CheckUpdatesThread worker(nullptr);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
    worker.start();
    QVERIFY(worker.wait(30000));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(server.log(),
             (QStringList{"GET /updates", "HEAD /build/one.bin", "HEAD /build/sub/two.bin",
                          "GET /build/one.bin", "GET /build/sub/two.bin"}));
    // The manifest's connection carried the whole batch: one TLS handshake for the check.
    QCOMPARE(server.connections(), 1);
    QCOMPARE(installation.read(QStringLiteral("one.bin")), one);
    QCOMPARE(installation.read(QStringLiteral("sub/two.bin")), two);
}

void TestDownloads::interruptedMidFile_data()
{
    QTest::addColumn<bool>("insideACheck");
    QTest::newRow("batch on its own") << false;
    QTest::newRow("batch inside a check, on the check's connection") << true;
}

void TestDownloads::interruptedMidFile()
{
    QFETCH(bool, insideACheck);
    TestInstallation installation;
    TestServer server;
    std::atomic<bool> release{false};
    const qint64 size = 50 << 20;
    // A body that trickles in until the test lets the server go.
    server.server().Get(R"(/build/.*)", [&](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "HEAD") {
            res.set_content_provider(size_t(size), "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        res.set_content_provider(size_t(size), "application/octet-stream",
                                 [&release](size_t, size_t, httplib::DataSink &sink) {
                                     static const std::string piece(4096, 'z');
                                     // The trickle is the server's behaviour under test.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return !release.load() &&
                                            sink.write(piece.data(), piece.size());
                                 });
    });
    const QStringList keys{QStringLiteral("./big.bin"), QStringLiteral("./next.bin")};
    const QByteArray manifest = insideACheck ? launcherCurrentCheck(installation, keys) : "{}";
    server.server().Get("/updates", [&manifest](const httplib::Request &, httplib::Response &res) {
        res.set_content(manifest.toStdString(), "application/json");
    });
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    const QStringList before = filesBelow(installation.path());
    std::unique_ptr<CheckUpdatesThread> worker;
    if (insideACheck) {
        worker = std::make_unique<CheckUpdatesThread>(nullptr);
    } else {
        worker = std::make_unique<BatchThread>(keys);
        worker->remote_sums.insert(QStringLiteral("./big.bin"), md5("whatever"));
    }
    Recorder recorder(worker.get());
    QSignalSpy finished(worker.get(), &CheckUpdatesThread::signal);
    QSignalSpy failed(worker.get(), &CheckUpdatesThread::check_failed_signal);

    worker->start();
    // the file being received exists, kept outside the installation
    QTRY_COMPARE(partsKept().size(), 1);
    QElapsedTimer timer;
    timer.start();
    worker->requestInterruption();
    QVERIFY(worker->wait(5000));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    release = true;

    QCOMPARE(filesBelow(installation.path()), before);
    // What arrived stays for the next attempt.
    QCOMPARE(partsKept().size(), 1);
    QVERIFY(recorder.notices.isEmpty()); // the window is closing; nobody to tell
    QCOMPARE(finished.size() + failed.size(), 0);
    QTRY_COMPARE(worker->current_threads.loadAcquire(), 0);
}

void TestDownloads::resume_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("kept");    // the part an earlier attempt left
    QTest::addColumn<QStringList>("ranges"); // the Range header of each GET

    const QByteArray body = pattern(300000, 'r');
    const QByteArray half = body.left(120000);
    QTest::newRow("206 with the right range: resumed")
        << int(Served::Normal) << half << QStringList{"bytes=120000-"};
    QTest::newRow("200: from zero")
        << int(Served::IgnoresRange) << half << QStringList{"bytes=120000-"};
    QTest::newRow("206 from the wrong byte: from zero")
        << int(Served::WrongRange) << half << QStringList{"bytes=120000-", ""};
    QTest::newRow("digest wrong after resuming: discarded, then from zero")
        << int(Served::Normal) << pattern(120000, 'q') << QStringList{"bytes=120000-", ""};
    // A part longer than the announced file cannot be its start: dropped before any request.
    QTest::newRow("part longer than the file: from zero")
        << int(Served::Normal) << body + "more" << QStringList{""};
}

// An earlier attempt left part of the file outside the installation; the next attempt of the
// same key and digest asks only for the rest, and accepts nothing it cannot verify.
void TestDownloads::resume()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, kept);
    QFETCH(QStringList, ranges);
    World w;
    QVERIFY(w.started);
    const QString key = QStringLiteral("./data/big.pak");
    Served served = normal(pattern(300000, 'r'));
    served.mode = Served::Mode(mode);
    w.publish(key, served);
    const QString part =
        PartStore::forInstallation().partPath(key, w.worker.remote_sums.value(key));
    QVERIFY(!part.isEmpty() && !part.startsWith(w.installation.path()));
#ifndef Q_OS_WIN
    // Windows keeps it in the account's local application data, which no variable moves.
    QVERIFY(part.startsWith(w.installation.cacheDir()));
#endif
    QVERIFY(QDir().mkpath(QFileInfo(part).path()));
    QFile file(part);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(kept) == kept.size());
    file.close();

    w.worker.download_updates({key}, false);

    QCOMPARE(w.server.ranges(), ranges);
    QVERIFY2(w.recorder.notices.isEmpty(), qPrintable(w.recorder.notices.value(0)));
    QCOMPARE(w.installation.read(QStringLiteral("data/big.pak")), served.body);
    QVERIFY(!QFileInfo::exists(part)); // renamed into place
    QCOMPARE(partsKept(), QStringList());
    // The bar ends full and the status counts the whole file, kept bytes included.
    QCOMPARE(w.recorder.batch().last(), QStringLiteral("progress:100/100"));
}

void TestDownloads::keptParts_data()
{
    QTest::addColumn<QString>("name"); // "wanted", "old digest", "other key", "stray", "old"
    QTest::addColumn<bool>("survives");
    QTest::newRow("part of a file still to be fetched") << "wanted" << true;
    QTest::newRow("part for the file's previous digest") << "old digest" << false;
    QTest::newRow("part of a key no longer listed") << "other key" << false;
    QTest::newRow("anything else in the store") << "stray" << false;
    QTest::newRow("part older than the age limit") << "old" << false;
}

void TestDownloads::keptParts()
{
    QFETCH(QString, name);
    QFETCH(bool, survives);
    TestInstallation installation;
    const PartStore store = PartStore::forInstallation();
    QVERIFY(store.ensureDirectory());
    ManifestMap wanted;
    wanted.insert(QStringLiteral("./a.pak"), md5("new"));
    QString path;
    if (name == "wanted" || name == "old")
        path = store.partPath(QStringLiteral("./a.pak"), md5("new"));
    else if (name == "old digest")
        path = store.partPath(QStringLiteral("./a.pak"), md5("old"));
    else if (name == "other key")
        path = store.partPath(QStringLiteral("./b.pak"), md5("new"));
    else
        path = store.directory() + QStringLiteral("/notes.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("some bytes") == 10);
    file.close();

    const QDateTime now = name == "old"
                              ? QDateTime::currentDateTimeUtc().addDays(PartStore::kMaxAgeDays + 1)
                              : QDateTime::currentDateTimeUtc();
    store.tidy(wanted, now);
    QCOMPARE(QFileInfo::exists(path), survives);
}

// A kept part that cannot be read or written is dropped and the file fetched from its first
// byte, at this check, rather than failing at every check.
void TestDownloads::unusablePart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("no permission") << "mode 000";
    // Windows will not even delete a read-only file.
    QTest::newRow("read-only") << "read-only";
    QTest::newRow("a directory in its place") << "directory";
}

void TestDownloads::unusablePart()
{
    QFETCH(QString, kind);
#ifdef Q_OS_WIN
    if (kind == "mode 000")
        QSKIP("Windows has no file mode that denies reading; only an access list does");
#endif
    World w;
    QVERIFY(w.started);
    const QString key = QStringLiteral("./big.bin");
    const QByteArray body = pattern(200000, 'p');
    w.publish(key, normal(body));
    const PartStore store = PartStore::forInstallation();
    QVERIFY(store.ensureDirectory());
    const QString part = store.partPath(key, md5(body));
    if (kind == "directory") {
        QVERIFY(QDir().mkpath(part + QStringLiteral("/inner")));
    } else {
        QFile file(part);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body.left(100000)) == 100000);
        file.close();
        QVERIFY(file.setPermissions(kind == "read-only" ? QFile::ReadOwner | QFile::ReadUser
                                                        : QFile::Permissions()));
        if (file.open(QIODevice::ReadWrite))
            QSKIP("this account writes a file whatever its mode (root, or Wine run by root)");
    }

    w.worker.download_updates({key}, false);

    QCOMPARE(w.recorder.notices, QStringList());
    QCOMPARE(md5(w.installation.read(QStringLiteral("big.bin"))), md5(body));
    QCOMPARE(w.server.ranges(), QStringList{QString()}); // from the first byte
    QVERIFY(!QFileInfo::exists(part));
}

// A check removes what earlier checks kept for files it no longer wants before it downloads
// anything, and a part for a wanted file is resumed.
void TestDownloads::stalePartsGoAtTheNextCheck()
{
    TestInstallation installation;
    FakeBuildServer server(TestServer::Scheme::Http);
    const QByteArray manifest = launcherCurrentCheck(installation, {QStringLiteral("./a.bin")});
    server.serveManifest(manifest);
    server.serve(QStringLiteral("a.bin"), normal("whatever"));
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    const PartStore store = PartStore::forInstallation();
    QVERIFY(store.ensureDirectory());
    const QString wanted = store.partPath(QStringLiteral("./a.bin"), md5("whatever"));
    const QString stale = store.partPath(QStringLiteral("./gone.bin"), md5("whatever"));
    for (const QString &path : {wanted, stale}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("what") == 4);
    }

    CheckUpdatesThread worker(nullptr);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    worker.start();
    QVERIFY(worker.wait(20000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(installation.read(QStringLiteral("a.bin")), QByteArray("whatever"));
    QCOMPARE(server.ranges(), (QStringList{"", "bytes=4-"})); // the manifest, then the file
    QCOMPARE(partsKept(), QStringList());
}

void TestDownloads::partsOnAnotherVolume_data()
{
    QTest::addColumn<bool>("realVolume");
    QTest::newRow("a store that says it is on another volume") << false;
    QTest::newRow("the cache on tmpfs, the installation elsewhere") << true;
}

// Games often live on another drive than the user's profile. What an interrupted download
// brought is still kept in the cache, and continued; the finished file is copied in beside its
// target and renamed, and nothing unfinished ever stays in the installation.
void TestDownloads::partsOnAnotherVolume()
{
    QFETCH(bool, realVolume);
    World w;
    QVERIFY(w.started);
    std::unique_ptr<QTemporaryDir> otherCache;
    if (realVolume) {
#ifdef Q_OS_WIN
        QSKIP("the cache lies in the account's local application data, which no variable "
              "moves here; the other row covers a store on another volume");
#endif
        otherCache = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tavrolune-XXXXXX"));
        if (!otherCache->isValid())
            QSKIP("no /dev/shm to put the cache on");
        if (QStorageInfo(otherCache->path()).device() ==
            QStorageInfo(w.installation.path()).device())
            QSKIP("/dev/shm is on the installation's volume here");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(otherCache->path()));
    } else {
        changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
            environment.partStore = PartStore(PartStore::forInstallation().directory(), false);
        });
    }
    const QString key = QStringLiteral("./data/big.pak");
    const QByteArray body = pattern(300000, 'v');
    Served cut = normal(body);
    cut.mode = Served::CutMidBody;
    w.publish(key, cut);
    const QStringList before = filesBelow(w.installation.path());

    w.worker.download_updates({key}, false);

    const PartStore store = w.worker.environment().parts();
    QCOMPARE(filesBelow(w.installation.path()), before);
    QCOMPARE(QFileInfo(store.partPath(key, md5(body))).size(), qint64(150000));
    QVERIFY(!store.onInstallationVolume());

    w.server.serve(DownloadThread::downloadPath(key), normal(body));
    w.worker.download_updates({key}, false);

    // A body cut off with its connection is asked again once at once (cut again here), and the
    // next check continues the same part.
    QCOMPARE(w.server.ranges(), (QStringList{QString(), QStringLiteral("bytes=150000-"),
                                             QStringLiteral("bytes=150000-")}));
    QCOMPARE(w.installation.read(QStringLiteral("data/big.pak")), body);
    QStringList after = before;
    after << QStringLiteral("data/big.pak");
    after.sort();
    QCOMPARE(filesBelow(w.installation.path()), after);
    QCOMPARE(filesBelow(store.directory()), QStringList());
}

// With the parts on another volume, that volume must hold what the parts still lack; the
// installation's volume, the whole file copied in.
void TestDownloads::partsVolumeTooSmall()
{
    World w;
    QVERIFY(w.started);
    const qint64 mib = 1 << 20;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.partStore = PartStore(PartStore::forInstallation().directory(), false);
    });
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.freeSpace = [&] { return 64 * mib; };
    });
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.partsFreeSpace = [&] { return 2 * mib; };
    });
    w.publish(QStringLiteral("./big.pak"), normal(pattern(4 * mib, 'p')));

    w.worker.download_updates({QStringLiteral("./big.pak")}, false);

    QCOMPARE(w.server.log().filter(QStringLiteral("GET ")), QStringList());
    QCOMPARE(w.recorder.notices.size(), 1);
    QVERIFY2(
        w.recorder.notices.first().contains(QStringLiteral("they need 4 MB and 2 MB are free")),
        qPrintable(w.recorder.notices.first()));
}

void TestDownloads::leftoversGoBeforeTheCheck_data()
{
    QTest::addColumn<bool>("withChecksums");
    QTest::newRow("a 7 MiB file to fetch on a 13 MiB volume") << true;
    QTest::newRow("no checksums.dat yet, nothing to fetch") << false;
}

// A download killed with its body in a temporary file beside the target (no part store, or a
// copy from another volume under way) left that file in the installation. The next check
// removes it before anything else: it is never hashed into checksums.dat, and its bytes never
// stand in the way of the update.
void TestDownloads::leftoversGoBeforeTheCheck()
{
    QFETCH(bool, withChecksums);
    TestInstallation installation;
    FakeBuildServer server(TestServer::Scheme::Http);
    const qint64 mib = 1 << 20;
    const QByteArray body = pattern(7 * mib, 'n');
    QByteArray manifest = launcherCurrentCheck(
        installation, withChecksums ? QStringList{QStringLiteral("./new.pak")} : QStringList());
    manifest.replace(md5("whatever").toLatin1(), md5(body).toLatin1());
    server.serveManifest(manifest);
    server.serve(QStringLiteral("new.pak"), normal(body));
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    if (!withChecksums)
        QVERIFY(QFile::remove(QStringLiteral("checksums.dat")));
    const QStringList leftovers{QStringLiteral(".download-0123456789abcdef.part"),
                                QStringLiteral("sub/.download-fedcba9876543210.part")};
    installation.write(leftovers.at(0), pattern(6 * mib, 'l'));
    installation.write(leftovers.at(1), "x");

    CheckUpdatesThread worker(nullptr);
    QSignalSpy notices(&worker, &CheckUpdatesThread::notice_signal);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    const QString parts = worker.environment().parts().directory();
    changeEnvironment(worker, [&](UpdateEnvironment &environment) {
        environment.freeSpace = [&] {
            return 13 * mib - bytesBelow(installation.path()) - bytesBelow(parts);
        };
    });
    worker.start();
    QVERIFY(worker.wait(20000));

    QCOMPARE(finished.size(), 1);
    QVERIFY2(notices.isEmpty(), qPrintable(notices.value(0).value(0).toString()));
    for (const QString &leftover : leftovers)
        QVERIFY2(!installation.exists(leftover), qPrintable(leftover));
    QVERIFY2(!installation.read(QStringLiteral("checksums.dat")).contains("download-"),
             installation.read(QStringLiteral("checksums.dat")).constData());
    if (withChecksums)
        QCOMPARE(installation.read(QStringLiteral("new.pak")), body);
}

// Whoever keeps digests of the installation's files hears of each file the batch verified and
// renamed into place, by its path on disk, and of nothing else.
void TestDownloads::commitHookHearsOfVerifiedFiles()
{
    World w;
    QVERIFY(w.started);
    w.publish(QStringLiteral("./sub/one.bin"), normal("one"));
    w.publish(QStringLiteral("./bad.bin"), normal("bad"));
    w.worker.remote_sums.insert(QStringLiteral("./bad.bin"), md5("something else"));
    w.publish(QStringLiteral("./TavroluneLauncher.exe"), normal("launcher"));
    QList<QPair<QString, QByteArray>> heard;
    changeEnvironment(w.worker, [&](UpdateEnvironment &environment) {
        environment.commitHook = [&heard](const QString &path, const QByteArray &digest) {
            heard.append({path, digest});
        };
    });

    w.worker.download_updates({QStringLiteral("./sub/one.bin"), QStringLiteral("./bad.bin"),
                               QStringLiteral("./TavroluneLauncher.exe")},
                              false);

    const QList<QPair<QString, QByteArray>> expected{
        {QStringLiteral("sub/one.bin"), md5("one").toLatin1()},
        {QStringLiteral("TavroluneLauncher.bak"), md5("launcher").toLatin1()}};
    QCOMPARE(heard, expected);
}

// A downloaded file takes the server's modification time, so the collection after the batch can
// trust the digest verified at the rename instead of reading the file again; without a server
// time the file was changed too recently to tell, and is read again.
void TestDownloads::verifiedFilesNotReadAgain_data()
{
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<qint64>("expectedMtimeS"); // 0: the time of the download
    QTest::addColumn<int>("hashedAgain");
    QTest::newRow("server's time")
        << QByteArray("Tue, 15 Nov 1994 08:12:31 GMT") << qint64(784887151) << 0;
    QTest::newRow("no server time") << QByteArray() << qint64(0) << 2;
    QTest::newRow("server's time in another form")
        << QByteArray("1994-11-15T08:12:31Z") << qint64(0) << 2;
    QTest::newRow("server's time ahead of ours")
        << QByteArray("Fri, 01 Jan 2100 00:00:00 GMT") << qint64(0) << 2;
}

void TestDownloads::verifiedFilesNotReadAgain()
{
    QFETCH(QByteArray, lastModified);
    QFETCH(qint64, expectedMtimeS);
    QFETCH(int, hashedAgain);
    World w;
    QVERIFY(w.started);
    for (const char *key : {"./one.bin", "./sub/two.bin"}) {
        Served served = normal(pattern(70000, key[2]));
        served.lastModified = lastModified;
        w.publish(QString::fromLatin1(key), served);
    }
    const qint64 started = QDateTime::currentSecsSinceEpoch();

    w.worker.download_updates({QStringLiteral("./one.bin"), QStringLiteral("./sub/two.bin")},
                              false);

    QCOMPARE(w.recorder.notices, QStringList());
    QCOMPARE(w.worker.filesHashedLastCollection(), hashedAgain);
    for (const QString &path : {QStringLiteral("one.bin"), QStringLiteral("sub/two.bin")}) {
        const qint64 mtime = QFileInfo(w.installation.path() + '/' + path)
                                 .fileTime(QFileDevice::FileModificationTime)
                                 .toSecsSinceEpoch();
        if (expectedMtimeS)
            QCOMPARE(mtime, expectedMtimeS);
        else
            QVERIFY2(mtime >= started - 1, qPrintable(QString::number(mtime)));
    }
}

// nginx over TLS offers HTTP/2: the batch's requests go together over the one connection and
// the next keys' bodies arrive while an earlier one is still coming (here the first file is sent
// slowly, so every later answer ends before it). Each file is still committed in list order, with
// its diagnostic line, and the bar has counted exactly the files before it when it is renamed;
// a key that fails in the middle of the list fails alone.
void TestDownloads::batchOverHttp2()
{
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    const QStringList keys{"./a.bin", "./b.bin", "./missing.bin", "./d.bin", "./e.bin"};
    CheckUpdatesThread worker(nullptr);
    qint64 total = 0;
    QList<QPair<QString, qint64>> expectedCommits; // path, bytes counted when it is renamed
    for (int i = 0; i < keys.size(); ++i) {
        const QByteArray body = pattern(i == 0 ? 60000 : 10000 * (i + 1), char('a' + i));
        worker.remote_sums.insert(keys.at(i), md5(body));
        if (keys.at(i) == QLatin1String("./missing.bin"))
            continue;
        QFile file(root.path() + QStringLiteral("/build/") + keys.at(i).mid(2));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
        total += body.size();
        expectedCommits.append({keys.at(i).mid(2), total});
    }
    // The first file is sent at 40 kB/s, about 1.5 s.
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("40k"), &error))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    Recorder recorder(&worker);
    QList<QPair<QString, qint64>> commits;
    changeEnvironment(worker, [&](UpdateEnvironment &environment) {
        environment.commitHook = [&](const QString &path, const QByteArray &) {
            commits.append({path, worker.current_size});
        };
    });

    StdoutCapture capture;
    worker.download_updates(keys, false);
    const QStringList lines = capture.lines();

    // Every present file's size, plus what the missing key's error page announced.
    QVERIFY2(worker.total_size >= total && worker.total_size < total + 4096,
             qPrintable(QString::number(worker.total_size)));
    for (int i = 0; i < keys.size(); ++i)
        QCOMPARE(md5(installation.read(keys.at(i).mid(2))),
                 i == 2 ? md5(QByteArray()) : worker.remote_sums.value(keys.at(i)));
    QCOMPARE(commits, expectedCommits);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^\\./\\w+\\.bin$"))),
             (QStringList{"./a.bin", "./b.bin", "./d.bin", "./e.bin"}));
    QCOMPARE(recorder.notices.size(), 1);
    QCOMPARE(recorder.notices.first(),
             QStringLiteral("1 file could not be updated: the server answered 404 for "
                            "missing.bin. It will be downloaded again at the next check for "
                            "updates."));
    // The answers really did end out of order (nginx logs each once it has gone out, which
    // can be a moment after the client holds it).
    QTRY_COMPARE(nginx.endedGets().size(), 5);
    const QStringList ended = nginx.endedGets();
    QCOMPARE(ended.last(), QStringLiteral("GET /build/a.bin"));
}

// Keys whose HEAD announces 1000 bytes and whose GET sends megabytes more, fetched ahead of an
// honest key that arrives slowly, on a small volume: each lying key ahead fails as soon as it
// passes its announced size, so the parts never fill the volume and the honest key, before
// them, is put in place. The liars fail alone.
void TestDownloads::lyingKeysAheadFailAlone()
{
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build/liar")));
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/head/liar")));
    CheckUpdatesThread worker(nullptr);
    QStringList keys{"./a.bin"};
    const QByteArray honest = pattern(2 << 20, 'h');
    worker.remote_sums.insert(keys.first(), md5(honest));
    QFile a(root.path() + QStringLiteral("/build/a.bin"));
    QVERIFY(a.open(QIODevice::WriteOnly) && a.write(honest) == honest.size());
    a.close();
    const int liars = 6;
    const QByteArray announced = pattern(1000, 'l');
    const QByteArray sent = announced + pattern(12 << 20, 'm');
    for (int i = 0; i < liars; ++i) {
        const QString name = QStringLiteral("liar/%1.bin").arg(i);
        keys << "./" + name;
        worker.remote_sums.insert(keys.last(), md5(announced));
        QFile get(root.path() + "/build/" + name);
        QFile head(root.path() + "/head/" + name);
        QVERIFY(get.open(QIODevice::WriteOnly) && get.write(sent) == sent.size());
        QVERIFY(head.open(QIODevice::WriteOnly) && head.write(announced) == announced.size());
    }
    // HEAD is answered from head/ (1000 bytes), GET from build/.
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("2m"), &error,
                     QStringLiteral("location /build/liar/ {\n"
                                    "            types { }\n"
                                    "            default_type application/octet-stream;\n"
                                    "            if ($request_method = HEAD) {\n"
                                    "                rewrite ^/build/(.*)$ /head/$1 break;\n"
                                    "            }\n"
                                    "        }")))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    Recorder recorder(&worker);
    // A volume of 40 MiB, which the kept parts and the installation share.
    const qint64 volume = qint64(40) << 20;
    const QString store = PartStore::forInstallation().directory();
    qint64 peakKept = 0;
    changeEnvironment(worker, [&](UpdateEnvironment &environment) {
        environment.freeSpace = [&] {
            const qint64 kept = bytesBelow(store);
            peakKept = std::max(peakKept, kept);
            return volume - kept - bytesBelow(installation.path());
        };
    });

    worker.download_updates(keys, false);

    QCOMPARE(md5(installation.read(QStringLiteral("a.bin"))), md5(honest));
    QCOMPARE(filesBelow(installation.path()), QStringList{"a.bin"});
    QCOMPARE(recorder.notices.size(), 1);
    QVERIFY2(recorder.notices.first().startsWith(QStringLiteral("%1 files could not").arg(liars)) &&
                 recorder.notices.first().contains(QStringLiteral("more than the 1000 bytes")),
             qPrintable(recorder.notices.first()));
    // The honest part and, at most, a write block of each liar's.
    QVERIFY2(peakKept <= honest.size() + liars * qint64(DigestValidator::kBlockSize),
             qPrintable(QString::number(peakKept)));
    QCOMPARE(partsKept(), QStringList());
}

// The server ends its connection part-way through the batch: nginx sends GOAWAY after a number
// of requests (it takes no more streams on that connection), and the connection is then cut
// while bodies are still on their way. The keys whose requests went unanswered or whose
// streams ended with the connection are asked again at once on a new connection, and every
// file arrives. The stall limit is shortened so that waiting for it fails the test quickly.
void TestDownloads::goawayMidBatch()
{
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    CheckUpdatesThread worker(nullptr);
    QStringList keys;
    for (int i = 0; i < 8; ++i) {
        keys << QStringLiteral("./f%1.bin").arg(i);
        const QByteArray body = pattern(300000 + i, char('a' + i));
        worker.remote_sums.insert(keys.last(), md5(body));
        QFile file(root.path() + QStringLiteral("/build/") + keys.last().mid(2));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
    }
    // GOAWAY after the 8 HEADs and 3 GETs; the connection goes when about two of the 8 bodies
    // have come through.
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("0"), &error,
                     QStringLiteral("keepalive_requests 11;")))
        QSKIP(qPrintable(error));
    CuttingProxy proxy(QUrl(nginx.url()).port(), 700000);
    QVERIFY(proxy.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"),
                                 QStringLiteral("https://127.0.0.1:%1").arg(proxy.port())}});
    HttpOptions limits = worker.environment().httpLimits;
    limits.stallSeconds = 3;
    changeEnvironment(worker,
                      [&](UpdateEnvironment &environment) { environment.httpLimits = limits; });
    Recorder recorder(&worker);

    worker.download_updates(keys, false);

    QVERIFY(proxy.cut());
    // The first connection, a second that the requests refused by the GOAWAY went out on at
    // once, and at most one more for the requests the cut ended, when it comes while the second
    // is still being set up: never one per request.
    QVERIFY2(proxy.connections() >= 2 && proxy.connections() <= 3,
             qPrintable(QString::number(proxy.connections())));
    QVERIFY2(recorder.notices.isEmpty(), qPrintable(recorder.notices.join('\n')));
    for (const QString &key : keys)
        QCOMPARE(md5(installation.read(key.mid(2))), worker.remote_sums.value(key));
}

void TestDownloads::goawayWithRequestsWaiting_data()
{
    QTest::addColumn<int>("requestsPerConnection");
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("slowFirst");
    QTest::addColumn<int>("streams"); // the most the server takes at once, 0: its default
    QTest::addColumn<bool>("http2");
    QTest::newRow("GOAWAY among the HEADs") << 3 << 8 << false << 0 << true;
    QTest::newRow("GOAWAY among the bodies in flight") << 10 << 8 << false << 0 << true;
    QTest::newRow("GOAWAY behind a slow first key") << 10 << 8 << true << 0 << true;
    QTest::newRow("a window that moves on, a GOAWAY every 3 requests")
        << 3 << 41 << true << 0 << true;
    // More requests than the connection takes at once: some still wait for a stream when the
    // GOAWAY comes, and were never started on that connection.
    QTest::newRow("two streams at a time, a window that moves on, a GOAWAY every 3 requests")
        << 3 << 41 << true << 2 << true;
    QTest::newRow("one stream at a time, a GOAWAY every 4 requests") << 4 << 8 << true << 1 << true;
    // HTTP/1.1: the server closes the connection after its last answer, with requests queued.
    QTest::newRow("HTTP/1.1, a window that moves on, closed every 3 requests")
        << 3 << 41 << true << 0 << false;
}

// nginx over HTTP/2 says GOAWAY after a few requests and closes the connection once the streams
// it took are answered, with no cut (over HTTP/1.1 it closes the connection after its last
// answer): the requests that were never started on that connection (HEADs and bodies of the
// window still waiting for a stream) go out at once on a new one. The stall limit is short, so
// a request left waiting for it fails the test quickly.
void TestDownloads::goawayWithRequestsWaiting()
{
    QFETCH(int, requestsPerConnection);
    QFETCH(int, files);
    QFETCH(bool, slowFirst);
    QFETCH(int, streams);
    QFETCH(bool, http2);
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    CheckUpdatesThread worker(nullptr);
    QStringList keys;
    for (int i = 0; i < files; ++i) {
        // a.bin is the one nginx sends slowly.
        keys << (i == 0 && slowFirst ? QStringLiteral("./a.bin")
                                     : QStringLiteral("./f%1.bin").arg(i));
        const QByteArray body = pattern(300000 + i, char('a' + i % 20));
        worker.remote_sums.insert(keys.last(), md5(body));
        QFile file(root.path() + QStringLiteral("/build/") + keys.last().mid(2));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
    }
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("150k"), &error,
                     QStringLiteral("keepalive_requests %1; %2")
                         .arg(requestsPerConnection)
                         .arg(streams
                                  ? QStringLiteral("http2_max_concurrent_streams %1;").arg(streams)
                                  : QString()),
                     http2))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    HttpOptions limits = worker.environment().httpLimits;
    limits.stallSeconds = 2;
    changeEnvironment(worker,
                      [&](UpdateEnvironment &environment) { environment.httpLimits = limits; });
    Recorder recorder(&worker);

    worker.download_updates(keys, false);

    QVERIFY2(recorder.notices.isEmpty(), qPrintable(recorder.notices.join('\n')));
    for (const QString &key : keys)
        QCOMPARE(md5(installation.read(key.mid(2))), worker.remote_sums.value(key));
    QCOMPARE(nginx.endedGets().size(), keys.size());
}

// nginx over HTTP/2 says GOAWAY after two streams, one of them a slow answer (a.bin, about six
// seconds, so that a loaded machine, or a sanitizer's, still ends the others well before it); the
// other requests were sent on that connection too and refused. They go out again at once on a new
// connection, and so end before the slow answer: they do not wait until the old connection, which
// still carries it, has ended.
void TestDownloads::goawayBehindALongAnswer()
{
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    QStringList names{QStringLiteral("a.bin")};
    for (int i = 0; i < 8; ++i)
        names << QStringLiteral("f%1.bin").arg(i);
    for (const QString &name : names) {
        QFile file(root.path() + QStringLiteral("/build/") + name);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(pattern(300000, 'g')) == 300000);
    }
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("50k"), &error,
                     QStringLiteral("keepalive_requests 2;")))
        QSKIP(qPrintable(error));
    HttpClient http;
    std::vector<HttpStream> streams;
    for (const QString &name : names)
        streams.emplace_back(http, http.startStream(nginx.url() + QStringLiteral("/build/") + name,
                                                    {}, [](const char *, size_t) { return true; }));
    for (HttpStream &stream : streams) {
        const HttpClient::Response answer = stream.finish();
        QVERIFY2(answer.ok() && answer.status == 200,
                 qPrintable(answer.ok() ? QString() : messages::text(*answer.failure)));
    }

    // Every request has ended, so nginx has logged them all.
    QTRY_COMPARE(nginx.endedGets().size(), names.size());
    QCOMPARE(nginx.endedGets().last(), QStringLiteral("GET /build/a.bin"));
}

void TestDownloads::rangeIgnored_data()
{
    QTest::addColumn<bool>("http2");
    QTest::addColumn<int>("files");
    QTest::newRow("HTTP/1.1") << false << 1;
    QTest::newRow("HTTP/2") << true << 1;
    QTest::newRow("HTTP/2, two large files") << true << 2;
}

// A server that ignores Range answers a chunk's request with the whole file (200). The refusal
// comes at the answer's header block, but what the server has sent by then (into the
// connection's buffers, or over HTTP/2 as much as the stream's window lets through before the
// server hears of the refusal) is lost. Whatever went before, each file moves once, with at
// most 5 % on top, as nginx itself counts the bytes it sent; and once one range is refused, no
// other is asked of that server in the check.
void TestDownloads::rangeIgnored()
{
    QFETCH(bool, http2);
    QFETCH(int, files);
    QTemporaryDir served;
    TestInstallation installation;
    CheckUpdatesThread worker(nullptr);
    QStringList keys;
    qint64 sizes = 0;
    qint64 maps = 0;
    for (int i = 0; i < files; ++i) {
        keys << QStringLiteral("./data/big%1.pak").arg(i);
        QByteArray oldFile(20 << 20, Qt::Uninitialized);
        QRandomGenerator(7 + quint32(i))
            .fillRange(reinterpret_cast<quint32 *>(oldFile.data()), oldFile.size() / 4);
        QByteArray newFile = oldFile;
        for (int at : {2 << 20, 9 << 20, 15 << 20})
            newFile.replace(at, 4096, pattern(4096, char('a' + at % 7)));
        ChunkMapBuilder builder;
        builder.add(newFile.constData(), size_t(newFile.size()));
        ChunkMap map = builder.finish();
        map.md5 = QCryptographicHash::hash(newFile, QCryptographicHash::Md5);
        const QByteArray mapBytes = map.serialize();
        const QString digest = md5(newFile);
        for (const auto &file :
             {qMakePair(QStringLiteral("/build/") + keys.last().mid(2), newFile),
              qMakePair(QStringLiteral("/") + ChunkMap::serverPath(digest), mapBytes)}) {
            QVERIFY(QDir().mkpath(QFileInfo(served.path() + file.first).path()));
            QFile out(served.path() + file.first);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file.second) == file.second.size());
        }
        installation.write(keys.last().mid(2), oldFile);
        worker.remote_sums.insert(keys.last(), digest);
        sizes += newFile.size();
        maps += mapBytes.size();
    }
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(served.path(), QStringLiteral("0"), &error, QStringLiteral("max_ranges 0;"),
                     http2))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    Recorder recorder(&worker);

    worker.download_updates(keys, false);

    QVERIFY2(recorder.notices.isEmpty(), qPrintable(recorder.notices.join('\n')));
    for (const QString &key : keys)
        QCOMPARE(md5(installation.read(key.mid(2))), worker.remote_sums.value(key));
    // nginx logs a request once it has ended, which may be a moment after the client is done:
    // every file's whole (or continued) GET.
    const auto wholeGets = [&nginx] {
        int whole = 0;
        for (const QString &range : nginx.rangesOfGets())
            whole += range.endsWith(QLatin1Char('-'));
        return whole;
    };
    QTRY_COMPARE(wholeGets(), files);
    const qint64 sent = nginx.bytesSent();
    qInfo("%lld bytes sent for %lld bytes of files (%.3f times)", sent, sizes,
          double(sent) / double(sizes));
    QVERIFY2(sent <= sizes * 105 / 100 + maps,
             qPrintable(QStringLiteral("%1 bytes for %2 of files").arg(sent).arg(sizes)));
    const QStringList ranges = nginx.rangesOfGets();
    QVERIFY2(ranges.size() - wholeGets() == 1, qPrintable(ranges.join(QLatin1Char(' '))));
    QCOMPARE(partsKept(), QStringList());
}

void TestDownloads::connectionCutMidBody_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https, no closing alert") << true;
}

// The network drops the connection in the middle of a body, with no word from the server (over
// TLS not even its closing alert): the request is asked again at once on a new connection,
// continuing from the bytes that arrived, and the file is whole.
void TestDownloads::connectionCutMidBody()
{
    QFETCH(bool, tls);
    World w(tls ? TestServer::Scheme::Https : TestServer::Scheme::Http);
    QVERIFY(w.started);
    const QString key = QStringLiteral("./data/big.pak");
    const QByteArray body = pattern(400000, 'n');
    w.publish(key, normal(body));
    CuttingProxy proxy(QUrl(w.server.baseUrl()).port(), 150000);
    QVERIFY(proxy.start());
    w.installation.writeSettings(
        {{QStringLiteral("SERVER_ENDPOINT"),
          QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(proxy.port())}});

    w.worker.download_updates({key}, false);

    QVERIFY(proxy.cut());
    QCOMPARE(proxy.connections(), 2);
    QVERIFY2(w.recorder.notices.isEmpty(), qPrintable(w.recorder.notices.join('\n')));
    QCOMPARE(md5(w.installation.read(QStringLiteral("data/big.pak"))), md5(body));
    const QStringList ranges = w.server.ranges();
    QCOMPARE(ranges.size(), 2);
    QCOMPARE(ranges.first(), QString());
    // Continued from what came through, which is less than the relay let pass.
    const qint64 from = ranges.last().mid(6).chopped(1).toLongLong();
    QVERIFY2(ranges.last().startsWith(QLatin1String("bytes=")) && from > 0 && from < 150000,
             qPrintable(ranges.last()));
    QCOMPARE(partsKept(), QStringList());
}

// A transfer that ends before its body is whole leaves every byte that arrived in its part,
// the last ones that had not filled a write block included.
void TestDownloads::interruptedSinkKeepsEveryByte()
{
    TestInstallation installation;
    QTemporaryDir store;
    const QString part = store.path() + QStringLiteral("/kept.part");
    const QByteArray arrived = pattern(DigestValidator::kBlockSize * 2 + 20000);
    {
        DigestValidator validator;
        FileSink sink(QStringLiteral("a.bin"), QStringLiteral("a.bin"), validator, part);
        QVERIFY(sink.open(false));
        QVERIFY(sink.write(arrived.constData(), size_t(arrived.size())));
    }
    QFile kept(part);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), arrived);
    QVERIFY(!QFile::exists(installation.path() + QStringLiteral("/a.bin")));
}

// Stopped while the first file is still coming and the ones after it have arrived ahead of
// their turn: nothing in the installation changes, and what arrived waits in the part store.
// The next batch takes the whole parts as they are and asks only for the rest of the first.
void TestDownloads::stoppedWithBodiesAhead()
{
    TestInstallation installation;
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/build")));
    const QStringList keys{"./a.bin", "./b.bin", "./c.bin", "./d.bin"};
    BatchThread worker(keys);
    // The later files are one write block each: a part reaches their size on disk exactly when
    // the launcher has taken in the whole body, which is the moment to stop.
    const qint64 blockSize = qint64(DigestValidator::kBlockSize);
    for (int i = 0; i < keys.size(); ++i) {
        const QByteArray body = pattern(i == 0 ? 400000 : blockSize, char('a' + i));
        worker.remote_sums.insert(keys.at(i), md5(body));
        QFile file(root.path() + QStringLiteral("/build/") + keys.at(i).mid(2));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
    }
    SlowFirstNginx nginx;
    QString error;
    if (!nginx.start(root.path(), QStringLiteral("20k"), &error))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), nginx.url()}});
    const QStringList before = filesBelow(installation.path());
    const PartStore parts = PartStore::forInstallation();
    const auto keptOf = [&](int i) {
        return QFileInfo(parts.partPath(keys.at(i), worker.remote_sums.value(keys.at(i)))).size();
    };

    worker.start();
    for (int i = 1; i < keys.size(); ++i)
        QTRY_COMPARE(keptOf(i), blockSize); // ahead of their turn
    worker.cancel();
    QVERIFY(worker.wait(5000));

    QCOMPARE(filesBelow(installation.path()), before);
    for (int i = 1; i < keys.size(); ++i)
        QCOMPARE(keptOf(i), blockSize);
    QVERIFY2(keptOf(0) < 400000, qPrintable(QString::number(keptOf(0))));

    SlowFirstNginx unlimited;
    if (!unlimited.start(root.path(), QStringLiteral("0"), &error))
        QSKIP(qPrintable(error));
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), unlimited.url()}});
    BatchThread again(keys);
    again.remote_sums = worker.remote_sums;
    again.start();
    QVERIFY(again.wait(20000));
    QCOMPARE(unlimited.endedGets(), QStringList{"GET /build/a.bin"});
    for (const QString &key : keys)
        QCOMPARE(md5(installation.read(key.mid(2))), worker.remote_sums.value(key));
    QCOMPARE(partsKept(), QStringList());
}

void TestDownloads::closingTheWindowMidDownload()
{
    TestInstallation installation;
    TestServer server;
    Gate release;
    // Sends a little, then nothing: only a cancel can end the request before the stall limit.
    server.server().Get(R"(/build/.*)", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(size_t(1) << 20, "application/octet-stream",
                                 [&release](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset == 0) {
                                         sink.write("0123456789", 10);
                                         return true;
                                     }
                                     release.wait(std::chrono::seconds(30));
                                     return false;
                                 });
    });
    // A whole check stalls beside the batch on its own: one cancel ends both, whichever
    // client each request runs on.
    const QByteArray manifest =
        launcherCurrentCheck(installation, {QStringLiteral("./stalled-in-check.bin")});
    server.server().Get("/updates", [&manifest](const httplib::Request &, httplib::Response &res) {
        res.set_content(manifest.toStdString(), "application/json");
    });
    QVERIFY(server.start());
    installation.writeSettings({{QStringLiteral("SERVER_ENDPOINT"), server.baseUrl()}});
    const QStringList before = filesBelow(installation.path());
    BatchThread worker({QStringLiteral("./stalled.bin")});
    worker.remote_sums.insert(QStringLiteral("./stalled.bin"), md5("whatever"));
    CheckUpdatesThread check(nullptr);

    // The check first: at its start it clears the store of parts its own list does not want,
    // which would take the batch's.
    check.start();
    QTRY_COMPARE(partsKept().size(), 1);
    worker.start();
    QTRY_COMPARE(partsKept().size(), 2);
    QElapsedTimer timer;
    timer.start();
    // What the window does as it closes: each worker's cancel reaches the client its requests
    // run on, the check's own or the one a batch makes for itself.
    worker.cancel();
    check.cancel();
    QVERIFY(worker.wait(5000));
    QVERIFY(check.wait(5000));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    release.open();
    QCOMPARE(filesBelow(installation.path()), before);
}

QTEST_GUILESS_MAIN(TestDownloads)
#include "test_downloads.moc"
