#include <QtTest>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "functional/updater/chunkmap.h"
#include "support/localservices.h"

// tavrolune-publish, run as the real program over fixture builds.
class TestPublish : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void manifestAndTree();
    void republishing();
    void refusals_data();
    void refusals();
    void progress();
    void chunkMaps();
    void series_data();
    void series();

private:
    void put(const QString &relative, const QByteArray &content);
    int publish(QByteArray *out = nullptr, QByteArray *err = nullptr);
    QString current() const { return QFileInfo(m_out + "/current").symLinkTarget(); }
    // The manifest's members in file order.
    QList<QPair<QString, QString>> manifest() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_build, m_out;
    QTemporaryDir m_keys; // k1.pem, k2.pem, k3.pem
};

static const QString kPublish = QStringLiteral(TAVROLUNE_BIN_DIR "/tavrolune-publish");

static QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

void TestPublish::initTestCase()
{
    for (const char *name : {"k1", "k2", "k3"})
        QCOMPARE(runProgram(kPublish, {"keygen", m_keys.filePath(QString(name) + ".pem")}), 0);
}

void TestPublish::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_build = m_dir->path() + "/build";
    m_out = m_dir->path() + "/out";
    QDir().mkpath(m_build);
}

void TestPublish::put(const QString &relative, const QByteArray &content)
{
    const QString file = m_build + "/" + relative;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

int TestPublish::publish(QByteArray *out, QByteArray *err)
{
    return runProgram(kPublish, {m_build, m_out}, out, err);
}

static QByteArray pseudoRandom(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = char(state >> 24);
    }
    return data;
}

QList<QPair<QString, QString>> TestPublish::manifest() const
{
    QFile f(m_out + "/current/updates");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QPair<QString, QString>> members;
    const auto doc = nlohmann::ordered_json::parse(f.readAll().toStdString(), nullptr, false);
    if (!doc.is_object())
        return {};
    for (auto it = doc.begin(); it != doc.end(); ++it)
        members << qMakePair(QString::fromStdString(it.key()),
                             QString::fromStdString(it.value().get<std::string>()));
    return members;
}

void TestPublish::manifestAndTree()
{
    const QMap<QString, QByteArray> files{
        {"TavroluneLauncher.exe", "launcher build 2"},
        {"Updater.exe", "updater"},
        {"a.txt", "a"},
        {"B.txt", "capital B"},
        {"b/z.txt", "z"},
        {"dir/Ünïcode ñame.txt", "utf-8 name"},
        {"sp ace%#?&.txt", "awkward"},
        {"empty.dat", ""},
    };
    for (auto it = files.begin(); it != files.end(); ++it)
        put(it.key(), it.value());
    // A player's state must never travel with a build.
    put("refresh.dat", "secret token\nname\n");
    put("checksums.dat", "./a.txt: 0\n");
    put("TavroluneLauncher.bak", "pending launcher");

    QByteArray out, err;
    QCOMPARE(publish(&out, &err), 0);
    QVERIFY2(out.startsWith("published release "), out.constData());
    QVERIFY(err.contains("left out refresh.dat"));

    // The launcher first, then the keys by their UTF-8 bytes (capitals before small letters).
    const QStringList expectedOrder{
        "./TavroluneLauncher.exe", "./B.txt",     "./Updater.exe",   "./a.txt", "./b/z.txt",
        "./dir/Ünïcode ñame.txt",  "./empty.dat", "./sp ace%#?&.txt"};
    const auto members = manifest();
    QStringList keys;
    for (const auto &m : members)
        keys << m.first;
    QCOMPARE(keys, expectedOrder);
    for (const auto &m : members) {
        const QString relative = m.first.mid(2);
        QCOMPARE(m.second, md5(files.value(relative)));
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(m.second).hasMatch());
        QFile served(m_out + "/current/build/" + relative);
        QVERIFY2(served.open(QIODevice::ReadOnly), qPrintable(relative));
        QCOMPARE(served.readAll(), files.value(relative));
    }
    // The build tree holds the listed files and nothing else.
    QStringList tree;
    QDirIterator it(m_out + "/current/build", QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        tree << "./" + QDir(m_out + "/current/build").relativeFilePath(it.next());
    tree.sort();
    QStringList sortedKeys = expectedOrder;
    sortedKeys.sort();
    QCOMPARE(tree, sortedKeys);
    // One member per line, so a change shows as a one-line difference.
    QFile text(m_out + "/current/updates");
    QVERIFY(text.open(QIODevice::ReadOnly));
    QCOMPARE(text.readAll().count('\n'), files.size() + 2);
}

void TestPublish::republishing()
{
    put("TavroluneLauncher.exe", "launcher 1");
    put("data/keep.bin", QByteArray(100000, 'k'));
    put("data/change.txt", "one");
    QCOMPARE(publish(), 0);
    const QString first = current();
    QVERIFY(first.contains("/releases/"));

    // Nothing changed: the served release stays.
    QByteArray out;
    QCOMPARE(publish(&out), 0);
    QVERIFY2(out.startsWith("unchanged"), out.constData());
    QCOMPARE(current(), first);

    // A changed file makes a new release; the link moves; the old release stays for downloads
    // in flight; unchanged files are shared with it, not copied.
    put("data/change.txt", "two");
    QCOMPARE(publish(), 0);
    const QString second = current();
    QVERIFY(second != first);
    QVERIFY(QFileInfo::exists(first + "/updates"));
    QCOMPARE(manifest().at(2), qMakePair(QString("./data/keep.bin"), md5(QByteArray(100000, 'k'))));
    QCOMPARE(manifest().at(1).second, md5("two"));
    struct stat st {
    };
    QCOMPARE(::stat(QFile::encodeName(second + "/build/data/keep.bin").constData(), &st), 0);
    QCOMPARE(int(st.st_nlink), 2);
    QFile old(first + "/build/data/change.txt");
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("one"));

    // A removed file leaves the manifest; the release before the previous one is cleared away.
    QVERIFY(QFile::remove(m_build + "/data/change.txt"));
    QCOMPARE(publish(), 0);
    const QString third = current();
    QCOMPARE(manifest().size(), 2);
    QVERIFY(!QFileInfo::exists(first));
    QVERIFY(QFileInfo::exists(second + "/updates"));
    QVERIFY(QFileInfo::exists(third + "/updates"));
}

void TestPublish::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no launcher") << "nolauncher" << QByteArray("no TavroluneLauncher.exe");
    QTest::newRow("launcher only in a subdirectory")
        << "sublauncher" << QByteArray("no TavroluneLauncher.exe");
    QTest::newRow("symbolic link") << "symlink" << QByteArray("symbolic link");
    QTest::newRow("backslash in a name") << "backslash" << QByteArray("backslash");
    QTest::newRow("output inside the build") << "inside" << QByteArray("outside the build");
    QTest::newRow("current is not our link") << "realcurrent" << QByteArray("not a link");
}

void TestPublish::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, message);
    put("data/a.txt", "a");
    if (setup != "nolauncher" && setup != "sublauncher")
        put("TavroluneLauncher.exe", "launcher");
    if (setup == "sublauncher")
        put("bin/TavroluneLauncher.exe", "launcher");
    if (setup == "symlink")
        QVERIFY(QFile::link(m_dir->path(), m_build + "/data/escape"));
    if (setup == "backslash")
        put("data/back\\slash.txt", "b");
    if (setup == "inside")
        m_out = m_build + "/published";
    if (setup == "realcurrent")
        QVERIFY(QDir().mkpath(m_out + "/current"));

    QByteArray err;
    QCOMPARE(publish(nullptr, &err), 1);
    QVERIFY2(err.contains(message), err.constData());
    QVERIFY(!QFileInfo::exists(m_out + "/current/updates"));
    QVERIFY(!QFileInfo::exists(m_out + "/releases") ||
            QDir(m_out + "/releases")
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty());
}

static QString shellQuoted(QString text)
{
    return "'" + text.replace("'", "'\\''") + "'";
}

void TestPublish::progress()
{
    put("TavroluneLauncher.exe", "launcher");
    put("data/levels/big.pak", QByteArray(3 << 20, 'p'));

    // Into a pipe or a log: the result line only.
    QByteArray out, err;
    QCOMPARE(publish(&out, &err), 0);
    QVERIFY2(err.isEmpty(), err.constData());
    QVERIFY(out.startsWith("published release "));

    // On a terminal (util-linux's script gives the program one): a bar for each stage that
    // reaches 100%, naming the file at work, and cleared before the result line.
    put("data/levels/big.pak", QByteArray(3 << 20, 'q'));
    QByteArray tty;
    QCOMPARE(
        runProgram("script",
                   {"-qec",
                    shellQuoted(kPublish) + " " + shellQuoted(m_build) + " " + shellQuoted(m_out),
                    "/dev/null"},
                   &tty),
        0);
    for (const QByteArray &expected :
         {QByteArray("hashing    ["), QByteArray("publishing ["), QByteArray("] 100% 6.0/6.0 MiB"),
          QByteArray("data/levels/big.pak"), QByteArray("\r\033[Kpublished release ")})
        QVERIFY2(tty.contains(expected), tty.constData());
}

QTEST_GUILESS_MAIN(TestPublish)
// Files of 16 MiB and more get a chunk map under chunkmaps/, named by their digest and cut
// from the bytes as published; smaller files get none. An unchanged large file shares its map
// with the release before (a hard link, as the file itself), a changed one gets a new map, and
// --no-chunk-maps writes none.
void TestPublish::chunkMaps()
{
    const int big = int(ChunkMap::kMinFileSize);
    put("TavroluneLauncher.exe", "launcher");
    put("data/big.pak", pseudoRandom(big, 1));
    put("data/other.pak", pseudoRandom(big + 1000, 2));
    put("data/small.pak", pseudoRandom(big - 1, 3));
    QCOMPARE(publish(), 0);
    const QString first = current();
    QStringList maps = QDir(m_out + "/current/chunkmaps").entryList(QDir::Files);
    maps.sort();
    QStringList expected{md5(pseudoRandom(big, 1)), md5(pseudoRandom(big + 1000, 2))};
    expected.sort();
    QCOMPARE(maps, expected);
    ChunkMap map;
    QFile file(m_out + "/current/" + ChunkMap::serverPath(md5(pseudoRandom(big, 1))));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Status parsed = map.parse(file.readAll(), md5(pseudoRandom(big, 1)), big);
    QVERIFY2(parsed, qPrintable(parsed ? QString() : parsed.error().detail));
    QCOMPARE(map.fileSize, qint64(big));
    QCOMPARE(map.sha256,
             QCryptographicHash::hash(pseudoRandom(big, 1), QCryptographicHash::Sha256));
    QVERIFY(map.chunks.size() > 100);
    file.close();

    // The other file changes at its start: it gets a new map; the unchanged one keeps its own.
    QByteArray changed = pseudoRandom(big + 1000, 2);
    changed.prepend("inserted");
    put("data/other.pak", changed);
    QCOMPARE(publish(), 0);
    QVERIFY(current() != first);
    const QString unchangedMap = ChunkMap::serverPath(md5(pseudoRandom(big, 1)));
    struct stat before {
    }, after{};
    QCOMPARE(::stat(QFile::encodeName(first + "/" + unchangedMap).constData(), &before), 0);
    QCOMPARE(::stat(QFile::encodeName(current() + "/" + unchangedMap).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QVERIFY(QFileInfo::exists(current() + "/" + ChunkMap::serverPath(md5(changed))));
    QVERIFY(!QFileInfo::exists(current() + "/" +
                               ChunkMap::serverPath(md5(pseudoRandom(big + 1000, 2)))));

    // Without maps: none in the release.
    put("data/other.pak", changed + "more");
    QCOMPARE(runProgram(kPublish, {"--no-chunk-maps", m_build, m_out}), 0);
    QVERIFY(!QFileInfo::exists(current() + "/chunkmaps"));
}

// Whether the next release keeps launchers that accepted the one served accepting their updates:
// signed by a key they trust for it (one that signed it, or the new key it names) or rotating
// from such a key, and signed or unsigned as the series is unless the studio says it changes
// that. A refused publish says why, exits 1 and leaves the served release as it was.
void TestPublish::series_data()
{
    // `history`: the publishes before, one argument string each ("" unsigned, "damage" spoils
    // the served signatures); `args`: the publish tried (K1..K3 name the key files).
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    const QStringList k1{"--sign K1"}, rotated{"--sign K1", "--sign K2 --rotate-from K1"};
    QTest::newRow("first release, signed") << QStringList() << "--sign K1" << 0 << QByteArray();
    QTest::newRow("the same key") << k1 << "--sign K1" << 0 << QByteArray();
    QTest::newRow("another key") << k1 << "--sign K2" << 1 << QByteArray("trust only");
    QTest::newRow("another key, renewing")
        << k1 << "--sign K2 --renew" << 1 << QByteArray("trust only");
    QTest::newRow("the same key, renewing") << k1 << "--sign K1 --renew" << 0 << QByteArray();
    QTest::newRow("rotating from the key")
        << k1 << "--sign K2 --rotate-from K1" << 0 << QByteArray();
    QTest::newRow("rotating from another key")
        << k1 << "--sign K3 --rotate-from K2" << 1 << QByteArray("--rotate-from names");
    QTest::newRow("the new key alone after a rotation")
        << rotated << "--sign K2" << 0 << QByteArray();
    QTest::newRow("the old key alone after a rotation")
        << rotated << "--sign K1" << 1 << QByteArray("trust only");
    QTest::newRow("rotating from the old key after a rotation")
        << rotated << "--sign K3 --rotate-from K1" << 1 << QByteArray("--rotate-from names");
    QTest::newRow("starting does not pass over the key")
        << k1 << "--sign K2 --start-signing" << 1 << QByteArray("trust only");
    QTest::newRow("signatures that vouch for nothing")
        << QStringList{"--sign K1", "damage"} << "--sign K1" << 1
        << QByteArray("no valid signature");
    QTest::newRow("unsigned over signed") << k1 << "" << 1 << QByteArray("--stop-signing");
    QTest::newRow("unsigned over signed, stopping") << k1 << "--stop-signing" << 0 << QByteArray();
    QTest::newRow("signed over unsigned")
        << QStringList{""} << "--sign K1" << 1 << QByteArray("--start-signing");
    QTest::newRow("signed over unsigned, starting")
        << QStringList{""} << "--sign K1 --start-signing" << 0 << QByteArray();
    QTest::newRow("starting without a key")
        << QStringList{""} << "--start-signing" << 2 << QByteArray("usage");
    QTest::newRow("stopping with a key")
        << k1 << "--sign K1 --stop-signing" << 2 << QByteArray("usage");
}

void TestPublish::series()
{
    QFETCH(QStringList, history);
    QFETCH(QString, args);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    const auto argumentsOf = [this](const QString &text) {
        QStringList list;
        for (QString word : text.split(' ', Qt::SkipEmptyParts)) {
            if (QRegularExpression("^K[1-3]$").match(word).hasMatch())
                word = m_keys.filePath(word.toLower() + ".pem");
            list << word;
        }
        if (!list.contains("--renew"))
            list << m_build;
        return list << m_out;
    };
    int step = 0;
    for (const QString &before : history) {
        if (before == "damage") {
            QFile sig(m_out + "/current/release.sig");
            QVERIFY(sig.open(QIODevice::ReadWrite));
            QByteArray lines = sig.readAll();
            const int at = lines.indexOf(' ', lines.indexOf(' ') + 1) + 2; // in the signature
            lines[at] = char(lines.at(at) ^ 1);
            QVERIFY(sig.seek(0));
            sig.write(lines);
            continue;
        }
        put("TavroluneLauncher.exe", "launcher " + QByteArray::number(++step));
        QByteArray err;
        QVERIFY2(runProgram(kPublish, argumentsOf(before), nullptr, &err) == 0, err.constData());
    }
    // What is served before the publish tried, to compare after a refusal.
    const auto servedState = [this] {
        QStringList state{current()};
        state << QDir(m_out + "/releases").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const char *name :
             {"/current/updates", "/current/release", "/current/release.sig", "/release-version"}) {
            QFile file(m_out + name);
            state << (file.open(QIODevice::ReadOnly) ? md5(file.readAll()) : QString("none"));
        }
        return state;
    };
    const QStringList before = servedState();

    put("TavroluneLauncher.exe", "the next launcher");
    QByteArray out, err;
    QCOMPARE(runProgram(kPublish, argumentsOf(args), &out, &err), status);
    if (status == 0) {
        QVERIFY2(out.startsWith("published release "), out.constData());
        QCOMPARE(QFileInfo::exists(m_out + "/current/release"), args.contains("--sign"));
        return;
    }
    QVERIFY2(err.contains(message), err.constData());
    if (status == 1)
        QVERIFY2(err.contains("nothing published"), err.constData());
    QCOMPARE(servedState(), before);
}

#include "test_publish.moc"
