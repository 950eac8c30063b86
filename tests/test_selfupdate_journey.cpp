#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>

#include <functional>
#include <mutex>

#include <signal.h>
#include <sys/stat.h>

#include "support/testenv.h"
#include "support/testserver.h"

// The whole self-update with the real programs: an installation holding an old launcher, a
// server publishing a new one. The old launcher downloads it, hands over to Updater.exe, which
// puts it in place and starts it; the new launcher checks again and finds nothing to do.

namespace
{

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() &&
           f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

// Processes running the launcher of `installation` (the new one is started by Updater.exe,
// so it is no child of ours).
QList<qint64> launchersRunningFrom(const QString &installation)
{
    const QString exe = QDir(installation).canonicalPath() + "/TavroluneLauncher.exe";
    QList<qint64> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && QFile::symLinkTarget("/proc/" + entry + "/exe") == exe)
            pids << pid;
    }
    return pids;
}

// The launcher and Updater.exe as built, and a newer launcher build: the same program with
// bytes after the end of its ELF image, which change its digest, not what it does.
struct Builds {
    QByteArray oldBuild = readFile(TAVROLUNE_BIN_DIR "/TavroluneLauncher.exe");
    QByteArray updater = readFile(TAVROLUNE_BIN_DIR "/Updater.exe");
    QByteArray newBuild = oldBuild + "\n#a newer build\n";

    // Lays the old launcher and Updater.exe out in `dir`.
    bool installOld(const QString &dir) const
    {
        return !oldBuild.isEmpty() && !updater.isEmpty() &&
               writeFile(dir + "/TavroluneLauncher.exe", oldBuild) &&
               writeFile(dir + "/Updater.exe", updater);
    }
};

struct Published {
    QByteArray launcher;
    QByteArray updater;
};

} // namespace

// An installation holding the real old launcher and Updater.exe (or a stand-in for it), and a
// server that publishes a newer launcher build; it counts the requests it answers, and tells
// `onManifest` the number of each manifest request as it answers it.
class PublishingServer
{
public:
    explicit PublishingServer(const QByteArray &newBuild, const QByteArray &updater,
                              TestServer::Scheme scheme = TestServer::Scheme::Http,
                              const std::function<void(int)> &onManifest = {})
        : m_server(scheme)
    {
        const QByteArray manifest = QStringLiteral("{\"./TavroluneLauncher.exe\": \"%1\", "
                                                   "\"./Updater.exe\": \"%2\"}")
                                        .arg(md5(newBuild), md5(updater))
                                        .toUtf8();
        m_server.server().Get("/updates", [this, manifest, onManifest](const httplib::Request &,
                                                                       httplib::Response &res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests << "GET /updates";
            if (onManifest)
                onManifest(int(m_requests.count("GET /updates")));
            res.set_content(manifest.toStdString(), "application/json");
        });
        m_server.server().Get(
            R"(/build/(.*))",
            [this, newBuild, updater](const httplib::Request &req, httplib::Response &res) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests << QString::fromStdString(req.method + " " + req.target);
                if (req.matches[1] == "TavroluneLauncher.exe")
                    res.set_content(newBuild.toStdString(), "application/octet-stream");
                else if (req.matches[1] == "Updater.exe")
                    res.set_content(updater.toStdString(), "application/octet-stream");
                else
                    res.status = 404;
            });
    }
    bool start() { return m_server.start(); }
    QString baseUrl() const { return m_server.baseUrl(); }
    QStringList requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    TestServer m_server;
    std::mutex m_mutex;
    QStringList m_requests;
};

// Ends every launcher left running from an installation.
struct LauncherReaper {
    QString dir;
    ~LauncherReaper()
    {
        for (const qint64 pid : launchersRunningFrom(dir))
            ::kill(pid_t(pid), SIGKILL);
    }
};

class TestSelfUpdateJourney : public QObject
{
    Q_OBJECT
private slots:
    void oldLauncherBecomesNew();
    void launcherThatCannotBeReplacedIsNotHandedOverAgain();
    void updaterGetsWhatTheLauncherWasGiven_data();
    void updaterGetsWhatTheLauncherWasGiven();
};

void TestSelfUpdateJourney::oldLauncherBecomesNew()
{
    TestInstallation installation;
    const QString dir = installation.path();
    const Builds builds;
    QVERIFY(builds.installOld(dir));
    const auto &[oldBuild, updater, newBuild] = builds;

    QVERIFY(TestCa::instance().ok());
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    QByteArray manifestSeenBySecondCheck;
    PublishingServer server(newBuild, updater, TestServer::Scheme::Https, [&](int nth) {
        // The second check has read checksums.dat by now and prunes it right after this.
        if (nth == 2)
            manifestSeenBySecondCheck = readFile(dir + "/checksums.dat");
    });
    QVERIFY(server.start());
    installation.writeSettings({{"SERVER_ENDPOINT", server.baseUrl()}});
    LauncherReaper reaper{dir};

    // Updater.exe and the new launcher inherit this output, so it goes to a file that
    // outlives the first process.
    QTemporaryDir logDir;
    const QString log = logDir.path() + "/output.txt";
    QProcess old;
    old.setWorkingDirectory(dir);
    old.setProcessChannelMode(QProcess::MergedChannels);
    old.setStandardOutputFile(log);
    old.start(dir + "/TavroluneLauncher.exe", QStringList());
    QVERIFY(old.waitForStarted());

    QString output;
    auto secondCheckDone = [&] { return server.requests().count("GET /updates") >= 2; };
    bool pending = false;
    (void)QTest::qWaitFor(
        [&] {
            output = QString::fromLocal8Bit(readFile(log));
            pending = output.contains("Updating is not available in this build yet");
            return pending || secondCheckDone();
        },
        90000);
    if (pending) {
        old.kill();
        old.waitForFinished();
        QSKIP("pending: this build has no update check yet, so no launcher can hand over");
    }
    QVERIFY2(secondCheckDone(), qPrintable(output));
    // The old launcher ended itself with status 0 when it handed over.
    QVERIFY(old.state() == QProcess::NotRunning || old.waitForFinished(10000));
    QCOMPARE(old.exitStatus(), QProcess::NormalExit);
    QCOMPARE(old.exitCode(), 0);

    // Give the new launcher time to ask for anything more; it must not.
    QTest::qWait(2000);
    output = QString::fromLocal8Bit(readFile(log));
    const QStringList seen = server.requests();
    QCOMPARE(seen, (QStringList{"GET /updates", "HEAD /build/TavroluneLauncher.exe",
                                "GET /build/TavroluneLauncher.exe", "GET /updates"}));

    QCOMPARE(readFile(dir + "/TavroluneLauncher.exe"), newBuild);
    QVERIFY(!QFileInfo::exists(dir + "/TavroluneLauncher.bak"));
    QVERIFY(QFileInfo(dir + "/TavroluneLauncher.exe").isExecutable());
    QVERIFY2(manifestSeenBySecondCheck.contains(
                 (".\\TavroluneLauncher.exe: " + md5(newBuild)).toLatin1()),
             manifestSeenBySecondCheck.constData());
    QCOMPARE(launchersRunningFrom(dir).size(), 1);
    QCOMPARE(output.count("check for updates started"), 2);
    QVERIFY2(output.contains("Updater: installed the new launcher build"), qPrintable(output));
}

// Updater.exe cannot replace an immutable launcher (as with a read-only file, or one that
// another program holds on Windows): it starts the old build again, which must not hand the
// same build over at once, again and again. It tells the player why and stays.
void TestSelfUpdateJourney::launcherThatCannotBeReplacedIsNotHandedOverAgain()
{
    TestInstallation installation;
    const QString dir = installation.path();
    const Builds builds;
    QVERIFY(builds.installOld(dir));
    const auto &[oldBuild, updater, newBuild] = builds;

    // Immutable: not even root may rename over it.
    const QString exe = dir + "/TavroluneLauncher.exe";
    if (QProcess::execute("chattr", {"+i", exe}) != 0)
        QSKIP("the launcher cannot be made immutable here (chattr +i needs root and a file "
              "system that supports it)");
    struct Mutable {
        QString path;
        ~Mutable() { QProcess::execute("chattr", {"-i", path}); }
    } makeMutableAgain{exe};
    LauncherReaper reaper{dir};

    PublishingServer server(newBuild, updater);
    QVERIFY(server.start());
    installation.writeSettings({{"SERVER_ENDPOINT", server.baseUrl()}});

    QTemporaryDir logDir;
    const QString log = logDir.path() + "/output.txt";
    QProcess old;
    old.setWorkingDirectory(dir);
    old.setProcessChannelMode(QProcess::MergedChannels);
    old.setStandardOutputFile(log);
    old.start(exe, QStringList());
    QVERIFY(old.waitForStarted());

    // The restarted launcher tells the player why; without that it would hand over forever.
    const QString notice = "notice: The new launcher could not be put in place";
    QString output;
    QElapsedTimer timer;
    timer.start();
    (void)QTest::qWaitFor(
        [&] {
            output = QString::fromLocal8Bit(readFile(log));
            return output.contains(notice);
        },
        60000);
    const int starts =
        output.count(QRegularExpression("^started$", QRegularExpression::MultilineOption));
    const int updaterRuns = output.count("Updater: could not put the new build in place");
    const QString figures = QStringLiteral("%1 launcher starts and %2 Updater.exe runs in %3 ms")
                                .arg(starts)
                                .arg(updaterRuns)
                                .arg(timer.elapsed());
    qInfo("%s", qPrintable(figures));
    QVERIFY2(output.contains(notice), qPrintable(figures + "\n" + output.right(3000)));
    QVERIFY2(output.contains("TavroluneLauncher.exe could not be replaced"), qPrintable(output));
    QCOMPARE(starts, 2);      // the old launcher, then once more by Updater.exe
    QCOMPARE(updaterRuns, 1); // one hand-over, one failure
    QCOMPARE(server.requests(), (QStringList{"GET /updates", "HEAD /build/TavroluneLauncher.exe",
                                             "GET /build/TavroluneLauncher.exe", "GET /updates"}));
    // The player has the old launcher's window; the new build still waits beside it.
    QCOMPARE(launchersRunningFrom(dir).size(), 1);
    QCOMPARE(readFile(exe), oldBuild);
    QCOMPARE(readFile(dir + "/TavroluneLauncher.bak"), newBuild);
    QCOMPARE(output.count(notice), 1);
}

void TestSelfUpdateJourney::updaterGetsWhatTheLauncherWasGiven_data()
{
    QTest::addColumn<QByteArray>("glIntegration"); // null: not given
    QTest::newRow("no GL integration given") << QByteArray();
    QTest::newRow("GL integration chosen by the user") << QByteArray("xcb_egl");
}

// The launcher keeps its secrets out of core files and picks its own GL integration; both are
// its own business. Updater.exe (here a stand-in that writes down what it got) starts with the
// core file limits and the environment the launcher was given.
void TestSelfUpdateJourney::updaterGetsWhatTheLauncherWasGiven()
{
    QFETCH(QByteArray, glIntegration);
    TestInstallation installation;
    const QString dir = installation.path();
    const QByteArray oldBuild = readFile(TAVROLUNE_BIN_DIR "/TavroluneLauncher.exe");
    QVERIFY(!oldBuild.isEmpty());
    const QByteArray newBuild = oldBuild + "\n#a newer build\n";
    QTemporaryDir recordDir;
    const QString record = recordDir.path() + "/given.txt";
    const QByteArray standIn = "#!/bin/sh\n{ ulimit -Sc; ulimit -Hc; "
                               "echo \"${QT_XCB_GL_INTEGRATION-not set}\"; } > '" +
                               record.toUtf8() + ".part' && mv '" + record.toUtf8() + ".part' '" +
                               record.toUtf8() + "'\n";
    QVERIFY(writeFile(dir + "/TavroluneLauncher.exe", oldBuild));
    QVERIFY(writeFile(dir + "/Updater.exe", standIn));
    LauncherReaper reaper{dir};

    PublishingServer server(newBuild, standIn);
    QVERIFY(server.start());
    installation.writeSettings({{"SERVER_ENDPOINT", server.baseUrl()}});

    QProcess launcher;
    launcher.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_XCB_GL_INTEGRATION");
    if (!glIntegration.isNull())
        env.insert("QT_XCB_GL_INTEGRATION", QString::fromLatin1(glIntegration));
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Core files allowed up to 4096 blocks, and up to 8192 if a program raises its own limit.
    launcher.start("/bin/sh", {"-c", "ulimit -Hc 8192 && ulimit -Sc 4096 && exec \"$0\"",
                               dir + "/TavroluneLauncher.exe"});
    QVERIFY(launcher.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 60000);
    // It handed over and ended.
    QVERIFY(launcher.state() == QProcess::NotRunning || launcher.waitForFinished(10000));
    QCOMPARE(launcher.exitCode(), 0);
    const QByteArray expected =
        "4096\n8192\n" + (glIntegration.isNull() ? QByteArray("not set") : glIntegration) + "\n";
    QCOMPARE(readFile(record), expected);
}

QTEST_GUILESS_MAIN(TestSelfUpdateJourney)
#include "test_selfupdate_journey.moc"
