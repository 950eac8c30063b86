/*
 * Runs the update check against local HTTP and HTTPS servers and compares what it reports and
 * leaves on disk with the expected result. A whole-check test builds a TestInstallation, which
 * becomes the working directory, publishes a manifest with serve(), points SERVER_ENDPOINT at it
 * and runs a CheckUpdatesThread, or calls get_updates() with a hand-filled local_sums. The servers
 * read what tests publish from process-wide tables behind one mutex; entries stay from test to
 * test, so each test uses names of its own. initTestCase() must have started the servers first.
 * Smaller tests call the path, manifest and state-file helpers directly.
 */
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

#include "core/messages.h"
#include "core/settings.h"
#include "core/statepaths.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/digestcache.h"
#include "functional/updater/handoverrecord.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/partstore.h"
#include "functional/updater/releasetrust.h"
#include "functional/updater/remotemanifest.h"
#include "support/environment.h"
#include "support/filesizelimit.h"
#include "support/stdoutcapture.h"
#include "support/testenv.h"
#include "support/testserver.h"

#ifdef Q_OS_WIN
// After the test server's header, which brings in winsock2.h that must come first.
#include <windows.h>
#endif

// The update check: the remote manifest, the prune step, empty directories, the launcher-first
// rule and the comparison, and every way a check can fail, against local servers.
class TestUpdateCheck : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this slot once, before the others, and then runs those in the order they are
    // declared here. A slot named X_data fills the rows for the slot X, which is called once per
    // row.
    void initTestCase();
    void confinement_data();
    void confinement();
    void portableKeys_data();
    void portableKeys();
    void caseTwins_data();
    void caseTwins();
    void safeTarget_data();
    void safeTarget();
    void makeDirectories_data();
    void makeDirectories();
    void remoteManifest_data();
    void remoteManifest();
    void decision_data();
    void decision();
    void launcherJudgedByItsFile_data();
    void launcherJudgedByItsFile();
    void failedHandOverIsNotRepeated_data();
    void failedHandOverIsNotRepeated();
    void stateLocations_data();
    void stateLocations();
    void stateSurvivesTheInstallersFolder();
    void stateFilesAreReplacedWhole_data();
    void stateFilesAreReplacedWhole();
    void restIsUpdatedWhileHandOverFails_data();
    void restIsUpdatedWhileHandOverFails();
    void settingsInsideTheInstallation_data();
    void settingsInsideTheInstallation();
    void downloadCap_data();
    void downloadCap();
    void prune();
    void failedDeleteStopsTheCheck();
    void emptyDirectories();
    void checksumsListingItselfIsRebuilt();
    void signalsOfACheck_data();
    void signalsOfACheck();
    void failedCheck_data();
    void failedCheck();
    // Declared last, so it runs after the checks above have loaded whatever libraries they pull in
    // at run time.
    void loadsNoGuiLibrary();

private:
    // The three servers live as long as the test object and are shared by its tests. The first
    // part of the URL path tells the tests apart.
    TestServer m_http{TestServer::Scheme::Http};
    TestServer m_https{TestServer::Scheme::Https};
    TestServer m_untrusted{TestServer::Scheme::HttpsUntrusted};
    // A port that was open for a moment in initTestCase() and then closed, so connecting to it is
    // refused rather than answered.
    int m_refusedPort = 0;
};

namespace
{
using Pairs = QList<QPair<QString, QString>>;
// The key under which the launcher is listed, on the server and in the local list. On disk it is
// TavroluneLauncher.exe, and a new build waits beside it as TavroluneLauncher.bak.
const QString kLauncher = QStringLiteral("./TavroluneLauncher.exe");
// Digests in form only: 32 hex digits, the length of an MD5 written in hex. Tests that use them
// are about comparing strings, so no file with such a digest has to exist.
const QString L1 = QStringLiteral("11111111111111111111111111111111");
const QString L2 = QStringLiteral("22222222222222222222222222222222");

// Joins the pairs by hand because QJsonObject would sort the keys and merge duplicates, while
// order and duplicates have to reach the parser as given. Nothing is escaped, so a key with a
// quote or a backslash must not be passed in. The pairs ("./a", "1") and ("./b", "2") give
// {"./a":"1","./b":"2"}; no pairs give {}.
QByteArray jsonOf(const Pairs &pairs)
{
    QByteArray out = "{";
    for (int i = 0; i < pairs.size(); ++i) {
        if (i)
            out += ',';
        out += '"' + pairs[i].first.toUtf8() + "\":\"" + pairs[i].second.toUtf8() + '"';
    }
    return out + "}";
}

// Inserts in the order given, so what happens to a repeated key is ManifestMap's own rule and not
// one made up here.
ManifestMap mapOf(const Pairs &pairs)
{
    ManifestMap map;
    for (const auto &p : pairs)
        map.insert(p.first, p.second);
    return map;
}

// Turns a map back into a plain list, so that QCOMPARE checks the order as well as the content.
Pairs pairsOf(const ManifestMap &map)
{
    Pairs pairs;
    for (const auto &e : map)
        pairs.append({e.key, e.digest});
    return pairs;
}

// Bodies served under /<name>/updates, so SERVER_ENDPOINT picks the answer.
QHash<QString, QByteArray> &bodies()
{
    // A static inside a function is built on first use, and that construction is thread-safe.
    // Later access is not, so bodiesMutex() must be held while the reference is used: server
    // threads read the table while the test thread writes it.
    static QHash<QString, QByteArray> b;
    return b;
}
// One mutex guards both tables, bodies() and builds().
std::mutex &bodiesMutex()
{
    static std::mutex m;
    return m;
}
// Replaces what was published under the name before. Nothing removes an entry, so a body stays for
// later rows until it is replaced. The name has to match \w+ in the routes: letters, digits and
// underscores, no hyphen.
void serve(const QString &name, const QByteArray &body)
{
    std::lock_guard<std::mutex> lock(bodiesMutex());
    bodies()[name] = body;
}
// Files served under /<name>/build/<path>, keyed "<name>/<path>".
QHash<QString, QByteArray> &builds()
{
    static QHash<QString, QByteArray> b;
    return b;
}
// The path goes without the leading "./" of the manifest key: serveFile("rest", "data/a.txt", ...)
// is answered at /rest/build/data/a.txt. A path that was not published gets a 404, so an
// unexpected download cannot quietly succeed.
void serveFile(const QString &name, const QString &path, const QByteArray &content)
{
    std::lock_guard<std::mutex> lock(bodiesMutex());
    builds()[name + '/' + path] = content;
}

// Every file below `dir`, relative to it.
QStringList filesBelow(const QString &dir)
{
    QStringList files;
    // Hidden and System take in dot files and broken links as well. Without FollowSymlinks the
    // iterator does not walk into linked directories. Empty directories leave no trace in the
    // result.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    // The iterator's order depends on the file system; sorting makes two listings comparable.
    files.sort();
    return files;
}

// Writes the local list in the form of checksums.dat: backslashes in the key, then a colon and a
// space, then the digest. ("./data/a.txt", "1") becomes ".\data\a.txt: 1". The order of the pairs
// is kept, and the prune later follows it.
void writeChecksums(const TestInstallation &inst, const Pairs &pairs)
{
    QByteArray content;
    for (const auto &p : pairs)
        content += QString(p.first).replace('/', '\\').toUtf8() + ": " + p.second.toUtf8() + "\n";
    inst.write("checksums.dat", content);
}

// Gives lower-case hex. The case matters, because digests are compared as they are written, as
// rows of decision_data() show.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// One whole check on its own thread, told how the last hand-over went (`report`) and whether
// the player asked for it: how many times it handed the launcher over (-1 when it did not end
// once and in time), with the notices it gave added to `notices`.
int checkHandOver(const std::optional<QString> &report, bool playerAsked, QStringList *notices)
{
    CheckUpdatesThread worker(nullptr);
    worker.setHandOverReport(report);
    worker.setPlayerAsked(playerAsked);
    // QSignalSpy connects directly, so it records on the worker's thread and needs no event loop
    // here. The lists are read after wait() has returned, when the worker no longer adds to them.
    QSignalSpy handedOver(&worker, &CheckUpdatesThread::launcher_updated_signal);
    QSignalSpy notice(&worker, &CheckUpdatesThread::notice_signal);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    // The check prints the keys it prunes to standard output; the capture keeps them out of the
    // test log.
    StdoutCapture capture;
    worker.start();
    // Callers expect 0 or 1, so -1 makes their comparison fail when a check hangs or ends in a
    // failure, which gives no finished signal.
    if (!worker.wait(20000) || finished.size() != 1)
        return -1;
    for (const auto &args : notice)
        *notices << args.at(0).toString();
    // Hand-overs are counted rather than flagged, so a launcher handed over twice in one check
    // would show as 2.
    return int(handedOver.size());
}
} // namespace

void TestUpdateCheck::initTestCase()
{
    // When a QVERIFY fails in this slot, Qt Test runs none of the test functions. A missing
    // certificate authority or a server that did not start is thus reported here, once.
    QVERIFY(TestCa::instance().ok());
    // OpenSSL takes its default trusted certificates from this variable. It has to be set before
    // the first HTTPS request, or m_https would be refused just as m_untrusted is.
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());

    auto manifest = [](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        // The error answers carry a JSON body that names the launcher, so the status alone has to
        // make the check fail, not a body it cannot use.
        if (name == "status404" || name == "status500") {
            res.status = name == "status404" ? 404 : 500;
            res.set_content("{\"./TavroluneLauncher.exe\":\"x\"}", "application/json");
            return;
        }
        // Slow, far below the tests' rate limit; quick enough for it, but never ending.
        if (name == "trickle" || name == "steady") {
            // failedCheck() expects a different limit to end each of the two: "trickle" is dropped
            // for its rate, "steady" for its total time.
            const bool slow = name == "trickle";
            res.set_chunked_content_provider("application/json",
                                             trickleBody("{", slow ? 1 : 4096,
                                                         std::chrono::milliseconds(100),
                                                         std::chrono::seconds(20)));
            return;
        }
        if (name == "endless") {
            res.set_chunked_content_provider(
                "application/json", [](size_t offset, httplib::DataSink &sink) {
                    // An opening brace followed by blanks remains a possible start of valid JSON
                    // however long it gets, so the body has to be refused for its size and not for
                    // its syntax. The first piece is 1 + 65535 = 65536 bytes, as long as those
                    // after it.
                    static const std::string piece = std::string(1, '{') + std::string(65535, ' ');
                    const std::string &chunk = offset == 0 ? piece : std::string(65536, ' ');
                    // Bounded: far past any cap, then the server gives up by itself.
                    return offset < (256u << 20) && sink.write(chunk.data(), chunk.size());
                });
            return;
        }
        // The lock covers the lookup and the copy of the body. The special names above have
        // returned by now and use no table.
        std::lock_guard<std::mutex> lock(bodiesMutex());
        const QString key = QString::fromStdString(name);
        if (!bodies().contains(key)) {
            res.status = 404;
            return;
        }
        const QByteArray body = bodies().value(key);
        res.set_content(body.toStdString(), "application/json");
    };
    // Specific routes first: the first matching route answers.
    m_https.server().Get(
        "/redirect/updates", [this](const httplib::Request &, httplib::Response &res) {
            // The base URL is asked for when a request arrives, because m_http is started further
            // down, after this route is registered. failedCheck() publishes a usable manifest at
            // the target, so following the redirect would not look like a failure.
            res.set_redirect(QStringLiteral("%1/ok/updates").arg(m_http.baseUrl()).toStdString());
        });
    // The same handler answers on three servers, so a row can change the scheme or the certificate
    // without changing the answer. The capture in the pattern is the name given to serve().
    m_http.server().Get(R"(/(\w+)/updates)", manifest);
    m_http.server().Get(R"(/(\w+)/build/(.+))", [](const httplib::Request &req,
                                                   httplib::Response &res) {
        std::lock_guard<std::mutex> lock(bodiesMutex());
        // Puts the two captures together again as the key serveFile() used:
        // /cap/build/data/big.bin gives cap/data/big.bin.
        const QString key =
            QString::fromStdString(req.matches[1]) + '/' + QString::fromStdString(req.matches[2]);
        if (!builds().contains(key)) {
            res.status = 404;
            return;
        }
        res.set_content(builds().value(key).toStdString(), "application/octet-stream");
    });
    m_https.server().Get(R"(/(\w+)/updates)", manifest);
    m_untrusted.server().Get(R"(/(\w+)/updates)", manifest);
    // The routes are registered before the start, since from here on the servers answer on other
    // threads.
    QVERIFY(m_http.start());
    QVERIFY(m_https.start());
    QVERIFY(m_untrusted.start());

    // Starting a server and stopping it again yields a port number that was usable a moment ago
    // and now has no listener.
    TestServer closed;
    QVERIFY(closed.start());
    m_refusedPort = closed.port();
    closed.stop();
}

void TestUpdateCheck::confinement_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("passes");
    QTest::newRow("plain key") << "./game/data.pak" << true;
    QTest::newRow("no leading dot") << "game/data.pak" << true;
    // Dots count when they make up a whole segment. The segments here are a..b, ..c and d.., which
    // are ordinary names.
    QTest::newRow("dots inside a name") << "./a..b/..c/d.." << true;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    // A backslash counts as a separator on every platform, not just on Windows, so a leading one
    // makes the key absolute.
    QTest::newRow("absolute with backslash") << "\\Windows\\system.ini" << false;
    QTest::newRow("network share") << "\\\\server\\share\\f" << false;
    QTest::newRow("drive") << "C:/Windows/x.dll" << false;
    // With a drive but no slash after it, Windows resolves a path against that drive's current
    // directory, so this form leaves the installation as surely as an absolute path.
    QTest::newRow("drive, relative form") << "c:x.dll" << false;
    QTest::newRow("dot-dot segment") << "./a/../../etc/passwd" << false;
    QTest::newRow("dot-dot with backslashes") << ".\\..\\outside" << false;
    QTest::newRow("trailing dot-dot") << "./a/.." << false;
    QTest::newRow("only dot-dot") << ".." << false;
}

void TestUpdateCheck::confinement()
{
    QFETCH(QString, key);
    QFETCH(bool, passes);
    QCOMPARE(installpaths::passesConfinement(key), passes);
    // What fails confinement has to be refused by the two stricter functions as well, so a caller
    // that asks just one of them is still held to the installation.
    if (!passes) {
        QVERIFY(!installpaths::isSafeTarget(key));
        QVERIFY(!installpaths::isSafeToWrite(key));
    }
}

void TestUpdateCheck::portableKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("portable");
    QTest::newRow("plain key") << "./game/data.pak" << true;
    QTest::newRow("backslashes") << ".\\game\\data.pak" << true;
    // The whole name is compared, not its beginning: CONSOLE is an ordinary name although it
    // starts with CON.
    QTest::newRow("device name in a longer name") << "./CONSOLE/conf.ini" << true;
    QTest::newRow("dot inside a name") << "./a.b/c" << true;
    QTest::newRow("COM0 is no device") << "./COM0" << true;
    QTest::newRow("CON") << "./CON" << false;
    QTest::newRow("con, lower case, with an extension") << "./con.txt" << false;
    // Windows goes by the part before the first dot, so NUL.tar.gz means the device NUL. A device
    // name is refused as a directory too, as in the next row.
    QTest::newRow("NUL with two extensions") << "./sub/NUL.tar.gz" << false;
    QTest::newRow("AUX as a directory") << "./aux/x" << false;
    QTest::newRow("device name, blank before the extension") << "./prn .log" << false;
    QTest::newRow("COM1") << "./Com1.pak" << false;
    QTest::newRow("LPT9") << "./lpt9" << false;
    // Windows reads the superscript digits one, two and three as port numbers too, so this names
    // the same kind of device as COM1.
    QTest::newRow("COM with superscript one") << QString("./COM") + QChar(0x00b9) << false;
    // Windows strips dots and blanks from the end of a name, so "./name." and "./name" would end
    // up as one file.
    QTest::newRow("trailing dot") << "./name." << false;
    QTest::newRow("directory with a trailing dot") << "./dir./x" << false;
    QTest::newRow("trailing blank") << "./name " << false;
    // On NTFS a colon introduces the name of a stream within a file, so writing this key would
    // touch file.pak and create no file of its own.
    QTest::newRow("alternate stream") << "./file.pak:stream" << false;
    QTest::newRow("stream of a directory") << "./dir:$INDEX_ALLOCATION/x" << false;
    QTest::newRow("question mark") << "./what?" << false;
    QTest::newRow("star") << "./*.pak" << false;
    QTest::newRow("angle bracket") << "./a<b" << false;
    QTest::newRow("pipe") << "./a|b" << false;
    QTest::newRow("double quote") << "./a\"b" << false;
}

void TestUpdateCheck::portableKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, portable);
    const Status refusal = ManifestKey(key).isPortable();
    QCOMPARE(refusal.ok(), portable);
    // A refusal has to say why. The left side short-circuits, so error() is not asked of a Status
    // that is ok.
    QCOMPARE(refusal.ok() || !refusal.error().detail.isEmpty(), true);
}

void TestUpdateCheck::caseTwins_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("twins");
    QTest::newRow("none") << QStringList{"./a.pak", "./b.pak", "./sub/a.pak"} << QStringList{};
    // The expected list is in the order sort() gives, by code unit, where capitals come before
    // small letters: ./A.pak, then ./a.pak.
    QTest::newRow("two files") << QStringList{"./a.pak", "./b.pak", "./A.pak"}
                               << QStringList{"./A.pak", "./a.pak"};
    // Whole keys are compared. ./data/y lies in a directory that differs by case, but there is no
    // other y, so it is not reported.
    QTest::newRow("in the directory")
        << QStringList{"./Data/x", "./data/y", "./DATA/x"} << QStringList{"./DATA/x", "./Data/x"};
    // The exact repeat of ./x adds nothing: one key given twice is no twin, and ./x is reported
    // because of ./X.
    QTest::newRow("three of a kind")
        << QStringList{"./x", "./X", "./ok", "./x"} << QStringList{"./X", "./x"};
    QTest::newRow("slash and backslash are one key")
        << QStringList{"./d/f", ".\\d\\f"} << QStringList{};
    QTest::newRow("beyond ASCII") << QStringList{QString::fromUtf8("./\u00e9t\u00e9"),
                                                 QString::fromUtf8("./\u00c9T\u00c9")}
                                  << QStringList{QString::fromUtf8("./\u00c9T\u00c9"),
                                                 QString::fromUtf8("./\u00e9t\u00e9")};
}

void TestUpdateCheck::caseTwins()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, twins);
    // The result comes in no fixed order, hence the sort before the comparison.
    QStringList found = ManifestKey::caseTwins(keys).values();
    found.sort();
    QCOMPARE(found, twins);
}

namespace
{
// Symbolic links, for the cases about them. Wine makes none (and QFile::link makes shell
// shortcuts on Windows): there those cases are left to a real Windows machine, and the rest of
// each fixture is built without them.
#ifdef Q_OS_WIN
constexpr bool kHaveLinks = false;
#else
constexpr bool kHaveLinks = true;
#endif
constexpr const char *kNoLinksHere = "Wine makes no symbolic links; needs a real Windows machine";

// Whether a row's path goes through one of the fixture's links (named for what they are).
bool throughLink(const QString &path)
{
    // Goes by the spelling of the path, so a link in a fixture needs "link" or "dangling" in its
    // name. Under another name its rows would not be skipped where links cannot be made.
    return path.contains(QLatin1String("link")) || path.contains(QLatin1String("dangling"));
}
} // namespace

void TestUpdateCheck::safeTarget_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("safe");
    // The stricter rule of the downloads: the file itself must be absent or a plain file.
    QTest::addColumn<bool>("writable");
    QTest::newRow("file in a real directory") << "./real/file" << true << true;
    // Directories that do not exist yet are no obstacle, since nothing on the way can lead
    // elsewhere.
    QTest::newRow("new directories") << "./new/deeper/file" << true << true;
    QTest::newRow("top-level file") << "./top" << true << true;
    QTest::newRow("through a linked directory") << "./linked/secret" << false << false;
    QTest::newRow("through a linked directory, backslashes")
        << ".\\linked\\secret" << false << false;
    QTest::newRow("below a linked directory, new path")
        << "./real/inner-link/new/file" << false << false;
    QTest::newRow("through a file") << "./top/below" << false << false;
    QTest::newRow("the directory itself") << "./" << false << false;
    // Accepted as a target but refused for writing: deleting a link removes the link itself, while
    // opening it for writing would reach the file it points to.
    QTest::newRow("a link as last segment") << "./real/file-link" << true << false;
    QTest::newRow("a broken link as last segment") << "./real/dangling" << true << false;
    QTest::newRow("a directory as last segment") << "./real" << true << false;
    QTest::newRow("a linked directory as last segment") << "./linked" << true << false;
    // Names checksums.dat could not carry: cut at the NUL, split at the line break, or read
    // back as another key.
    QTest::newRow("NUL") << QString("./real/file") + QChar(0) + "tail" << false << false;
    QTest::newRow("line break") << "./two\nlines" << false << false;
    QTest::newRow("carriage return") << "./two\rlines" << false << false;
    QTest::newRow("tab") << "./a\tb" << false << false;
    QTest::newRow("escape") << "./a\x1b[0m" << false << false;
    QTest::newRow("separator of checksums.dat") << "./name: more" << false << false;
    // The separator in checksums.dat is a colon followed by a space, so this key can be read back
    // unchanged. That Windows reads a stream name here is the separate rule tested by
    // portableKeys().
    QTest::newRow("colon without space") << "./name:more" << true << true;
}

void TestUpdateCheck::safeTarget()
{
    QFETCH(QString, key);
    QFETCH(bool, safe);
    QFETCH(bool, writable);
    if (throughLink(key) && !kHaveLinks)
        QSKIP(kNoLinksHere);
    // From here on the installation is the working directory, so the relative names in
    // QFile::link() and in the keys lead into it.
    TestInstallation inst;
    QTemporaryDir outside;
    inst.write("real/file", "f");
    inst.write("top", "t");
    if (kHaveLinks) {
        QVERIFY(QFile::link(outside.path(), "linked"));
        QVERIFY(QFile::link(outside.path(), "real/inner-link"));
        QVERIFY(QFile::link(outside.path() + "/x", "real/file-link"));
        QVERIFY(QFile::link(outside.path() + "/gone", "real/dangling"));
    }
    const Status target = installpaths::isSafeTarget(key);
    QCOMPARE(target.ok(), safe);
    QCOMPARE(target.ok() || !target.error().detail.isEmpty(), true);
    const Status toWrite = installpaths::isSafeToWrite(key);
    QCOMPARE(toWrite.ok(), writable);
    QCOMPARE(toWrite.ok() || !toWrite.error().detail.isEmpty(), true);
    QVERIFY(QDir(outside.path()).isEmpty()); // nothing was created anywhere
    // The row "new directories" names a path below new/. Judging a path must not create it.
    QVERIFY(!inst.exists("new"));
}

void TestUpdateCheck::makeDirectories_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("made");
    QTest::newRow("existing") << "real" << true;
    QTest::newRow("two new levels") << "real/new/deeper" << true;
    QTest::newRow("the directory itself") << "." << true;
    QTest::newRow("through a linked directory") << "linked/new" << false;
    QTest::newRow("a linked directory") << "linked" << false;
    // QFileInfo::exists() is false for a broken link, so a look for existing paths alone would
    // take this place for free. The link itself has to be noticed.
    QTest::newRow("a broken link in the way") << "dangling/new" << false;
    QTest::newRow("through a file") << "top/new" << false;
    // Refused although real/ exists: the first ".." leads back to the installation, the second to
    // its parent, so new would be created beside the installation.
    QTest::newRow("dot-dot") << "real/../../new" << false;
}

void TestUpdateCheck::makeDirectories()
{
    QFETCH(QString, dir);
    QFETCH(bool, made);
    if (throughLink(dir) && !kHaveLinks)
        QSKIP(kNoLinksHere);
    TestInstallation inst;
    QTemporaryDir outside;
    inst.write("real/file", "f");
    inst.write("top", "t");
    if (kHaveLinks) {
        QVERIFY(QFile::link(outside.path(), "linked"));
        QVERIFY(QFile::link(outside.path() + "/gone", "dangling"));
    }
    const Status directories = installpaths::makeDirectories(dir);
    QCOMPARE(directories.ok(), made);
    QCOMPARE(directories.ok() || !directories.error().detail.isEmpty(), true);
    // isDir() follows links, so a link to a directory would pass it; isLink() rules that out.
    if (made)
        QVERIFY(QFileInfo(dir).isDir() && !installpaths::isLink(dir));
    QVERIFY(QDir(outside.path()).isEmpty()); // nothing was created through a link
    QVERIFY(!QFileInfo::exists(outside.path() + "/gone"));
}

void TestUpdateCheck::remoteManifest_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    // Qt registers a QList and a QPair of known types by itself, so Pairs can be a column without
    // Q_DECLARE_METATYPE.
    QTest::addColumn<Pairs>("expected");
    QTest::newRow("member order kept") << QByteArray(R"({"./z":"1","./a":"2","./m/x":"3"})") << true
                                       << Pairs{{"./z", "1"}, {"./a", "2"}, {"./m/x", "3"}};
    // The key keeps its first position and takes its last value: ./b=1, ./a=2, ./b=3 becomes
    // ./b=3, ./a=2.
    QTest::newRow("duplicate: first place, later digest")
        << QByteArray(R"({"./b":"1","./a":"2","./b":"3"})") << true
        << Pairs{{"./b", "3"}, {"./a", "2"}};
    QTest::newRow("non-ASCII and escapes")
        << QByteArray("{\"./caf\xc3\xa9 \\u00e9\":\"d\",\"./q\\\"\":\"e\"}") << true
        << Pairs{{QString::fromUtf8("./caf\u00e9 \u00e9"), "d"}, {"./q\"", "e"}};
    // An empty object parses, and so do blanks around it. Whether the launcher is listed is not
    // the parser's question; the check has its own error, ManifestWithoutLauncher, for that.
    QTest::newRow("empty object") << QByteArray(" {} \n") << true << Pairs{};
    QTest::newRow("array") << QByteArray(R"(["./a","1"])") << false << Pairs{};
    QTest::newRow("string") << QByteArray(R"("./a")") << false << Pairs{};
    QTest::newRow("null") << QByteArray("null") << false << Pairs{};
    QTest::newRow("number value") << QByteArray(R"({"./a":1})") << false << Pairs{};
    QTest::newRow("object value") << QByteArray(R"({"./a":{"d":"1"}})") << false << Pairs{};
    QTest::newRow("null value") << QByteArray(R"({"./a":null})") << false << Pairs{};
    QTest::newRow("array value") << QByteArray(R"({"./a":["1"]})") << false << Pairs{};
    QTest::newRow("not JSON") << QByteArray("<html>Bad gateway</html>") << false << Pairs{};
    QTest::newRow("cut short") << QByteArray(R"({"./a":"1",)") << false << Pairs{};
    QTest::newRow("trailing garbage") << QByteArray(R"({"./a":"1"} x)") << false << Pairs{};
    QTest::newRow("empty body") << QByteArray() << false << Pairs{};
    // The byte 0xff occurs in no valid UTF-8 text, so the body is refused although its JSON
    // structure is complete.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"./\xff\":\"1\"}") << false << Pairs{};
}

void TestUpdateCheck::remoteManifest()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(Pairs, expected);
    const Result<ManifestMap> map = remotemanifest::parse(body);
    QCOMPARE(map.ok(), ok);
    // The map is read only after ok(). In the other branch the error has to carry a detail that
    // can be reported.
    if (ok)
        QCOMPARE(pairsOf(*map), expected);
    else
        QVERIFY(!map.error().detail.isEmpty());
}

void TestUpdateCheck::decision_data()
{
    QTest::addColumn<Pairs>("local");
    QTest::addColumn<Pairs>("remote");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<bool>("updateLauncher");
    const QString a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    QTest::newRow("nothing to do") << Pairs{{kLauncher, L1}, {"./a", a}}
                                   << Pairs{{kLauncher, L1}, {"./a", a}} << QStringList{} << false;
    // When the launcher itself is due, the list holds it alone, although ./a is missing locally
    // too.
    QTest::newRow("empty local manifest")
        << Pairs{} << Pairs{{kLauncher, L1}, {"./a", a}} << QStringList{kLauncher} << true;
    QTest::newRow("launcher changed, others too")
        << Pairs{{kLauncher, L1}, {"./a", a}} << Pairs{{"./a", b}, {kLauncher, L2}, {"./n", a}}
        << QStringList{kLauncher} << true;
    // Digests are compared as strings, so the same value in capitals counts as a different build.
    QTest::newRow("digest case differs")
        << Pairs{{kLauncher, "ABCDEF0123456789ABCDEF0123456789"}, {"./a", a}}
        << Pairs{{kLauncher, "abcdef0123456789abcdef0123456789"}, {"./a", a}}
        << QStringList{kLauncher} << true;
    QTest::newRow("digest case differs, other file")
        << Pairs{{kLauncher, L1}, {"./a", a.toUpper()}} << Pairs{{kLauncher, L1}, {"./a", a}}
        << QStringList{"./a"} << false;
    // ./A is equal, ./B has another digest, ./C is unknown locally and ./C-old is equal. That
    // leaves ./B and ./C, in the order of the server's list.
    QTest::newRow("B changed, C new, remote order")
        << Pairs{{"./C-old", a}, {"./B", a}, {kLauncher, L1}, {"./A", a}}
        << Pairs{{"./A", a}, {"./B", b}, {"./C", a}, {kLauncher, L1}, {"./C-old", a}}
        << QStringList{"./B", "./C"} << false;
    QTest::newRow("remote order, not local order")
        << Pairs{{kLauncher, L1}} << Pairs{{"./z", a}, {kLauncher, L1}, {"./a", a}, {"./m", b}}
        << QStringList{"./z", "./a", "./m"} << false;
    // Four keys are unknown locally, but three of them lead out of the installation and are
    // dropped. The check goes on with ./ok and does not fail because of the others.
    QTest::newRow("keys failing confinement never listed")
        << Pairs{{kLauncher, L1}}
        << Pairs{{kLauncher, L1}, {"./../evil", a}, {"/etc/x", a}, {"C:/x", a}, {"./ok", a}}
        << QStringList{"./ok"} << false;
    QTest::newRow("duplicate remote key keeps first place")
        << Pairs{{kLauncher, L1}} << Pairs{{"./d", a}, {"./e", a}, {kLauncher, L1}, {"./d", b}}
        << QStringList{"./d", "./e"} << false;
}

void TestUpdateCheck::decision()
{
    QFETCH(Pairs, local);
    QFETCH(Pairs, remote);
    QFETCH(QStringList, list);
    QFETCH(bool, updateLauncher);
    TestInstallation inst;
    serve("decision", jsonOf(remote));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/decision"}});
    CheckUpdatesThread worker(nullptr);
    // Filling local_sums by hand takes the place of reading or building checksums.dat.
    // get_updates() then runs on this thread and works from the lists, so the files named in the
    // rows need not exist on disk.
    worker.local_sums = mapOf(local);
    StdoutCapture capture;
    const CheckUpdatesThread::Updates updates = worker.get_updates();
    capture.lines();
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QCOMPARE(updates.list, list);
    QCOMPARE(updates.update_launcher, updateLauncher);
    // Going through mapOf() makes the expected size follow ManifestMap's treatment of duplicates
    // rather than the number of pairs in the row.
    QCOMPARE(worker.remote_sums.size(), mapOf(remote).size());
}

void TestUpdateCheck::launcherJudgedByItsFile_data()
{
    QTest::addColumn<QByteArray>("bak"); // empty: no TavroluneLauncher.bak
    QTest::addColumn<QByteArray>("recorded");
    QTest::addColumn<bool>("handOver");
    QTest::addColumn<bool>("fetched");
    // The running .exe is a third build, so it matches the published one in no row. Each row must
    // therefore end in either a hand-over or a fetch.
    const QByteArray newer = "new launcher build", stale = "an older launcher build";
    QTest::newRow("stranded .bak with the new build, recorded") << newer << newer << true << false;
    // The content of the .bak decides, not the line in checksums.dat: the waiting build is the
    // published one, so it is handed over although the record is out of date.
    QTest::newRow("stranded .bak with the new build, record stale")
        << newer << stale << true << false;
    QTest::newRow(".bak with a stale build") << stale << stale << false << true;
    // The recorded digest equals the published one, so comparing the two lists would find nothing
    // to do. With no .bak that holds the build, the record is not believed and the launcher is
    // fetched.
    QTest::newRow("no .bak, record claims the new build") << QByteArray() << newer << false << true;
}

// The running launcher (here the file "old launcher build") against a server that publishes
// "new launcher build".
void TestUpdateCheck::launcherJudgedByItsFile()
{
    QFETCH(QByteArray, bak);
    QFETCH(QByteArray, recorded);
    QFETCH(bool, handOver);
    QFETCH(bool, fetched);
    TestInstallation inst;
    inst.write("TavroluneLauncher.exe", "old launcher build");
    if (!bak.isEmpty())
        inst.write("TavroluneLauncher.bak", bak);
    writeChecksums(inst, {{kLauncher, md5Of(recorded)}});
    // The manifest is all that is published under this name. The build route finds no file for it
    // and answers 404, so a fetch of the launcher ends in a notice.
    serve("stranded", jsonOf({{kLauncher, md5Of("new launcher build")}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/stranded"}});

    CheckUpdatesThread worker(nullptr);
    bool handedOver = false, fetchFailed = false, finished = false;
    // The worker emits on its own thread while this one is blocked in wait(), so a queued call
    // would not be delivered before the checks below. Direct calls set the flags on the worker's
    // thread, and they are read after it has ended.
    connect(
        &worker, &CheckUpdatesThread::launcher_updated_signal, this,
        [&](const QString &) { handedOver = true; }, Qt::DirectConnection);
    // The test server has no /build/ route: a fetch shows as the launcher's failed download.
    connect(
        &worker, &CheckUpdatesThread::notice_signal, this,
        [&](const QString &text) { fetchFailed = text.contains("launcher could not be"); },
        Qt::DirectConnection);
    connect(
        &worker, &CheckUpdatesThread::signal, this, [&](const QString &) { finished = true; },
        Qt::DirectConnection);
    StdoutCapture capture;
    worker.start();
    QVERIFY(worker.wait(20000));
    capture.lines();
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QVERIFY(finished);
    QCOMPARE(handedOver, handOver);
    QCOMPARE(fetchFailed, fetched);
    // In every row the running launcher stays as it is: the check may announce a new build, but it
    // does not replace the .exe itself.
    QCOMPARE(inst.read("TavroluneLauncher.exe"), QByteArray("old launcher build"));
    if (handOver)
        QCOMPARE(inst.read("TavroluneLauncher.bak"), bak);
}

void TestUpdateCheck::failedHandOverIsNotRepeated_data()
{
    QTest::addColumn<QString>("report");   // what Updater.exe left in the environment; null: none
    QTest::addColumn<QString>("recorded"); // the build of an earlier failure: new, stale, other
    QTest::addColumn<bool>("playerAsked");
    QTest::addColumn<bool>("handOver");
    QTest::addColumn<QString>("reason"); // what the player is told; empty: nothing
    const QString held = QStringLiteral("TavroluneLauncher.exe could not be replaced: "
                                        "Operation not permitted");
    QTest::newRow("cut short: handed over again") << QString() << QString() << false << true << "";
    QTest::newRow("Updater.exe reported a failure") << held << QString() << false << false << held;
    QTest::newRow("failure recorded for this build")
        << QString() << "new" << false << false << "earlier reason";
    QTest::newRow("failure recorded for another build")
        << QString() << "stale" << false << true << "";
    QTest::newRow("failure recorded for another installation")
        << QString() << "other" << false << true << "";
    // A record that cannot be read counts as none, so damage to the file costs one more hand-over
    // attempt and does not block the update.
    QTest::newRow("damaged record") << QString() << "damaged" << false << true << "";
    QTest::newRow("the player asks again") << QString() << "new" << true << true << "";
}

// A hand-over that Updater.exe could not carry out is not repeated for the same build: the
// launcher goes on as it is, says why, and remembers it outside the installation until the
// server publishes another launcher or the player asks. One that was only cut short is.
void TestUpdateCheck::failedHandOverIsNotRepeated()
{
    QFETCH(QString, report);
    QFETCH(QString, recorded);
    QFETCH(bool, playerAsked);
    QFETCH(bool, handOver);
    QFETCH(QString, reason);
    TestInstallation inst;
    const QByteArray newer = "new launcher build";
    inst.write("TavroluneLauncher.exe", "old launcher build");
    inst.write("TavroluneLauncher.bak", newer);
    writeChecksums(inst, {{kLauncher, md5Of(newer)}});
    serve("handover", jsonOf({{kLauncher, md5Of(newer)}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/handover"}});
    QTemporaryDir otherInstallation;
    // Without a path, HandOverRecord is about the working directory and so about inst. With a path
    // it is about that other installation, whose failures must not hold this one back.
    if (recorded == "new")
        QVERIFY(HandOverRecord().record(md5Of(newer), "earlier reason"));
    else if (recorded == "stale")
        QVERIFY(HandOverRecord().record(md5Of("older"), "earlier reason"));
    else if (recorded == "other")
        QVERIFY(HandOverRecord(otherInstallation.path()).record(md5Of(newer), "earlier reason"));
    else if (recorded == "damaged") {
        // The record is written whole and then cut to half its size, so the reader meets a genuine
        // beginning and a missing end.
        QVERIFY(HandOverRecord().record(md5Of(newer), "earlier reason"));
        QFile record(HandOverRecord().filePath());
        QVERIFY(record.open(QIODevice::ReadWrite));
        QVERIFY(record.resize(record.size() / 2));
    }

    QStringList notices;
    // isNull() and not isEmpty(): the rows use a null string for "no report", while an empty one
    // would be passed on as a report.
    const std::optional<QString> left =
        report.isNull() ? std::nullopt : std::optional<QString>(report);
    QCOMPARE(checkHandOver(left, playerAsked, &notices), handOver ? 1 : 0);
    if (reason.isEmpty()) {
        QCOMPARE(notices, QStringList());
    } else {
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first(), messages::text({ErrorCode::LauncherHandOverFailed, reason, {}}));
        QVERIFY2(notices.first().contains("could not be put in place"),
                 qPrintable(notices.first()));
    }
    // Nothing was fetched or moved: the new build still waits, the old one still runs.
    QCOMPARE(inst.read("TavroluneLauncher.exe"), QByteArray("old launcher build"));
    QCOMPARE(inst.read("TavroluneLauncher.bak"), newer);

    // The next start (no report now) decides the same, and keeps saying why; only the
    // player's request hands over again.
    notices.clear();
    // In the row with a report, the first check must have recorded the failure, since this one
    // gets no report and has to refuse all the same. In the row where the player asked, nobody
    // asks now and the launcher is still handed over, so the earlier request must have put the old
    // record out of force.
    QCOMPARE(checkHandOver(std::nullopt, false, &notices), handOver ? 1 : 0);
    QCOMPARE(notices.size(), reason.isEmpty() ? 0 : 1);
    if (!handOver) {
        notices.clear();
        // The record still names this build, so the player's request is the one thing that changes
        // the answer.
        QCOMPARE(checkHandOver(std::nullopt, true, &notices), 1);
        QCOMPARE(notices, QStringList());
    }
    // The record is kept outside the installation.
    QVERIFY(!HandOverRecord().filePath().startsWith(inst.path()));
}

void TestUpdateCheck::stateLocations_data()
{
    QTest::addColumn<QString>("installation"); // below the user's data folder
    QTest::addColumn<bool>("dataThroughLink"); // the data folder is a link into it
    QTest::addColumn<int>("dataPlace");        // the place of the data kinds; -1: none
    // The number is an index into statepaths::candidates(). For the default folder the first
    // candidate lies in the installation, so the second is used. An installation named like the
    // second place does no harm, since the first is then free.
    QTest::newRow("the installer's default folder") << "Tavrolune" << false << 1;
    QTest::newRow("another folder") << "Games/Tavrolune" << false << 0;
    QTest::newRow("named like the second place") << "Tavrolune State" << false << 0;
    // With the installation at the data folder itself, no candidate is left outside it, so there
    // is no place for these kinds.
    QTest::newRow("the data folder itself") << "" << false << -1;
    QTest::newRow("the data folder is a link into it") << "../install" << true << -1;
}

// Wherever the player installs, no state of the launcher's lies inside the installation or
// holds it; where no place is left, nothing is written into the installation instead.
void TestUpdateCheck::stateLocations()
{
    QFETCH(QString, installation);
    QFETCH(bool, dataThroughLink);
    QFETCH(int, dataPlace);
    TestInstallation inst(TestInstallation::Layout::InstallerDefault);
    // cleanPath() resolves the ".." of the last row and drops the slash left by an empty name, so
    // root is a plain path for the comparisons below.
    const QString root = QDir::cleanPath(inst.dataDir() + '/' + installation);
    QVERIFY(QDir().mkpath(root));
    if (dataThroughLink) {
#ifdef Q_OS_WIN
        QSKIP("the user's folders are the account's on Windows; a link there is Linux's case");
#else
        // The user's data folder is a link to a folder inside the installation.
        const QString link = inst.dataDir() + "-link";
        QVERIFY(QDir().mkpath(root + "/appdata"));
        QVERIFY(QFile::link(root + "/appdata", link));
        // On Linux Qt takes the user's data folder from this variable, so it has to be set before
        // the first state path is asked for.
        qputenv("XDG_DATA_HOME", link.toLocal8Bit());
#endif
    }
    // The state classes below are built without a path and go by the working directory, so it has
    // to be the row's folder and not the one the fixture chose.
    QVERIFY(QDir::setCurrent(root));
    // Taken once the folders and the link exist, so a difference at the end can come only from
    // what follows.
    const QStringList before = filesBelow(root);

    using statepaths::Kind;
    for (const Kind kind : {Kind::HandOver, Kind::AcceptedReleases, Kind::Digests, Kind::Parts}) {
        const QString path = statepaths::path(kind, root);
        const QString where = QStringLiteral("kind %1: %2").arg(int(kind)).arg(path);
        if (!path.isEmpty()) {
            QVERIFY2(!statepaths::isWithin(path, root), qPrintable(where));
            // The reverse is checked as well: the folder of a state file must not contain the
            // installation.
            QVERIFY2(!statepaths::isWithin(root, QFileInfo(path).path()), qPrintable(where));
        }
        // The exact place is checked for the two data kinds. Of Digests and Parts the test asks
        // just that they stay clear of the installation.
        if (kind == Kind::HandOver || kind == Kind::AcceptedReleases) {
            if (dataPlace < 0)
                QVERIFY2(path.isEmpty(), qPrintable(where));
            else
                QVERIFY2(path.startsWith(statepaths::candidates(kind).value(dataPlace) + '/'),
                         qPrintable(where));
        }
    }

    // What uses the state, in the working directory; none of it writes into the installation.
    HandOverRecord record;
    const Status recorded = record.record(md5Of("new"), "held");
    // With no place left, recording has to fail with a code of its own instead of falling back to
    // a file in the installation.
    QCOMPARE(bool(recorded), dataPlace >= 0);
    if (!recorded)
        QCOMPARE(recorded.error().code, ErrorCode::HandOverUnrecorded);
    QCOMPARE(record.failureFor(md5Of("new")).has_value(), dataPlace >= 0);
    ReleaseTrust trust;
    trust.accept(3, {});
    const Status saved = trust.save();
    QCOMPARE(saved.ok(), dataPlace >= 0);
    if (!saved)
        QCOMPARE(saved.error().code, ErrorCode::ReleaseTrustUnwritable);
    // The result of save() is not looked at, because the rows do not say whether the cache finds a
    // place. The listing at the end shows whether it chose a wrong one.
    DigestCache cache;
    cache.replaceAll({{"./a", DigestCache::Entry{}}});
    cache.save();
    const PartStore parts = PartStore::forInstallation();
    if (parts.usable())
        QVERIFY(parts.ensureDirectory());
    QCOMPARE(filesBelow(root), before);
}

// The installer's default folder is the user's data folder plus "Tavrolune", where the
// launcher's state was kept: the record of a failed hand-over and the releases accepted must
// survive the collection and the prune of every check.
void TestUpdateCheck::stateSurvivesTheInstallersFolder()
{
    TestInstallation inst(TestInstallation::Layout::InstallerDefault);
    const QByteArray newer = "new launcher build";
    inst.write("TavroluneLauncher.exe", "old launcher build");
    inst.write("TavroluneLauncher.bak", newer);
    inst.write("data/a.txt", "a");
    serve("installer", jsonOf({{kLauncher, md5Of(newer)}, {"./data/a.txt", md5Of("a")}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/installer"}});
    // What an earlier signed release taught this installation.
    const QByteArray key(32, 'k');
    ReleaseTrust learnt;
    learnt.accept(7, key);
    // Saved before the first check, so that both checks below have had the chance to prune it.
    QVERIFY(learnt.save());

    const QString reason = QStringLiteral("TavroluneLauncher.exe could not be replaced: held");
    auto check = [&](const std::optional<QString> &report, bool *handedOver) {
        // Each check collects afresh, as every check after a download batch does.
        QFile::remove("checksums.dat");
        CheckUpdatesThread worker(nullptr);
        worker.setHandOverReport(report);
        QSignalSpy launcher(&worker, &CheckUpdatesThread::launcher_updated_signal);
        QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
        StdoutCapture capture;
        worker.start();
        const bool done = worker.wait(20000) && finished.size() == 1;
        *handedOver = !launcher.isEmpty();
        return done;
    };
    bool handedOver = true;
    // This call is given the report and has to store it. The next one gets none and can know of
    // the failure from the record alone.
    QVERIFY(check(reason, &handedOver));
    QVERIFY(!handedOver);
    // The next start does not hand the same build over again.
    QVERIFY(check(std::nullopt, &handedOver));
    QVERIFY2(!handedOver, "the record of the failed hand-over was lost");
    ReleaseTrust trust;
    QVERIFY(trust.load());
    QCOMPARE(trust.highestVersion(), qint64(7));
    QCOMPARE(trust.rotatedKeys(), QList<QByteArray>{key});
    // The listing is compared whole, so a state file written into the installation would show up
    // here. The .bak stays although the manifest does not list it.
    QCOMPARE(filesBelow(inst.path()), QStringList({"TavroluneLauncher.bak", "TavroluneLauncher.exe",
                                                   "checksums.dat", "data/a.txt"}));
}

namespace
{
// One of the launcher's state files, written through its own class: generation `n` of its
// content, the error code a failed write gives.
struct StateFile {
    QString path;
    ErrorCode failure;
    // Another n gives other content, so a file that was overwritten can be told from one that was
    // left alone.
    std::function<Status(int n)> write;
};

// A file that is absent or cannot be opened gives an empty array, the same as an empty file.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The paths depend on the working directory, so a TestInstallation has to exist before this is
// called. A name that matches none of the three tested here means the digest cache.
StateFile stateFile(const QString &name)
{
    if (name == "hand-over record")
        return {HandOverRecord().filePath(), ErrorCode::HandOverUnrecorded, [](int n) {
                    return HandOverRecord().record(md5Of(QByteArray::number(n)),
                                                   QStringLiteral("reason %1").arg(n));
                }};
    if (name == "accepted releases")
        return {ReleaseTrust().filePath(), ErrorCode::ReleaseTrustUnwritable, [](int n) {
                    ReleaseTrust trust;
                    trust.accept(n, {});
                    return trust.save();
                }};
    if (name == "witness")
        return {QFileInfo(ReleaseWitness::fileName()).absoluteFilePath(),
                ErrorCode::ReleaseTrustUnwritable, [](int n) {
                    ReleaseWitness witness;
                    witness.record("statement " + QByteArray::number(n), "signatures", {});
                    return witness.save();
                }};
    // The cache only says whether it was saved: a failure there costs a full hash, no message.
    const QString cachePath = DigestCache().filePath();
    // cachePath is captured by value because the function object outlives this call.
    return {cachePath, ErrorCode::Io, [cachePath](int n) {
                DigestCache cache;
                DigestCache::Entry entry;
                entry.digest = md5Of(QByteArray::number(n)).toLatin1();
                cache.replaceAll({{"./a", entry}});
                return cache.save() ? Status() : Status(Error{ErrorCode::Io, cachePath, {}});
            }};
}
} // namespace

// The state files beside refresh.dat and checksums.dat (whose own tests show the same): each
// is replaced whole, so a link in its place is replaced, never written through, and a write
// that fails leaves the previous file as it was, with nothing new beside it.
void TestUpdateCheck::stateFilesAreReplacedWhole_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("place"); // what stands where the file is written
    // Four files by three places make twelve rows. stateFile() and the test compare these very
    // strings, so a change here has to be made there too.
    for (const char *file : {"hand-over record", "accepted releases", "witness", "digest cache"})
        for (const char *place : {"link to a file", "dangling link", "failed write"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(file, place)))
                << QString(file) << QString(place);
}

void TestUpdateCheck::stateFilesAreReplacedWhole()
{
    QFETCH(QString, file);
    QFETCH(QString, place);
#ifdef Q_OS_WIN
    QSKIP("Wine makes no symbolic links, and Windows has no file size limit to fail a write");
#else
    TestInstallation inst;
    const StateFile state = stateFile(file);
    QVERIFY(!state.path.isEmpty());
    const QString folder = QFileInfo(state.path).absolutePath();
    // The folder may not exist before the first write, and the link has to be placed in it.
    QVERIFY(QDir().mkpath(folder));

    if (place == "failed write") {
        // Generation 1 is written without a limit; it is what has to survive the failed write of
        // generation 2.
        QVERIFY(state.write(1));
        const QByteArray before = contentOf(state.path);
        const QStringList filesBefore = filesBelow(folder);
        Status written;
        {
            // The limit is confined to this block, so the comparisons and the test log after it
            // run without it.
            FileSizeLimit limit(8);
            written = state.write(2);
        }
        QVERIFY(!written);
        QCOMPARE(written.error().code, state.failure);
        QCOMPARE(contentOf(state.path), before);
        // A temporary file left behind by the failed write would show up in this listing.
        QCOMPARE(filesBelow(folder), filesBefore);
        return;
    }

    QTemporaryDir outside;
    const QString target = outside.filePath(place == "dangling link" ? "gone" : "precious");
    if (place == "link to a file") {
        QFile precious(target);
        // The file is closed when the QFile is destroyed at the end of this block, so its content
        // is in place before the state is written.
        QVERIFY(precious.open(QIODevice::WriteOnly) && precious.write("precious") == 8);
    }
    // The link takes the place of the state file, which must not exist yet: QFile::link() does not
    // overwrite.
    QVERIFY(QFile::link(target, state.path));
    const Status written = state.write(1);
    QVERIFY2(written, written ? "" : qPrintable(messages::text(written.error())));
    // isFile() follows links, so isSymLink() is needed to tell a link that was replaced from one
    // that was written through.
    const QFileInfo now(state.path);
    QVERIFY(now.isFile() && !now.isSymLink());
    QVERIFY(now.size() > 0);
    // Nothing was written where the link pointed.
    QCOMPARE(filesBelow(outside.path()),
             place == "dangling link" ? QStringList() : QStringList{"precious"});
    if (place == "link to a file")
        QCOMPARE(contentOf(target), QByteArray("precious"));
#endif
}

void TestUpdateCheck::restIsUpdatedWhileHandOverFails_data()
{
    QTest::addColumn<bool>("reportedNow"); // else recorded at an earlier start
    QTest::newRow("Updater.exe reports the failure") << true;
    QTest::newRow("a failure recorded earlier") << false;
}

// A launcher that cannot be put in place holds nothing else back: the game's files are brought
// up to date, the new build keeps waiting (checksums.dat's launcher line stands for it), and
// the player's Check For Updates hands it over again.
void TestUpdateCheck::restIsUpdatedWhileHandOverFails()
{
    QFETCH(bool, reportedNow);
    TestInstallation inst;
    const QByteArray newer = "new launcher build";
    inst.write("TavroluneLauncher.exe", "old launcher build");
    inst.write("TavroluneLauncher.bak", newer);
    inst.write("data/a.txt", "a, old");
    inst.write("data/b.txt", "b");
    inst.write("data/gone.txt", "no longer in the build");
    serve("rest", jsonOf({{kLauncher, md5Of(newer)},
                          {"./data/a.txt", md5Of("a, new")},
                          {"./data/b.txt", md5Of("b")},
                          {"./data/c.txt", md5Of("c, added")}}));
    // Bodies are published for a.txt and c.txt but not for b.txt or the launcher, so a needless
    // fetch of either would be answered with a 404.
    serveFile("rest", "data/a.txt", "a, new");
    serveFile("rest", "data/c.txt", "c, added");
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/rest"}});
    const QString reason = QStringLiteral("TavroluneLauncher.exe could not be replaced: held");
    if (!reportedNow)
        QVERIFY(HandOverRecord().record(md5Of(newer), reason));

    QStringList notices;
    // A result of 0 says two things: the check ended properly, since otherwise it would be -1, and
    // the launcher was not handed over.
    QCOMPARE(
        checkHandOver(reportedNow ? std::optional<QString>(reason) : std::nullopt, false, &notices),
        0);
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, new"));
    QCOMPARE(inst.read("data/c.txt"), QByteArray("c, added"));
    QCOMPARE(notices, QStringList{messages::text({ErrorCode::LauncherHandOverFailed, reason, {}})});
    QVERIFY2(notices.first().contains("could not be put in place") &&
                 notices.first().contains("other files are brought up to date"),
             qPrintable(notices.first()));
    QVERIFY(!inst.exists("data/gone.txt"));
    QCOMPARE(inst.read("TavroluneLauncher.exe"), QByteArray("old launcher build"));
    QCOMPARE(inst.read("TavroluneLauncher.bak"), newer);
    const ManifestMap recorded = checksums::parse(inst.read("checksums.dat"));
    // The launcher's line holds the digest of the waiting .bak although the .exe on disk is still
    // the old build, and the .bak gets no line of its own.
    QCOMPARE(recorded.value(kLauncher), md5Of(newer));
    QCOMPARE(recorded.value("./data/a.txt"), md5Of("a, new"));
    QVERIFY(!recorded.contains("./TavroluneLauncher.bak"));

    // Up to date but for the launcher: the next start says so again and fetches nothing; the
    // player's request hands the waiting build over, with nothing fetched (the server has no
    // launcher file to give).
    notices.clear();
    QCOMPARE(checkHandOver(std::nullopt, false, &notices), 0);
    QCOMPARE(notices.size(), 1);
    notices.clear();
    QCOMPARE(checkHandOver(std::nullopt, true, &notices), 1);
    QCOMPARE(notices, QStringList());
    QCOMPARE(inst.read("TavroluneLauncher.bak"), newer);
}

void TestUpdateCheck::downloadCap_data()
{
    QTest::addColumn<QString>("setting"); // MAX_DOWNLOAD_RATE
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("atLeastMs"); // what 160 KiB take at the cap, less a burst and a piece
    // 160 KiB at 64 KiB per second take 2.5 seconds. The bound of 2 seconds leaves half a second,
    // or 32 KiB, for what may pass before the cap takes hold.
    QTest::newRow("64 KiB per second") << "64K" << false << 2000;
    // This spelling is not accepted, so the check drops the cap and says so in a notice. The bound
    // of 0 lets the time check pass whatever was measured.
    QTest::newRow("refused: the check goes on without a cap") << "64 KiB" << true << 0;
}

// The check reads MAX_DOWNLOAD_RATE as it starts and holds all its requests to it; a value it
// cannot read does not hold the update back.
void TestUpdateCheck::downloadCap()
{
    QFETCH(QString, setting);
    QFETCH(bool, refused);
    QFETCH(int, atLeastMs);
    TestInstallation inst;
    inst.write("TavroluneLauncher.exe", "launcher");
    const QByteArray big(160 << 10, 'c');
    // The launcher is already the published build, so the check goes on to the other files, and
    // big.bin is the one thing to download.
    serve("cap", jsonOf({{kLauncher, md5Of("launcher")}, {"./data/big.bin", md5Of(big)}}));
    serveFile("cap", "data/big.bin", big);
    inst.writeSettings(
        {{"SERVER_ENDPOINT", m_http.baseUrl() + "/cap"}, {"MAX_DOWNLOAD_RATE", setting}});
    QStringList notices;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(checkHandOver(std::nullopt, false, &notices), 0);
    const qint64 elapsedMs = timer.elapsed();
    QCOMPARE(inst.read("data/big.bin"), big);
    if (refused)
        QCOMPARE(notices, QStringList{messages::text(
                              {ErrorCode::SettingCapIgnored, setting, Settings::load().source()})});
    else
        QCOMPARE(notices, QStringList());
    // Only a lower bound is checked: a busy machine can make the check slower, but nothing except
    // a missing cap makes it faster than this.
    QVERIFY2(elapsedMs >= atLeastMs, qPrintable(QString::number(elapsedMs)));
}

void TestUpdateCheck::settingsInsideTheInstallation_data()
{
    QTest::addColumn<bool>("userFolder"); // else a settings file a tool chose
    QTest::newRow("installed into the user's settings folder") << true;
    QTest::newRow("a tool's settings file in the installation") << false;
}

// The settings are read where the system keeps them, so the launcher cannot move them away
// from an installation that holds them: no check runs there, and the file stays as it is.
void TestUpdateCheck::settingsInsideTheInstallation()
{
    QFETCH(bool, userFolder);
    TestInstallation inst;
    QString file = inst.path() + "/TavroluneLauncher.ini";
    if (userFolder) {
#ifdef Q_OS_WIN
        QSKIP("Windows keeps the user's settings in the account's settings store, not a file");
#else
        // The player installed into the folder the system gives the user's settings.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, inst.path());
        // QSettings adds the organization as a folder and the application as the file name below
        // the path set above, which puts the file inside the installation.
        file = inst.path() + "/Tavrolune/TavroluneLauncher.ini";
#endif
    } else {
        Settings::useStoreFile(file);
    }
    const QByteArray settings =
        "[General]\nSERVER_ENDPOINT=" + (m_http.baseUrl() + "/settingsinside").toUtf8() + "\n";
    inst.write(QDir(inst.path()).relativeFilePath(file), settings);
    // Makes sure the launcher really takes its settings from this file; otherwise the refusal
    // below would prove nothing.
    QCOMPARE(QFileInfo(Settings::userFile()).absoluteFilePath(), file);
    inst.write("TavroluneLauncher.exe", "launcher");
    serve("settingsinside", jsonOf({{kLauncher, md5Of("launcher")}}));

    CheckUpdatesThread worker(nullptr);
    {
        StdoutCapture capture;
        worker.start();
        QVERIFY(worker.wait(20000));
    }
    // Both settings are process-wide and would reach the tests that run later. They are undone
    // before the remaining checks, because a failing QVERIFY or QCOMPARE leaves the function at
    // once.
    Settings::useStoreFile(QString());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, inst.configDir());
    QCOMPARE(inst.read(QDir(inst.path()).relativeFilePath(file)), settings);
    QVERIFY(worker.failed());
    QCOMPARE(worker.failure()->code, ErrorCode::SettingsInInstallation);
}

void TestUpdateCheck::prune()
{
    TestInstallation inst;
    // A folder beside the installation that two keys lead to: ./../outside/secret by climbing out,
    // and ./linked/secret through the link.
    const QString outsideDir = QFileInfo(inst.path() + "/../outside").absoluteFilePath();
    QDir().mkpath(outsideDir);
    QFile::copy(QStringLiteral(TAVROLUNE_SOURCE_DIR "/CMakeLists.txt"), outsideDir + "/secret");
    if (kHaveLinks)
        QVERIFY(QFile::link(outsideDir, "linked"));
    inst.write("TavroluneLauncher.exe", "launcher");
    inst.write("gone", "g");
    inst.write("deep/er/only", "o");
    inst.write("kept/file", "k");
    inst.write("refresh.dat", "token\nname\n");
    inst.write("Updater.exe", "updater");
    inst.write("checksums.dat", "");
    inst.write("some/dir/inner", "i");
    if (kHaveLinks)
        QVERIFY(QFile::link(outsideDir + "/secret", "file-link"));
    // Most digests are made up, since the prune goes by key: what is listed here and absent from
    // the server's list is up for deletion. ./kept/file has the same digest on both sides, so
    // nothing is left to download.
    const Pairs local{{kLauncher, md5Of("launcher")}, {"./gone", "1"},
                      {"./deep/er/only", "2"},        {"./kept/file", "3"},
                      {"./refresh.dat", "4"},         {"./Updater.exe", "5"},
                      {"./../outside/secret", "6"},   {"./linked/secret", "7"},
                      {"./never/there", "8"},         {"./some/dir", "9"},
                      {"./file-link", "10"},          {"./checksums.dat", "11"}};
    // Two of the twelve local keys are listed here, which leaves the ten that the check prints.
    serve("prune", jsonOf({{kLauncher, md5Of("launcher")}, {"./kept/file", "3"}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/prune"}});
    CheckUpdatesThread worker(nullptr);
    worker.local_sums = mapOf(local);
    StdoutCapture capture;
    const auto updates = worker.get_updates();
    const QStringList lines = capture.lines();
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QVERIFY(updates.list.isEmpty());
    // One line per key the server no longer lists, in map order, spared or not.
    QCOMPARE(lines, (QStringList{"./gone", "./deep/er/only", "./refresh.dat", "./Updater.exe",
                                 "./../outside/secret", "./linked/secret", "./never/there",
                                 "./some/dir", "./file-link", "./checksums.dat"}));
    QVERIFY(!inst.exists("gone"));
    QVERIFY(!inst.exists("deep")); // emptied, then removed in the same check
    QVERIFY(inst.exists("kept/file"));
    // refresh.dat and Updater.exe are spared although the server does not list them; their keys
    // are printed all the same.
    QVERIFY(inst.exists("refresh.dat"));
    QVERIFY(inst.exists("Updater.exe"));
    QVERIFY(!inst.exists("checksums.dat")); // not the build's: a later check builds it again
    QVERIFY(inst.exists("TavroluneLauncher.exe"));
    QVERIFY(QFile::exists(outsideDir + "/secret")); // neither by ".." nor through the link
    QVERIFY(inst.exists("some/dir/inner"));         // a key naming a directory deletes nothing
    if (!kHaveLinks)
        QSKIP(
            "the rest is about links: Wine makes no symbolic links; needs a real Windows machine");
    // No key names this link itself, and the sweep of empty directories does not take it for a
    // directory, so it is still there.
    QVERIFY(installpaths::isLink("linked"));
    // A link listed as a file goes itself; what it points to stays.
    QVERIFY(!installpaths::isLink("file-link"));
    QVERIFY(QFile::exists(outsideDir + "/secret"));
}

namespace
{
// Keeps a file from being deleted while it lives. On Windows it is held open as another
// program would hold it (Qt opens files without sharing their deletion); on POSIX it is made
// immutable for root, its directory read-only for others.
class Undeletable
{
public:
    explicit Undeletable(const QString &file) : m_file(file)
    {
#ifdef Q_OS_WIN
        m_ok = m_file.open(QIODevice::ReadOnly);
#else
        m_ok = change(false);
#endif
    }
    ~Undeletable()
    {
#ifndef Q_OS_WIN
        // Undone only if the lock took effect, so that the folder can be cleaned up afterwards.
        if (m_ok)
            change(true);
#endif
    }
    // The destructor of a copy would lift the lock while the first object still relies on it.
    Undeletable(const Undeletable &) = delete;
    Undeletable &operator=(const Undeletable &) = delete;
    bool ok() const
    {
        return m_ok;
    }

private:
#ifndef Q_OS_WIN
    // On POSIX, deleting a file needs write permission on its directory, not on the file, so the
    // directory loses that permission. Root is not bound by it and sets the immutable flag with
    // chattr instead. That fails where the file system has no such flag, and ok() is then false.
    bool change(bool undo)
    {
        const QString path = m_file.fileName();
        if (::geteuid() == 0)
            return QProcess::execute("chattr", {undo ? "-i" : "+i", path}) == 0;
        // 0x7700 is read, write and execute in both of Qt's groups of owner bits. The lock keeps
        // read and execute, so the directory can still be entered and listed.
        return QFile::setPermissions(QFileInfo(path).absolutePath(),
                                     undo ? QFileDevice::Permissions(0x7700)
                                          : QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
#endif
    // On Windows the open handle is the lock. On POSIX the file is not opened and the object just
    // carries the path.
    QFile m_file;
    bool m_ok = false;
};
} // namespace

void TestUpdateCheck::failedDeleteStopsTheCheck()
{
    TestInstallation inst;
    inst.write("TavroluneLauncher.exe", "launcher");
    inst.write("before", "b");
    inst.write("locked/file", "l");
    inst.write("after", "a");
    QDir().mkpath("empty-dir");
    // The prune follows this order, so one key comes before the locked file and one after it.
    writeChecksums(inst,
                   {{kLauncher, L1}, {"./before", "1"}, {"./locked/file", "2"}, {"./after", "3"}});
    // The server has another launcher and none of the other three keys, so the launcher step, the
    // prune and the sweep of empty directories would each have something to do.
    serve("locked", jsonOf({{kLauncher, L2}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/locked"}});
    // Declared after inst and therefore destroyed before it, so the file can be deleted again by
    // the time inst goes.
    const Undeletable locked(inst.path() + "/locked/file");
    if (!locked.ok())
        QSKIP("cannot make an undeletable file here");
    CheckUpdatesThread worker(nullptr);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
    StdoutCapture capture;
    worker.start();
    const bool ended = worker.wait(20000);
    const QStringList lines = capture.lines();
    QVERIFY(ended);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(failed.size(), 1);
    const QString reason = failed.at(0).at(0).toString();
    QVERIFY2(reason.contains("./locked/file"), qPrintable(reason));
    QCOMPARE(worker.failure()->code, ErrorCode::PruneFailed);
    QCOMPARE(worker.failure()->detail, QStringLiteral("./locked/file"));
    // Up to the failure the prune went on; after it nothing more happened.
    QCOMPARE(lines, (QStringList{"./before", "./locked/file"}));
    QVERIFY(!inst.exists("before"));
    QVERIFY(inst.exists("locked/file"));
    QVERIFY(inst.exists("after"));
    // The sweep of empty directories comes after the prune and is not reached.
    QVERIFY(inst.exists("empty-dir"));
}

void TestUpdateCheck::emptyDirectories()
{
    TestInstallation inst;
    QTemporaryDir outside;
    QDir().mkpath(outside.path() + "/empty-outside");
    // Only c is empty at first; b and a become empty when their child goes. One check has to
    // remove all three.
    QDir().mkpath("a/b/c");
    QDir().mkpath("x/y");
    // This file keeps x, while the empty x/y beside it goes.
    inst.write("x/file", "f");
    QDir().mkpath("keep/.hidden-dir-only");
    // A hidden file counts as content, so the two directories above it stay.
    inst.write("keep/.hidden-dir-only/.f", "h");
    QDir().mkpath("holder");
    if (kHaveLinks) {
        QVERIFY(QFile::link(outside.path() + "/empty-outside", "link-to-empty"));
        // A directory that holds nothing but a link is not empty, so holder stays.
        QVERIFY(QFile::link(outside.path() + "/empty-outside", "holder/link"));
    }
    serve("empty", jsonOf({{kLauncher, L1}}));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/empty"}});
    CheckUpdatesThread worker(nullptr);
    // Equal launcher digests on both sides leave no update to do, so what changes on disk is the
    // work of the sweep.
    worker.local_sums = mapOf({{kLauncher, L1}});
    worker.get_updates();
    QVERIFY(!worker.failed());
    QVERIFY(!inst.exists("a")); // a, a/b, a/b/c in one check
    QVERIFY(!inst.exists("x/y"));
    QVERIFY(inst.exists("x/file"));
    QVERIFY(inst.exists("keep/.hidden-dir-only/.f"));
    if (kHaveLinks) {
        QVERIFY(installpaths::isLink("link-to-empty")); // links are neither followed nor removed
        QVERIFY(installpaths::isLink("holder/link"));
    }
    QVERIFY(QFileInfo::exists(outside.path() + "/empty-outside"));
    QVERIFY(QFileInfo::exists(inst.path()));
    // The working directory itself stays even when everything below it is gone.
    TestInstallation bare;
    bare.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/empty"}});
    // Relative to bare, which became the working directory when it was constructed; inst is no
    // longer meant from here on.
    QDir().mkpath("only/empty");
    CheckUpdatesThread second(nullptr);
    second.local_sums = mapOf({{kLauncher, L1}});
    second.get_updates();
    QVERIFY(!second.failed());
    QVERIFY(!bare.exists("only"));
    QVERIFY(QFileInfo::exists(bare.path()));
}

// The collection after a batch finds the previous checksums.dat and lists it. The next check
// prunes it like any file the build does not list; the check after that builds it again.
void TestUpdateCheck::checksumsListingItselfIsRebuilt()
{
    TestInstallation inst;
    const QByteArray launcher = "launcher build";
    inst.write("TavroluneLauncher.exe", launcher);
    inst.write("data/a.pak", "a");
    // The launcher comes first; the rebuilt checksums.dat is compared with this order at the end.
    const Pairs current{{kLauncher, md5Of(launcher)}, {"./data/a.pak", md5Of("a")}};
    serve("selflisted", jsonOf(current));
    inst.writeSettings({{"SERVER_ENDPOINT", m_http.baseUrl() + "/selflisted"}});

    auto check = [&](QStringList *statusTexts) {
        CheckUpdatesThread worker(nullptr);
        QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
        QSignalSpy status(&worker, &CheckUpdatesThread::change_status_text);
        StdoutCapture capture;
        worker.start();
        // A check that did not finish returns its reason in place of the printed lines, so the
        // caller's QCOMPARE fails and shows it.
        if (!worker.wait(20000) || finished.size() != 1)
            return QStringList{"check did not finish: " + worker.failure_reason};
        for (const auto &args : status)
            *statusTexts << args.at(0).toString();
        return capture.lines();
    };

    // The first check builds the list (and the cache).
    QStringList texts;
    // There is no checksums.dat yet, so this check builds the list, which the status text
    // announces. Nothing is pruned, so nothing is printed.
    QCOMPARE(check(&texts), QStringList());
    QCOMPARE(texts, QStringList{"Updating client"});
    // As the collection after a batch leaves it: listing itself with its previous digest.
    inst.write("checksums.dat", inst.read("checksums.dat") +
                                    ".\\checksums.dat: " + md5Of("previous").toLatin1() + "\n");

    texts.clear();
    // checksums.dat exists, so it is read and not built, and there is no status text. It lists
    // ./checksums.dat, the server does not, and the prune deletes the file.
    QCOMPARE(check(&texts), QStringList{"./checksums.dat"});
    QCOMPARE(texts, QStringList());
    QVERIFY(!inst.exists("checksums.dat"));

    texts.clear();
    // With the file gone, this check has to build the list from the files on disk once more.
    CheckUpdatesThread worker(nullptr);
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy status(&worker, &CheckUpdatesThread::change_status_text);
    worker.start();
    QVERIFY(worker.wait(20000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.at(0).at(0).toString(), QString("Updating client"));
    // The file is compared byte for byte: one line per published file, and none for checksums.dat
    // itself.
    QByteArray expected;
    for (const auto &p : current)
        expected += checksums::formatLine(p.first, p.second);
    QCOMPARE(inst.read("checksums.dat"), expected);
}

void TestUpdateCheck::signalsOfACheck_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("withChecksums");
    QTest::newRow("http, checksums.dat present") << false << true;
    QTest::newRow("https, checksums.dat present") << true << true;
    QTest::newRow("https, checksums.dat missing") << true << false;
}

void TestUpdateCheck::signalsOfACheck()
{
    QFETCH(bool, https);
    QFETCH(bool, withChecksums);
    TestInstallation inst;
    const QByteArray launcher = "launcher build";
    inst.write("TavroluneLauncher.exe", launcher);
    inst.write("data/a.pak", "a");
    const Pairs current{{kLauncher, md5Of(launcher)}, {"./data/a.pak", md5Of("a")}};
    if (withChecksums)
        writeChecksums(inst, current);
    serve("signals", jsonOf(current));
    inst.writeSettings(
        {{"SERVER_ENDPOINT", (https ? m_https.baseUrl() : m_http.baseUrl()) + "/signals"}});

    CheckUpdatesThread worker(nullptr);
    QStringList events;
    std::mutex m;
    auto log = [&](const QString &e) {
        std::lock_guard<std::mutex> lock(m);
        events << e;
    };
    // Direct connections log in the order of emission, on the emitting thread. Queued ones would
    // need an event loop, and this thread is blocked in wait().
    connect(
        &worker, &CheckUpdatesThread::signal, this, [&](const QString &v) { log("signal " + v); },
        Qt::DirectConnection);
    connect(
        &worker, &CheckUpdatesThread::check_failed_signal, this,
        [&](const QString &v) { log("failed " + v); }, Qt::DirectConnection);
    connect(
        &worker, &CheckUpdatesThread::change_status_text, this,
        [&](const QString &v) { log("status " + v); }, Qt::DirectConnection);
    connect(
        &worker, &CheckUpdatesThread::change_progress_bar_visibility, this,
        [&](bool v) { log(QString("visible %1").arg(v)); }, Qt::DirectConnection);
    connect(
        &worker, &CheckUpdatesThread::change_progress_bar, this,
        [&](int v, int t) { log(QString("progress %1/%2").arg(v).arg(t)); }, Qt::DirectConnection);
    StdoutCapture capture;
    worker.start();
    QVERIFY(worker.wait(20000));
    QVERIFY(capture.lines().isEmpty()); // nothing pruned
    // With checksums.dat in place nothing has to be hashed, and the end of the check is the one
    // event. Without it the progress runs from 0 to the number of files, here 2, and
    // QString::arg() prints true as 1.
    if (withChecksums)
        QCOMPARE(events, QStringList{"signal finished"});
    else
        QCOMPARE(events, (QStringList{"status Updating client", "visible 1", "progress 0/2",
                                      "progress 1/2", "progress 2/2", "signal finished"}));
    // The list holds both files whether it was read or built.
    QCOMPARE(pairsOf(worker.local_sums).size(), 2);
    QVERIFY(inst.exists("checksums.dat"));
}

void TestUpdateCheck::failedCheck_data()
{
    QTest::addColumn<QString>("endpoint"); // "<scheme>:<name>" or a literal setting
    QTest::addColumn<QString>("reason");   // a fragment of what the player reads
    QTest::addColumn<int>("code");
    QTest::newRow("connection refused")
        << "refused"
        << "could not be reached" << int(ErrorCode::ManifestUnreachable);
    QTest::newRow("404") << "http:status404"
                         << "status 404" << int(ErrorCode::ManifestStatus);
    QTest::newRow("500") << "https:status500"
                         << "status 500" << int(ErrorCode::ManifestStatus);
    QTest::newRow("not JSON") << "http:notjson"
                              << "not valid JSON" << int(ErrorCode::ManifestMalformed);
    QTest::newRow("JSON array") << "https:array"
                                << "not an object" << int(ErrorCode::ManifestMalformed);
    QTest::newRow("digest not a string") << "http:number"
                                         << "not a digest" << int(ErrorCode::ManifestMalformed);
    QTest::newRow("no launcher in the list")
        << "http:nolauncher"
        << "without the launcher" << int(ErrorCode::ManifestWithoutLauncher);
    // The server does answer here, and the code is still ManifestUnreachable: it covers transfers
    // that were given up on, and the text tells the causes apart.
    QTest::newRow("endless body") << "http:endless"
                                  << "larger than expected" << int(ErrorCode::ManifestUnreachable);
    QTest::newRow("manifest trickles")
        << "http:trickle"
        << "sending too slowly" << int(ErrorCode::ManifestUnreachable);
    QTest::newRow("manifest past its deadline")
        << "http:steady"
        << "timed out" << int(ErrorCode::ManifestUnreachable);
    // The name "ok" has a usable manifest, so the certificate is the one thing wrong in this row.
    QTest::newRow("untrusted certificate")
        << "untrusted:ok"
        << "could not be verified" << int(ErrorCode::ManifestUnreachable);
    // The redirect is reported by its status and not followed, since it would lead from an
    // encrypted connection to a plain one.
    QTest::newRow("redirect from https to http") << "https:redirect"
                                                 << "status 302" << int(ErrorCode::ManifestStatus);
    QTest::newRow("no SERVER_ENDPOINT") << ""
                                        << "SERVER_ENDPOINT" << int(ErrorCode::ServerUnusable);
    // Plain http is accepted for the local servers in other rows, so it is the remote host that
    // makes this setting unusable.
    QTest::newRow("plain http to a remote host")
        << "literal:http://example.com"
        << "SERVER_ENDPOINT" << int(ErrorCode::ServerUnusable);
}

void TestUpdateCheck::failedCheck()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, reason);
    QFETCH(int, code);
    serve("ok", jsonOf({{kLauncher, L1}}));
    serve("notjson", "<html><body>502 Bad Gateway</body></html>");
    serve("array", R"(["./TavroluneLauncher.exe"])");
    serve("number", R"({"./TavroluneLauncher.exe":1})");
    serve("nolauncher", R"({"./a":"0"})");

    TestInstallation inst;
    inst.write("gone", "would be pruned");
    QDir().mkpath("empty-dir");
    // The local list has another launcher digest than the manifest under "ok", and a key that no
    // manifest here lists. A check that went on after its failure would have something to prune
    // and would be caught below.
    writeChecksums(inst, {{kLauncher, L2}, {"./gone", "0"}});
    const QByteArray checksumsBefore = inst.read("checksums.dat");

    // Stays empty when the row's endpoint is empty, which is the case of a missing
    // SERVER_ENDPOINT.
    QString url;
    if (endpoint == "refused")
        url = QString("http://127.0.0.1:%1").arg(m_refusedPort);
    else if (endpoint.startsWith("literal:"))
        url = endpoint.mid(8);
    else if (!endpoint.isEmpty()) {
        const QString scheme = endpoint.section(':', 0, 0);
        const QString base = scheme == "http"    ? m_http.baseUrl()
                             : scheme == "https" ? m_https.baseUrl()
                                                 : m_untrusted.baseUrl();
        // section(':', 1) returns what follows the first colon: https:status500 gives the HTTPS
        // server and the name status500.
        url = base + "/" + endpoint.section(':', 1);
    }
    inst.writeSettings({{"SERVER_ENDPOINT", url}});

    CheckUpdatesThread worker(nullptr);
    // Short limits, so a slow server is given up on in seconds rather than minutes.
    HttpOptions limits = worker.environment().httpLimits;
    // One second is what ends "trickle" and the total of five seconds what ends "steady". The
    // other limits keep the values the worker came with.
    limits.minRateSeconds = 1;
    limits.totalTimeoutSeconds = 5;
    changeEnvironment(worker,
                      [&](UpdateEnvironment &environment) { environment.httpLimits = limits; });
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
    QSignalSpy launcher(&worker, &CheckUpdatesThread::launcher_updated_signal);
    StdoutCapture capture;
    QElapsedTimer timer;
    timer.start();
    worker.start();
    // Much longer than the limits need, so a check that overruns them still ends, and the elapsed
    // time below reports by how much.
    QVERIFY(worker.wait(60000));
    // Given up on by the limits, well before the slow servers would end their answers.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(capture.lines().isEmpty()); // not one key pruned
    QCOMPARE(finished.size(), 0);
    QCOMPARE(launcher.size(), 0);
    QCOMPARE(failed.size(), 1);
    const QString text = failed.at(0).at(0).toString();
    QVERIFY2(text.contains(reason, Qt::CaseInsensitive), qPrintable(text));
    QVERIFY(worker.failure().has_value());
    QCOMPARE(int(worker.failure()->code), code);
    // The signal carries the finished text and failure() the structured error; both have to
    // describe the same failure.
    QCOMPARE(messages::text(*worker.failure()), text);
    // The installation is untouched: nothing pruned, no directory removed, manifest as it was.
    QVERIFY(inst.exists("gone"));
    QVERIFY(inst.exists("empty-dir"));
    QCOMPARE(inst.read("checksums.dat"), checksumsBefore);
}

// The logic of the check needs no window: this program links no Gui or Widgets library,
// and none is loaded into it.
void TestUpdateCheck::loadsNoGuiLibrary()
{
#ifdef Q_OS_WIN
    const auto loaded = [](const wchar_t *dll) { return GetModuleHandleW(dll) != nullptr; };
    // A control: if a library that must be there were not found by this means, the two checks
    // below would pass for the wrong reason.
    QVERIFY(loaded(L"Qt5Core.dll"));
    QVERIFY2(!loaded(L"Qt5Gui.dll"), "Qt Gui is loaded");
    QVERIFY2(!loaded(L"Qt5Widgets.dll"), "Qt Widgets is loaded");
#else
    // Linux lists a process's mapped files here, including libraries loaded at run time, so this
    // shows more than the program's link line would.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        QSKIP("this system does not list a process's mappings");
    const QByteArray mapped = maps.readAll();
    // The same control as on Windows: Qt Core has to be found before the absence of the others
    // means anything.
    QVERIFY(mapped.contains("libQt5Core"));
    QVERIFY2(!mapped.contains("libQt5Gui"), "Qt Gui is loaded");
    QVERIFY2(!mapped.contains("libQt5Widgets"), "Qt Widgets is loaded");
#endif
    // The application object has to be a plain core one as well, which is what the main function
    // below creates.
    QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
}

// Creates a QCoreApplication and runs the slots. The .moc file is included by hand because a class
// with Q_OBJECT that is defined in a source file needs its generated code compiled into that same
// file.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "test_updatecheck.moc"
