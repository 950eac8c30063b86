#include <QCryptographicHash>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <csignal>
#include <cstring>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "core/platformqt.h"
#include "functional/updater/checksums.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/digestcache.h"
#include "functional/updater/hexdigest.h"
#include "functional/updater/md5.h"
#include "support/environment.h"
#include "support/stdoutcapture.h"
#include "support/testenv.h"
#include "support/threadorder.h"

// The local checksum manifest: reading and writing checksums.dat, the walk, the hashing and
// the signals a collection sends.
class TestChecksums : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void formatLine();
    void md5_data();
    void md5();
    void lowerHex_data();
    void lowerHex();
    void collectSignalsAndFile();
    void walkOrder();
    void substitution_data();
    void substitution();
    void emptyTree();
    void listsItself();
    void linksAndSpecialFiles();
    void unreadableFilePassedOver_data();
    void unreadableFilePassedOver();
    void checksumsOfAnotherKind_data();
    void checksumsOfAnotherKind();
    void failedWriteLeavesNoPartialFile();
    void hashStopsWhenAsked();
    void getOrCreate();
    void digestCache_data();
    void digestCache();
    void digestCacheKeepsFileIdentical();
    void digestCacheByFileSystem_data();
    void digestCacheByFileSystem();
    void interruptedThreadLeavesNoHalfFile_data();
    void interruptedThreadLeavesNoHalfFile();
};

namespace
{
using Pairs = QList<QPair<QString, QString>>;

Pairs pairsOf(const ManifestMap &map)
{
    Pairs pairs;
    for (const auto &e : map)
        pairs.append({e.key, e.digest});
    return pairs;
}

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Signals of a collection, flattened to text in the order sent.
struct SignalLog : QObject {
    QStringList events;
    explicit SignalLog(CheckUpdatesThread &t)
    {
        connect(
            &t, &CheckUpdatesThread::change_status_text, this,
            [this](const QString &s) { events << "status " + s; }, Qt::DirectConnection);
        connect(
            &t, &CheckUpdatesThread::change_progress_bar_visibility, this,
            [this](bool v) { events << QStringLiteral("visible %1").arg(v); },
            Qt::DirectConnection);
        connect(
            &t, &CheckUpdatesThread::change_progress_bar, this,
            [this](int v, int m) { events << QStringLiteral("progress %1/%2").arg(v).arg(m); },
            Qt::DirectConnection);
    }
};

// Moves every entry's recording time forward, as if the cache had been written well after the
// files last changed; without it every file a test has just made is too fresh to be trusted.
void ageEntries(DigestCache &cache)
{
    QHash<QString, DigestCache::Entry> entries;
    for (const QString &key : {QStringLiteral("./a"), QStringLiteral("./sub/b")}) {
        if (const DigestCache::Entry *e = cache.find(key)) {
            DigestCache::Entry aged = *e;
            aged.recordedNs += 5 * DigestCache::kRacyWindowNs;
            entries.insert(key, aged);
        }
    }
    cache.replaceAll(entries);
}

fileidentity::Identity identityOf(const QString &path)
{
    fileidentity::Identity id;
    fileidentity::identityOf(platformqt::nativePath(path), &id);
    return id;
}

bool setModified(const QString &path, std::int64_t ns)
{
    return fileops::setModifiedTime(path, ns).ok();
}

// Waits until the file system's clock has moved on from `ns` (one tick: a few milliseconds),
// so that a change made next is bound to show in the change time.
void nextTick(std::int64_t ns)
{
    QFile probe(QStringLiteral("../tick"));
    QElapsedTimer bound;
    bound.start();
    while (bound.elapsed() < 2000) {
        probe.open(QIODevice::WriteOnly);
        probe.close();
        fileidentity::Identity id;
        if (fileidentity::identityOf(QFile::encodeName(probe.fileName()).toStdString(), &id) &&
            id.changedNs > ns)
            return;
        QThread::yieldCurrentThread();
    }
}

QStringList fileLines(const TestInstallation &inst)
{
    const QByteArray content = inst.read("checksums.dat");
    // Each line without its line end, CR LF on Windows.
    QStringList lines = QString::fromLocal8Bit(content).split(QRegularExpression("\r?\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
} // namespace

void TestChecksums::parse_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Pairs>("expected");
    const QString a = "0cc175b9c0f1b6a831c399e269772661";
    const QString b = "92eb5ffee6ae2fec3ad71c777531578f";
    QTest::newRow("empty file") << QByteArray() << Pairs{};
    QTest::newRow("LF") << QByteArray(".\\a.txt: " + a.toLatin1() +
                                      "\n.\\sub\\b.txt: " + b.toLatin1() + "\n")
                        << Pairs{{"./a.txt", a}, {"./sub/b.txt", b}};
    QTest::newRow("CR LF") << QByteArray(".\\a.txt: " + a.toLatin1() +
                                         "\r\n.\\sub\\b.txt: " + b.toLatin1() + "\r\n")
                           << Pairs{{"./a.txt", a}, {"./sub/b.txt", b}};
    QTest::newRow("lone CR, no final line end")
        << QByteArray(".\\a.txt: " + a.toLatin1() + "\r.\\sub\\b.txt: " + b.toLatin1())
        << Pairs{{"./a.txt", a}, {"./sub/b.txt", b}};
    QTest::newRow("key with forward slashes")
        << QByteArray("./x/y: " + a.toLatin1() + "\n") << Pairs{{"./x/y", a}};
    QTest::newRow("duplicate keeps first place, later digest")
        << QByteArray(".\\a: 1\n.\\b: 2\n.\\a: 3\n") << Pairs{{"./a", "3"}, {"./b", "2"}};
    QTest::newRow("bad lines skipped, reading goes on")
        << QByteArray("no separator\n\n.\\two: seps: here\n.\\ok: 4\n:\n.\\c:nospace\n")
        << Pairs{{"./ok", "4"}};
    QTest::newRow("digest taken as it is")
        << QByteArray(".\\A: ABCDEF\n.\\e: \n") << Pairs{{"./A", "ABCDEF"}, {"./e", ""}};
    QTest::newRow("blank lines between entries")
        << QByteArray("\r\n\r\n.\\a: 1\r\n\n\r.\\b: 2") << Pairs{{"./a", "1"}, {"./b", "2"}};
}

void TestChecksums::parse()
{
    QFETCH(QByteArray, content);
    QFETCH(Pairs, expected);
    QCOMPARE(pairsOf(checksums::parse(content)), expected);
}

void TestChecksums::formatLine()
{
#ifdef Q_OS_WIN
    const QByteArray end = "\r\n";
#else
    const QByteArray end = "\n";
#endif
    QCOMPARE(checksums::formatLine("./sub/dir/file.pak", "abc"),
             QByteArray(".\\sub\\dir\\file.pak: abc" + end));
    QCOMPARE(checksums::formatLine("./a b.txt", "d"), QByteArray(".\\a b.txt: d" + end));
    // What is written reads back unchanged.
    const QByteArray written =
        checksums::formatLine("./x/y z", "1") + checksums::formatLine("./\u00e9t\u00e9", "2");
    QCOMPARE(pairsOf(checksums::parse(written)),
             (Pairs{{"./x/y z", "1"}, {QString::fromUtf8("./\u00e9t\u00e9"), "2"}}));
}

void TestChecksums::md5_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("abc") << QByteArray("abc");
    QTest::newRow("one block") << QByteArray(8192, 'x');
    QTest::newRow("blocks and a piece") << QByteArray(3 * 8192 + 17, '\x9c');
}

void TestChecksums::md5()
{
    QFETCH(QByteArray, content);
    TestInstallation inst;
    inst.write("f", content);
    const Result<QByteArray> digest = md5OfFile("./f");
    QVERIFY(digest);
    QCOMPARE(*digest, md5Hex(content));
    const Result<QByteArray> missing = md5OfFile("./missing");
    QVERIFY(!missing);
    QVERIFY(!missing.error().reason.isEmpty());
}

// The one test for digests and names in lower-case hexadecimal of a set length (MD5 digests,
// SHA-256 pins, temporary names).
void TestChecksums::lowerHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("digits");
    QTest::addColumn<bool>("accepted");
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::newRow("an MD5 digest") << md5 << 32 << true;
    QTest::newRow("a SHA-256 digest") << md5 + md5 << 64 << true;
    QTest::newRow("an MD5 digest where 64 digits are asked") << md5 << 64 << false;
    QTest::newRow("one digit short") << md5.left(31) << 32 << false;
    QTest::newRow("one digit over") << md5 + '0' << 32 << false;
    QTest::newRow("upper case") << md5.toUpper() << 32 << false;
    // The neighbours of the ranges 0-9 and a-f, and a letter past f.
    for (const char c : {'/', ':', '`', 'g', '@', 'G', ' '})
        QTest::newRow(qPrintable(QStringLiteral("'%1' for the last digit").arg(QLatin1Char(c))))
            << md5.left(31) + QLatin1Char(c) << 32 << false;
    // U+0161 and U+FF41 end in the byte of 'a': only the whole character counts.
    QTest::newRow("U+0161 for the last digit") << md5.left(31) + QChar(0x0161) << 32 << false;
    QTest::newRow("U+FF41 for the last digit") << md5.left(31) + QChar(0xff41) << 32 << false;
}

void TestChecksums::lowerHex()
{
    QFETCH(QString, text);
    QFETCH(int, digits);
    QFETCH(bool, accepted);
    QCOMPARE(hexdigest::isLowerHex(text, digits), accepted);
    QCOMPARE(hexdigest::isLowerHex(text.toUtf8(), digits), accepted);
    const QByteArray utf8 = text.toUtf8();
    QCOMPARE(hexdigest::isLowerHex(std::string_view(utf8.constData(), size_t(utf8.size())),
                                   size_t(digits)),
             accepted);
}

void TestChecksums::collectSignalsAndFile()
{
    TestInstallation inst;
    inst.write("one", "1");
    inst.write("two", "22");
    inst.write("sub/three", "333");
    inst.write("sub/deeper/four", "");
    CheckUpdatesThread worker(nullptr);
    SignalLog log(worker);
    const ManifestMap sums = worker.collect_checksums();
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QCOMPARE(log.events,
             (QStringList{"status Updating client", "visible 1", "progress 0/4", "progress 1/4",
                          "progress 2/4", "progress 3/4", "progress 4/4"}));
    QCOMPARE(sums.size(), 4);
    QCOMPARE(sums.value("./sub/three"), QString(md5Hex("333")));
    QCOMPARE(sums.value("./sub/deeper/four"), QString(md5Hex("")));
    // The file holds the map, in its order, keys with backslashes.
    QStringList expected;
    for (const auto &e : sums)
        expected << QString(e.key).replace('/', '\\') + ": " + e.digest;
    QCOMPARE(fileLines(inst), expected);
    QCOMPARE(pairsOf(worker.get_checksums()), pairsOf(sums));
}

void TestChecksums::walkOrder()
{
    TestInstallation inst;
    // Each directory holds one file and at most one subdirectory, so the order is fixed:
    // a directory's own files first, then its subdirectories' subtrees.
    inst.write("a/b/c/deep", "d");
    inst.write("a/b/mid", "m");
    inst.write("a/top-of-a", "t");
    inst.write("root", "r");
    // Two subtrees side by side: each one's files stay together.
    inst.write("x/1", "1");
    inst.write("x/y/2", "2");
    inst.write("z/3", "3");
    inst.write("z/w/4", "4");
    const QStringList files = checksums::walkFiles();
    QCOMPARE(files.size(), 8);
    QCOMPARE(files.first(), QString("./root"));
    const int a = files.indexOf("./a/top-of-a");
    QCOMPARE(files.mid(a, 3), (QStringList{"./a/top-of-a", "./a/b/mid", "./a/b/c/deep"}));
    const int x = files.indexOf("./x/1");
    QCOMPARE(files.mid(x, 2), (QStringList{"./x/1", "./x/y/2"}));
    const int z = files.indexOf("./z/3");
    QCOMPARE(files.mid(z, 2), (QStringList{"./z/3", "./z/w/4"}));
}

void TestChecksums::substitution_data()
{
    QTest::addColumn<bool>("withExe");
    QTest::newRow("exe and bak: bak's digest in exe's place") << true;
    QTest::newRow("bak alone: launcher line last") << false;
}

void TestChecksums::substitution()
{
    QFETCH(bool, withExe);
    TestInstallation inst;
    inst.write("TavroluneLauncher.bak", "new build");
    if (withExe)
        inst.write("TavroluneLauncher.exe", "old build");
    inst.write("game/data.pak", "data");
    const QStringList walk = checksums::walkFiles();

    CheckUpdatesThread worker(nullptr);
    const ManifestMap sums = worker.collect_checksums();
    QVERIFY(!worker.failed());
    QVERIFY(!sums.contains("./TavroluneLauncher.bak"));
    QCOMPARE(sums.value("./TavroluneLauncher.exe"), QString(md5Hex("new build")));
    QCOMPARE(sums.size(), 2);
    const QStringList lines = fileLines(inst);
    QCOMPARE(lines.size(), 2);
    const QString launcherLine = ".\\TavroluneLauncher.exe: " + md5Hex("new build");
    QCOMPARE(lines.count(launcherLine), 1);
    if (withExe) {
        // The exe's position in walk order, the bak left out.
        QStringList order = walk;
        order.removeAll("./TavroluneLauncher.bak");
        QCOMPARE(lines.indexOf(launcherLine), order.indexOf("./TavroluneLauncher.exe"));
    } else {
        QCOMPARE(lines.last(), launcherLine);
    }
}

void TestChecksums::emptyTree()
{
    TestInstallation inst;
    QDir().mkpath("only/empty/dirs");
    CheckUpdatesThread worker(nullptr);
    SignalLog log(worker);
    QVERIFY(worker.collect_checksums().isEmpty());
    QVERIFY(!worker.failed());
    QCOMPARE(log.events, (QStringList{"status Updating client", "visible 1", "progress 0/0"}));
    QVERIFY(!inst.exists("checksums.dat"));
}

void TestChecksums::listsItself()
{
    TestInstallation inst;
    const QByteArray old = ".\\gone: 0123\n";
    inst.write("checksums.dat", old);
    inst.write("kept", "k");
    CheckUpdatesThread worker(nullptr);
    const ManifestMap sums = worker.collect_checksums();
    QCOMPARE(sums.value("./checksums.dat"), QString(md5Hex(old)));
    QVERIFY(!sums.contains("./gone"));
    QCOMPARE(pairsOf(worker.get_checksums()), pairsOf(sums));
}

void TestChecksums::linksAndSpecialFiles()
{
#ifdef Q_OS_WIN
    QSKIP("Wine makes no symbolic links, and Windows has no named pipes among files");
#else
    TestInstallation inst;
    QTemporaryDir outside;
    QFile::copy(QStringLiteral(TAVROLUNE_SOURCE_DIR "/CMakeLists.txt"),
                outside.path() + "/outside-file");
    inst.write("real/inside", "i");
    QVERIFY(QFile::link(outside.path(), "linked-dir"));
    QVERIFY(QFile::link("real/inside", "link-to-file"));
    QVERIFY(QFile::link("nowhere", "dangling"));
    QCOMPARE(::mkfifo("pipe", 0600), 0);
    const QStringList files = checksums::walkFiles();
    QCOMPARE(QSet<QString>(files.begin(), files.end()),
             (QSet<QString>{"./real/inside", "./link-to-file"}));
    CheckUpdatesThread worker(nullptr);
    const ManifestMap sums = worker.collect_checksums(); // must not wait on the pipe
    QVERIFY(!worker.failed());
    QCOMPARE(sums.value("./link-to-file"), QString(md5Hex("i")));
#endif
}

void TestChecksums::unreadableFilePassedOver_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("no permission to read") << "mode";
    QTest::newRow("read fails part-way") << "io";
}

void TestChecksums::unreadableFilePassedOver()
{
    // Another account's file in the installation: left out with one diagnostic line, and the
    // manifest is still written, the readable files in it.
    QFETCH(QString, kind);
    TestInstallation inst;
    inst.write("checksums.dat", ".\\a: 1\n");
    inst.write("a", "a");
#ifdef Q_OS_WIN
    QSKIP("no file mode makes a file unreadable on Windows, and there is no /proc/self/mem");
#else
    if (kind == "mode") {
        if (::geteuid() == 0)
            QSKIP("the file modes do not hold for root");
        inst.write("unreadable", "secret");
        QVERIFY(QFile::setPermissions("unreadable", QFileDevice::WriteOwner));
    } else {
        // Opens fine, fails to read (an input/output error), whoever runs the test.
        QVERIFY(QFile::link("/proc/self/mem", "unreadable"));
    }
#endif
    CheckUpdatesThread worker(nullptr);
    SignalLog log(worker);
    StdoutCapture capture;
    const ManifestMap sums = worker.collect_checksums();
    const QStringList lines = capture.lines();
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("./unreadable: "), qPrintable(lines.first()));
    QCOMPARE(pairsOf(sums),
             (Pairs{{"./checksums.dat", md5Hex(".\\a: 1\n")}, {"./a", md5Hex("a")}}));
    QCOMPARE(pairsOf(worker.get_checksums()), pairsOf(sums));
    // Progress counts every file the walk found.
    QCOMPARE(log.events.last(), QString("progress 3/3"));
}

void TestChecksums::checksumsOfAnotherKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("pipe") << "pipe";
    QTest::newRow("socket") << "socket";
    QTest::newRow("broken link") << "dangling";
    QTest::newRow("link to a directory") << "dirlink";
    QTest::newRow("directory") << "directory";
}

void TestChecksums::checksumsOfAnotherKind()
{
    // Whatever stands at checksums.dat, the check goes on to the update server (here one that
    // cannot be reached) instead of failing on it or waiting forever. Only a real directory is
    // left where it is, and the player is told which path to remove.
    QFETCH(QString, kind);
    TestInstallation inst;
    inst.writeSettings({{"SERVER_ENDPOINT", "http://127.0.0.1:9"}});
    inst.write("a", "a");
    QTemporaryDir outside;
#ifdef Q_OS_WIN
    if (kind != "directory")
        QSKIP("Wine makes no symbolic links, and Windows has no pipes or sockets among files");
#endif
    if (kind == "directory") {
        QVERIFY(QDir().mkdir("checksums.dat"));
        inst.write("checksums.dat/inside", "kept");
#ifndef Q_OS_WIN
    } else if (kind == "pipe") {
        QCOMPARE(::mkfifo("checksums.dat", 0600), 0);
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "checksums.dat");
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else if (kind == "dangling") {
        QVERIFY(QFile::link("nowhere", "checksums.dat"));
    } else if (kind == "dirlink") {
        QVERIFY(QFile::link(outside.path(), "checksums.dat"));
#endif
    }

    CheckUpdatesThread worker(nullptr);
    ThreadEndOrder endOrder(worker);
    QSignalSpy notices(&worker, &CheckUpdatesThread::notice_signal);
    QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
    worker.start();
    const bool ended = worker.wait(5000);
    if (!ended) {
        QFile writer("checksums.dat");
        writer.open(QIODevice::WriteOnly);
        writer.close();
        worker.wait();
    }
    endOrder.afterWait();
    QVERIFY2(ended, "the check waited on checksums.dat");
    QCOMPARE(failed.size(), 1);
    QVERIFY(worker.failure());
    QCOMPARE(worker.failure()->code, ErrorCode::ManifestUnreachable);
    QCOMPARE(worker.local_sums.value("./a"), QString(md5Hex("a")));

    const QFileInfo now("checksums.dat");
    if (kind == "directory") {
        QVERIFY(now.isDir());
        QCOMPARE(inst.read("checksums.dat/inside"), QByteArray("kept"));
        QCOMPARE(notices.size(), 1);
        const QString notice = notices.first().first().toString();
        QVERIFY2(notice.contains(QDir::toNativeSeparators(inst.path() + "/checksums.dat")),
                 qPrintable(notice));
    } else {
        QVERIFY(now.isFile() && !now.isSymLink());
        QCOMPARE(pairsOf(worker.get_checksums()), pairsOf(worker.local_sums));
        QCOMPARE(notices.size(), 0);
        QVERIFY(QFileInfo(outside.path()).isDir());
    }
}

void TestChecksums::failedWriteLeavesNoPartialFile()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit to stand in for a full disk");
#else
    TestInstallation inst;
    inst.write("checksums.dat", ".\\a: 1\n");
    for (const char *name : {"a", "b", "c", "TavroluneLauncher.exe"})
        inst.write(name, name);
    // A disk that fills up after the first line: the file size limit makes the second
    // line's write come up short, as a full disk would.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 50;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CheckUpdatesThread worker(nullptr);
    const ManifestMap sums = worker.collect_checksums();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(sums.isEmpty());
    QVERIFY(worker.failed());
    QVERIFY2(worker.failure_reason.contains("checksums.dat"), qPrintable(worker.failure_reason));
    // No file that lacks lines (the launcher's among them) is left to pass for a whole one:
    // the next check hashes the installation again.
    QVERIFY(!inst.exists("checksums.dat"));
#endif
}

void TestChecksums::hashStopsWhenAsked()
{
    TestInstallation inst;
    QStringList paths;
    for (int i = 0; i < 50; ++i) {
        inst.write(QString("f%1").arg(i), QByteArray(1000 + i, 'a'));
        paths << QString("./f%1").arg(i);
    }
    int reported = 0;
    CancelToken cancel;
    const auto stopped = checksums::hashFiles(
        paths,
        [&](int index, const checksums::FileDigest &) {
            QCOMPARE(index, reported++);
            if (reported == 10)
                cancel.cancel();
        },
        cancel);
    QVERIFY(!stopped);
    QCOMPARE(stopped.error().code, ErrorCode::Cancelled);
    QCOMPARE(reported, 10);

    // Without a stop, every digest arrives in list order whatever the number of threads.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int poolSize = pool->maxThreadCount();
    for (int threads : {1, 2, 4}) {
        pool->setMaxThreadCount(threads);
        reported = 0;
        const auto all = checksums::hashFiles(
            paths, [&](int index, const checksums::FileDigest &) { QCOMPARE(index, reported++); },
            CancelToken());
        QVERIFY(all);
        QCOMPARE(all->size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(all->at(i).digest, md5Hex(QByteArray(1000 + i, 'a')));
    }
    pool->setMaxThreadCount(poolSize);
    // A missing file is reported as such, with the system's reason, in its place.
    paths.insert(7, "./vanished");
    const auto withGap = checksums::hashFiles(paths, {}, CancelToken());
    QVERIFY(withGap);
    QVERIFY(withGap->at(7).digest.isNull());
    QVERIFY(!withGap->at(7).error.isEmpty());
    QCOMPARE(withGap->at(8).digest, md5Hex(QByteArray(1007, 'a')));
}

void TestChecksums::getOrCreate()
{
    TestInstallation inst;
    inst.write("a", "a");
    CheckUpdatesThread worker(nullptr);
    SignalLog log(worker);
    // No file: built by hashing, with signals.
    ManifestMap first = worker.get_or_create_checksums();
    QCOMPARE(first.size(), 1);
    QVERIFY(!log.events.isEmpty());
    // Present: read, hashing nothing and sending nothing, even when the disk has changed.
    log.events.clear();
    inst.write("b", "b");
    ManifestMap second = worker.get_or_create_checksums();
    QCOMPARE(pairsOf(second), pairsOf(first));
    QVERIFY(log.events.isEmpty());
}

void TestChecksums::digestCache_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reused");
    QTest::newRow("unchanged: reused") << "none" << true;
    QTest::newRow("written and verified by a download: reused") << "download" << true;
    QTest::newRow("downloaded with the server's time, recorded just now: reused")
        << "download-server-time" << true;
    QTest::newRow("downloaded without a server time, recorded just now") << "download-now" << false;
    QTest::newRow("downloaded with the server's time, rewritten, that time restored")
        << "download-rewritten" << false;
    QTest::newRow("size changed") << "size" << false;
    QTest::newRow("modification time changed") << "mtime" << false;
    QTest::newRow("same size rewritten, old modification time restored") << "ctime" << false;
    QTest::newRow("replaced by a copy with the same size and times") << "inode" << false;
    QTest::newRow("recorded within a second of its last change") << "racy" << false;
    QTest::newRow("cache missing") << "missing" << false;
    QTest::newRow("cache damaged") << "corrupt" << false;
    QTest::newRow("cache cut short") << "truncated" << false;
    QTest::newRow("cache of another installation") << "foreign" << false;
}

void TestChecksums::digestCache()
{
    // The cache is given a false digest for ./a: a collection that reuses the entry shows it,
    // one that reads the file shows the real one.
    QFETCH(QString, change);
    QFETCH(bool, reused);
    TestInstallation inst;
    inst.write("a", "alpha");
    inst.write("sub/b", "beta");
    {
        CheckUpdatesThread first(nullptr);
        first.collect_checksums();
        QVERIFY(!first.failed());
        QCOMPARE(first.filesHashedLastCollection(), 2);
    }
    const QByteArray marker = "0123456789abcdef0123456789abcdef";
    DigestCache cache;
    QVERIFY(cache.filePath().startsWith(inst.cacheDir()));
    cache.load();
    QCOMPARE(cache.size(), 2);
    const DigestCache::Entry recorded = *cache.find("./a");
    QCOMPARE(recorded.digest, md5Hex("alpha"));
    // What a download leaves: the new content, the server's time when it gave one, and the
    // digest verified at the rename recorded right after it.
    const std::int64_t serverTime = fileidentity::nowNs() - 3600 * 1000000000LL;
    if (change.startsWith("download")) {
        inst.write("a", "ALPHA!");
        if (change != "download" && change != "download-now")
            QVERIFY(setModified("a", serverTime));
        QVERIFY(cache.recordWritten("a", marker));
    } else {
        QHash<QString, DigestCache::Entry> entries{{"./a", recorded},
                                                   {"./sub/b", *cache.find("./sub/b")}};
        entries["./a"].digest = marker;
        cache.replaceAll(entries);
    }
    const QStringList recordedJustNow{"racy", "download-server-time", "download-now",
                                      "download-rewritten"};
    if (!recordedJustNow.contains(change))
        ageEntries(cache);
    QVERIFY(cache.save());

    const std::int64_t before = identityOf("a").changedNs;
    if (change == "size") {
        inst.write("a", "alphabet");
    } else if (change == "mtime") {
        QVERIFY(setModified("a", recorded.identity.modifiedNs - 7 * 1000000000LL));
    } else if (change == "ctime") {
        nextTick(before);
        inst.write("a", "ALPHA");
        QVERIFY(setModified("a", recorded.identity.modifiedNs));
        QCOMPARE(identityOf("a").size, recorded.identity.size);
        QCOMPARE(identityOf("a").modifiedNs, recorded.identity.modifiedNs);
    } else if (change == "download-rewritten") {
        nextTick(before);
        inst.write("a", "ALPHA?");
        QVERIFY(setModified("a", serverTime));
        QCOMPARE(identityOf("a").modifiedNs, serverTime);
    } else if (change == "inode") {
        nextTick(before);
        inst.write("a.copy", "alpha");
        QVERIFY(setModified("a.copy", recorded.identity.modifiedNs));
        QVERIFY(fileops::replaceFile(QStringLiteral("a.copy"), QStringLiteral("a")));
        QVERIFY(identityOf("a").fileId != recorded.identity.fileId);
    } else if (change == "missing") {
        QVERIFY(QFile::remove(cache.filePath()));
    } else if (change == "corrupt" || change == "truncated") {
        QFile f(cache.filePath());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        if (change == "corrupt")
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
        else
            bytes.chop(bytes.size() / 3);
        f.resize(0);
        f.seek(0);
        f.write(bytes);
    } else if (change == "foreign") {
        QTemporaryDir elsewhere;
        DigestCache other(elsewhere.path());
        other.replaceAll({{"./a", cache.find("./a") ? *cache.find("./a") : recorded}});
        QVERIFY(other.save());
        QVERIFY(QFile::remove(cache.filePath()));
        QVERIFY(QFile::rename(other.filePath(), cache.filePath()));
    }

    QVERIFY(QFile::remove("checksums.dat"));
    CheckUpdatesThread second(nullptr);
    SignalLog log(second);
    const ManifestMap sums = second.collect_checksums();
    QVERIFY(!second.failed());
    QCOMPARE(sums.value("./a"), QString(reused ? marker : md5Hex(inst.read("a"))));
    QCOMPARE(sums.value("./sub/b"), QString(md5Hex("beta")));
    // The signals do not tell a reused digest from a read one.
    QCOMPARE(log.events, (QStringList{"status Updating client", "visible 1", "progress 0/2",
                                      "progress 1/2", "progress 2/2"}));
}

void TestChecksums::digestCacheKeepsFileIdentical()
{
    // Whatever the cache spares, checksums.dat holds what a full hash writes, byte for byte.
    TestInstallation inst;
    for (int i = 0; i < 30; ++i)
        inst.write(QString("d%1/f%2").arg(i % 4).arg(i), QByteArray(100 + i, char('a' + i % 26)));
    inst.write("TavroluneLauncher.exe", "old");
    inst.write("TavroluneLauncher.bak", "new");
    CheckUpdatesThread full(nullptr);
    full.collect_checksums();
    const QByteArray fullFile = inst.read("checksums.dat");
    QCOMPARE(full.filesHashedLastCollection(), 32);

    // Everything recorded long after the files were written: all of it may be reused.
    DigestCache cache;
    cache.load();
    QHash<QString, DigestCache::Entry> aged;
    for (const QString &path : checksums::walkFiles()) {
        if (const DigestCache::Entry *e = cache.find(path)) {
            aged.insert(path, *e);
            aged[path].recordedNs += 5 * DigestCache::kRacyWindowNs;
        }
    }
    QCOMPARE(aged.size(), 32);
    cache.replaceAll(aged);
    QVERIFY(cache.save());
    QVERIFY(QFile::remove("checksums.dat"));
    CheckUpdatesThread again(nullptr);
    again.collect_checksums();
    QCOMPARE(again.filesHashedLastCollection(), 0);
    QCOMPARE(inst.read("checksums.dat"), fullFile);
}

void TestChecksums::digestCacheByFileSystem_data()
{
    QTest::addColumn<int>("kind"); // fileidentity::FileSystemKind
    QTest::addColumn<bool>("reused");
    // ext4, tmpfs, NTFS and the like: the change time moves with every write.
    QTest::newRow("a file system with a change time of its own: cache kept")
        << int(fileidentity::FileSystemKind::Other) << true;
    QTest::newRow("FAT: rewritten in place, modification time restored")
        << int(fileidentity::FileSystemKind::Fat) << false;
    QTest::newRow("exFAT: rewritten in place, modification time restored")
        << int(fileidentity::FileSystemKind::ExFat) << false;
    QTest::newRow("a file system that cannot be told")
        << int(fileidentity::FileSystemKind::Unknown) << false;
}

// On FAT and exFAT the change time is the modification time: a file rewritten in place with
// the same size and its modification time set back keeps every part of its identity. The cache
// then holds the old digest under the identity the file still has, which is set up here
// directly (this machine's own file system would move the change time).
void TestChecksums::digestCacheByFileSystem()
{
    QFETCH(int, kind);
    QFETCH(bool, reused);
    TestInstallation inst;
    inst.write("a", "alpha");
    inst.write("sub/b", "beta");
    {
        CheckUpdatesThread first(nullptr);
        first.collect_checksums();
        QVERIFY(!first.failed());
    }
    DigestCache cache;
    cache.load();
    QCOMPARE(cache.size(), 2);
    const std::int64_t modified = identityOf("a").modifiedNs;
    inst.write("a", "ALPHA");
    QVERIFY(setModified("a", modified));
    QHash<QString, DigestCache::Entry> entries{{"./a", *cache.find("./a")},
                                               {"./sub/b", *cache.find("./sub/b")}};
    entries["./a"].identity = identityOf("a"); // what FAT would still show
    QCOMPARE(entries["./a"].digest, md5Hex("alpha"));
    cache.replaceAll(entries);
    ageEntries(cache);
    QVERIFY(cache.save());
    QVERIFY(QFile::remove("checksums.dat"));

    CheckUpdatesThread second(nullptr);
    changeEnvironment(second, [&](UpdateEnvironment &environment) {
        environment.fileSystemKind = [kind] { return fileidentity::FileSystemKind(kind); };
    });
    const ManifestMap sums = second.collect_checksums();
    QVERIFY(!second.failed());
    QCOMPARE(second.filesHashedLastCollection(), reused ? 0 : 2);
    QCOMPARE(sums.value("./a"), QString(md5Hex(reused ? "alpha" : "ALPHA")));
    QCOMPARE(sums.value("./sub/b"), QString(md5Hex("beta")));
}

void TestChecksums::interruptedThreadLeavesNoHalfFile_data()
{
    QTest::addColumn<bool>("byToken");
    QTest::newRow("the worker's cancel") << true;
    QTest::newRow("the thread's interruption") << false;
}

void TestChecksums::interruptedThreadLeavesNoHalfFile()
{
    QFETCH(bool, byToken);
    // A running check asked to stop while hashing: the thread ends promptly, sends nothing
    // more, and checksums.dat is either absent or complete, never half written.
    TestInstallation inst;
    inst.writeSettings({{"SERVER_ENDPOINT", "http://127.0.0.1:9"}});
    for (int i = 0; i < 400; ++i)
        inst.write(QString("d%1/f%2").arg(i % 7).arg(i), QByteArray(256 * 1024, char(i)));
    CheckUpdatesThread worker(nullptr);
    ThreadEndOrder endOrder(worker);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
    std::atomic<int> progress{0};
    connect(
        &worker, &CheckUpdatesThread::change_progress_bar, this, [&](int, int) { ++progress; },
        Qt::DirectConnection);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(progress.load() >= 3, 10000);
    if (byToken)
        worker.cancel();
    else
        worker.requestInterruption();
    QVERIFY(worker.wait(3000));
    endOrder.afterWait();
    QCOMPARE(finished.size(), 0);
    QCOMPARE(failed.size(), 0);
    if (inst.exists("checksums.dat"))
        QCOMPARE(worker.get_checksums().size(), 400);
    else
        QVERIFY(progress.load() < 401);
}

QTEST_GUILESS_MAIN(TestChecksums)
#include "test_checksums.moc"
