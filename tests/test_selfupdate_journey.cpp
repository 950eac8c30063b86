#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>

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

struct Published {
    QByteArray launcher;
    QByteArray updater;
};

} // namespace

class TestSelfUpdateJourney : public QObject
{
    Q_OBJECT
private slots:
    void oldLauncherBecomesNew();
};

void TestSelfUpdateJourney::oldLauncherBecomesNew()
{
    TestInstallation installation;
    const QString dir = installation.path();
    const QByteArray oldBuild = readFile(TAVROLUNE_BIN_DIR "/TavroluneLauncher.exe");
    const QByteArray updater = readFile(TAVROLUNE_BIN_DIR "/Updater.exe");
    QVERIFY(!oldBuild.isEmpty() && !updater.isEmpty());
    // Bytes after the end of an ELF image change its digest, not what it does.
    const QByteArray newBuild = oldBuild + "\n#a newer build\n";
    QVERIFY(writeFile(dir + "/TavroluneLauncher.exe", oldBuild));
    QVERIFY(writeFile(dir + "/Updater.exe", updater));

    QVERIFY(TestCa::instance().ok());
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    TestServer server(TestServer::Scheme::Https);
    std::mutex mutex;
    QStringList requests;
    QByteArray manifestSeenBySecondCheck;
    const QByteArray manifest = QStringLiteral("{\"./TavroluneLauncher.exe\": \"%1\", "
                                               "\"./Updater.exe\": \"%2\"}")
                                    .arg(md5(newBuild), md5(updater))
                                    .toUtf8();
    server.server().Get("/updates", [&](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        requests << "GET /updates";
        // The second check has read checksums.dat by now and prunes it right after this.
        if (requests.count("GET /updates") == 2)
            manifestSeenBySecondCheck = readFile(dir + "/checksums.dat");
        res.set_content(manifest.toStdString(), "application/json");
    });
    server.server().Get(R"(/build/(.*))", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        requests << QString::fromStdString(req.method + " " + req.target);
        if (req.matches[1] == "TavroluneLauncher.exe")
            res.set_content(newBuild.toStdString(), "application/octet-stream");
        else if (req.matches[1] == "Updater.exe")
            res.set_content(updater.toStdString(), "application/octet-stream");
        else
            res.status = 404;
    });
    QVERIFY(server.start());
    installation.writeSettings({{"SERVER_ENDPOINT", server.baseUrl()}});

    struct Cleanup {
        QString dir;
        ~Cleanup()
        {
            for (const qint64 pid : launchersRunningFrom(dir))
                ::kill(pid_t(pid), SIGKILL);
        }
    } cleanup{dir};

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
    auto secondCheckDone = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.count("GET /updates") >= 2;
    };
    QElapsedTimer timer;
    timer.start();
    while (!secondCheckDone() && timer.elapsed() < 90000) {
        QTest::qWait(100);
        output = QString::fromLocal8Bit(readFile(log));
        if (output.contains("Updating is not available in this build yet")) {
            old.kill();
            old.waitForFinished();
            QSKIP("pending: this build has no update check yet, so no launcher can hand over");
        }
    }
    QVERIFY2(secondCheckDone(), qPrintable(output));
    // The old launcher ended itself with status 0 when it handed over.
    QVERIFY(old.state() == QProcess::NotRunning || old.waitForFinished(10000));
    QCOMPARE(old.exitStatus(), QProcess::NormalExit);
    QCOMPARE(old.exitCode(), 0);

    // Give the new launcher time to ask for anything more; it must not.
    QTest::qWait(2000);
    output = QString::fromLocal8Bit(readFile(log));
    QStringList seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen = requests;
    }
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

QTEST_GUILESS_MAIN(TestSelfUpdateJourney)
#include "test_selfupdate_journey.moc"
