#include <QtTest>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <nlohmann/json.hpp>

#include "TavroluneLauncher/launcherapp.h"
#include "core/tokenfile.h"
#include "support/localservices.h"
#include "support/testenv.h"
#include "support/testserver.h"

// The launcher's journeys end to end, each from a fresh temporary installation, against the
// repository's real services on 127.0.0.1: nginx over TLS (test CA) serving builds written by
// tavrolune-publish, and tavrolune-devserver as web service and analytics collector. The update
// journeys run the real TavroluneLauncher.exe and Updater.exe; the journeys that need a click
// drive LauncherApp in-process with QTest, with headless Chromium as the player's browser and
// the real demo game.
//
// While a piece of the launcher is still a placeholder, the journey that needs it is skipped:
// the placeholder says so in its notice ("... is not available in this build yet").

namespace
{

const QString kBin = QStringLiteral(TAVROLUNE_BIN_DIR);
const QByteArray kPlaceholder = "is not available in this build yet";

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString md5File(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// checksums.dat as the update check reads it: "key: digest" lines, keys with backslashes.
QMap<QString, QString> readChecksums(const QString &file)
{
    QMap<QString, QString> result;
    for (const QString &line : tokenfile::splitLines(QString::fromLocal8Bit(readAll(file)))) {
        const QStringList fields = line.split(QStringLiteral(": "));
        if (fields.size() == 2)
            result.insert(QString(fields[0]).replace(QLatin1Char('\\'), QLatin1Char('/')),
                          fields[1]);
    }
    return result;
}

// The remote manifest of a published tree, in order.
QList<QPair<QString, QString>> manifestOf(const QString &out)
{
    QList<QPair<QString, QString>> members;
    const auto doc = nlohmann::ordered_json::parse(readAll(out + "/current/updates").toStdString(),
                                                   nullptr, false);
    if (doc.is_object())
        for (auto it = doc.begin(); it != doc.end(); ++it)
            members << qMakePair(QString::fromStdString(it.key()),
                                 QString::fromStdString(it.value().get<std::string>()));
    return members;
}

// Processes whose working directory is `dir`: the launcher, the updater and the game that a
// journey started there (directly or through one another).
QList<qint64> processesIn(const QString &dir)
{
    QList<qint64> pids;
    const QString target = QFileInfo(dir).canonicalFilePath();
    if (target.isEmpty() || target == QLatin1String("/"))
        return pids; // the directory is gone: nothing can run in it any more
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != QCoreApplication::applicationPid() &&
            QFileInfo("/proc/" + entry + "/cwd").symLinkTarget() == target)
            pids << pid;
    }
    return pids;
}

// Ends what a journey left running in its installation, before the directory goes.
void endProcessesIn(const QString &dir)
{
    // Asked to end for two seconds, then made to for three; a program started meanwhile is
    // asked too.
    for (const auto &[signal, bound] : {std::pair{SIGTERM, 2000}, std::pair{SIGKILL, 3000}}) {
        const bool ended = QTest::qWaitFor(
            [&, signal = signal] {
                const auto pids = processesIn(dir);
                for (qint64 pid : pids)
                    ::kill(pid_t(pid), signal);
                return pids.isEmpty();
            },
            bound);
        if (ended)
            return;
    }
}

struct ProcessSweeper {
    QString dir;
    ~ProcessSweeper() { endProcessesIn(dir); }
};

// A build to publish: the installed programs, the demo game and a few data files.
struct Build {
    QTemporaryDir dir;
    QString stage() const { return dir.path() + "/stage"; }
    QString out() const { return dir.path() + "/published"; }
    void put(const QString &relative, const QByteArray &content) const
    {
        const QString file = stage() + "/" + relative;
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write(content);
    }
    void copy(const QString &program, const QByteArray &append = QByteArray()) const
    {
        put(program, readAll(kBin + "/" + program) + append);
        QFile::setPermissions(stage() + "/" + program, QFile::permissions(kBin + "/" + program));
    }
    bool publish() const { return runProgram(kBin + "/tavrolune-publish", {stage(), out()}) == 0; }
};

// The real launcher binary started in an installation, its output collected.
struct LauncherRun {
    QProcess process;
    QByteArray output;

    ~LauncherRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(3000);
            }
        }
    }
    void start(const QString &installDir)
    {
        process.setWorkingDirectory(installDir);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(installDir + "/TavroluneLauncher.exe", QStringList());
    }
    // Collects output until `done` holds or the time runs out; false on time out.
    template <typename Pred> bool waitFor(Pred done, int timeoutMs = 90000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            process.waitForReadyRead(100);
            output += process.readAll();
            if (done())
                return true;
        }
        return false;
    }
    bool placeholder() const { return output.contains(kPlaceholder); }
};

void copyProgram(const TestInstallation &install, const QString &program)
{
    const QString target = install.path() + "/" + program;
    QFile::remove(target);
    QFile::copy(kBin + "/" + program, target);
}

// Every journey starts from an installation holding only the launcher and the updater.
void layOutInstallation(const TestInstallation &install)
{
    copyProgram(install, "TavroluneLauncher.exe");
    copyProgram(install, "Updater.exe");
}

// nginx serving the build's current release over TLS, from the repository's template.
bool serveBuild(Nginx &nginx, const Build &build, QString *error)
{
    return nginx.start(TAVROLUNE_SOURCE_DIR "/tools/nginx/update-server.conf.in",
                       build.out() + "/current", true, error);
}

// The player's browser: headless Chromium, fed the URLs that the launcher opens.
class Browser : public QObject
{
    Q_OBJECT
public:
    ~Browser() override
    {
        for (QProcess *p : m_processes) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        qDeleteAll(m_processes);
    }
    QStringList urls;

public slots:
    void open(const QUrl &url)
    {
        urls << url.toString(QUrl::FullyEncoded);
        auto *p = new QProcess;
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        // Bounded by timeout, which passes our TERM on, should this test die first.
        p->start(QStringLiteral("timeout"),
                 {"300", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage",
                  "--user-data-dir=" + m_profile.path(), url.toString(QUrl::FullyEncoded)});
        m_processes << p;
    }

private:
    QTemporaryDir m_profile;
    QList<QProcess *> m_processes;
};

} // namespace

class TestJourneys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstStartThenPrune();
    void selfUpdate();
    void updateServerDown_data();
    void updateServerDown();
    void signInAndLaunch();

private:
    void writeSettings(const TestInstallation &install, const QString &serverEndpoint) const;
    DevServer m_web;
};

void TestJourneys::initTestCase()
{
    QVERIFY(TestCa::instance().ok());
    // The launcher's client trusts the test CA through the standard variable.
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    QVERIFY(m_web.start(kBin + "/tavrolune-devserver", {"--account", "Ann Lee:pw"}));
}

void TestJourneys::writeSettings(const TestInstallation &install,
                                 const QString &serverEndpoint) const
{
    install.writeSettings({{"SERVER_ENDPOINT", serverEndpoint},
                           {"SITE_ENDPOINT", m_web.url()},
                           {"ANALYTICS_ENDPOINT", m_web.url()},
                           {"client_id", m_web.clientId},
                           {"client_secret", m_web.clientSecret},
                           {"tracking_id", "UA-123456789-1"}});
}

void TestJourneys::firstStartThenPrune()
{
    Build build;
    build.copy("TavroluneLauncher.exe");
    build.copy("Updater.exe");
    build.copy("Tavrolune.exe");
    build.put("data/levels/harbour.pak", QByteArray(3 * 1048576 + 17, 'h'));
    build.put("data/name with blank & %.txt", "awkward name");
    build.put("data/old/gone.txt", "removed in the next build");
    build.put("data/empty.dat", "");
    QVERIFY(build.publish());
    Nginx nginx;
    QString error;
    QVERIFY2(serveBuild(nginx, build, &error), qPrintable(error));

    TestInstallation install;
    const ProcessSweeper sweeper{install.path()};
    layOutInstallation(install);
    writeSettings(install, nginx.url());

    // First start: the installation holds only the launcher and the updater.
    const auto manifest = manifestOf(build.out());
    QCOMPARE(manifest.size(), 7);
    const auto upToDate = [&] {
        const auto sums = readChecksums(install.path() + "/checksums.dat");
        for (const auto &member : manifest)
            if (sums.value(member.first) != member.second ||
                md5File(install.path() + "/" + member.first.mid(2)) != member.second)
                return false;
        return true;
    };
    {
        LauncherRun run;
        run.start(install.path());
        const bool done = run.waitFor([&] { return run.placeholder() || upToDate(); });
        if (run.placeholder())
            QSKIP("The launcher's update check is still a placeholder in this build.");
        QVERIFY2(done, run.output.constData());
        QVERIFY2(run.process.state() == QProcess::Running, "the launcher must go on to its panel");
        run.process.terminate();
        run.process.waitForFinished(5000);
    }
    // Every file arrived whole, with its permission to run where it is a program.
    QCOMPARE(readAll(install.path() + "/data/levels/harbour.pak"),
             QByteArray(3 * 1048576 + 17, 'h'));
    QVERIFY(QFileInfo(install.path() + "/Tavrolune.exe").isExecutable());
    QVERIFY(!QFileInfo::exists(install.path() + "/TavroluneLauncher.bak"));
    // checksums.dat lists the build (and, after a batch, itself), nothing else.
    QStringList published{"./checksums.dat"};
    for (const auto &member : manifest)
        published << member.first;
    for (const QString &key : readChecksums(install.path() + "/checksums.dat").keys())
        QVERIFY2(published.contains(key), qPrintable(key));

    // The next build drops a file: the launcher deletes it and the directory it leaves empty.
    QVERIFY(QDir(build.stage() + "/data/old").removeRecursively());
    QVERIFY(build.publish());
    {
        LauncherRun run;
        run.start(install.path());
        const bool done = run.waitFor([&] {
            return run.output.contains("./data/old/gone.txt") &&
                   !QFileInfo::exists(install.path() + "/data/old");
        });
        QVERIFY2(done, run.output.constData());
        run.process.terminate();
        run.process.waitForFinished(5000);
    }
    for (const auto &member : manifestOf(build.out()))
        QCOMPARE(md5File(install.path() + "/" + member.first.mid(2)), member.second);
    QVERIFY(QFileInfo::exists(install.path() + "/Updater.exe"));
}

void TestJourneys::selfUpdate()
{
    // The new launcher build: the same program with bytes appended, so it still runs and has
    // another digest.
    const QByteArray marker = "\n# a newer launcher build\n";
    Build build;
    build.copy("TavroluneLauncher.exe", marker);
    build.copy("Updater.exe");
    build.put("data/after-update.txt", "fetched by the new launcher");
    QVERIFY(build.publish());
    const QString newDigest = manifestOf(build.out()).first().second;
    QCOMPARE(newDigest, md5(readAll(kBin + "/TavroluneLauncher.exe") + marker));
    Nginx nginx;
    QString error;
    QVERIFY2(serveBuild(nginx, build, &error), qPrintable(error));

    TestInstallation install;
    const ProcessSweeper sweeper{install.path()};
    layOutInstallation(install);
    writeSettings(install, nginx.url());

    LauncherRun run;
    run.start(install.path());
    // The old launcher fetches only itself, hands over to Updater.exe and ends; the updater
    // puts the new build in place and starts it; the new launcher, now current, fetches the
    // rest.
    const auto done = [&] {
        return md5File(install.path() + "/TavroluneLauncher.exe") == newDigest &&
               !QFileInfo::exists(install.path() + "/TavroluneLauncher.bak") &&
               readChecksums(install.path() + "/checksums.dat").value("./TavroluneLauncher.exe") ==
                   newDigest &&
               readAll(install.path() + "/data/after-update.txt") == "fetched by the new launcher";
    };
    const bool finished = run.waitFor([&] {
        return run.placeholder() || run.output.contains("Updater: not implemented") || done();
    });
    if (run.placeholder())
        QSKIP("The launcher's update check is still a placeholder in this build.");
    if (run.output.contains("Updater: not implemented"))
        QSKIP("Updater.exe is still a placeholder in this build.");
    QVERIFY2(finished, run.output.constData());
    // (waitForFinished is false for a process already reaped.)
    QVERIFY(run.process.state() == QProcess::NotRunning || run.process.waitForFinished(10000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 0);
    QVERIFY(QFileInfo(install.path() + "/TavroluneLauncher.exe").isExecutable());
    // The new launcher is the one running now.
    const auto pids = processesIn(install.path());
    bool newLauncherRuns = false;
    for (qint64 pid : pids)
        newLauncherRuns =
            newLauncherRuns ||
            QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget() ==
                QFileInfo(install.path() + "/TavroluneLauncher.exe").canonicalFilePath();
    QVERIFY2(newLauncherRuns, run.output.constData());
}

void TestJourneys::updateServerDown_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed out: login panel") << false;
    QTest::newRow("signed in: welcome panel") << true;
}

void TestJourneys::updateServerDown()
{
    QFETCH(bool, signedIn);
    TestInstallation install;
    const ProcessSweeper sweeper{install.path()};
    layOutInstallation(install);
    install.write("data/level.pak", "installed earlier");
    if (signedIn)
        install.write("refresh.dat", "legacy-plain-token\nPlayer One\n");
    const int port = freeLoopbackPort(); // nothing listens there
    writeSettings(install, QString("https://127.0.0.1:%1").arg(port));

    qApp->setProperty("launcherArguments", QStringList{"TavroluneLauncher.exe"});
    LauncherApp app;
    app.show();
    QTRY_VERIFY_WITH_TIMEOUT(!app.lastNotice().isEmpty(), 60000);
    if (app.lastNotice().contains(kPlaceholder))
        QSKIP("The launcher's update check is still a placeholder in this build.");
    // Told, and let go on to the panel the check would have led to.
    QTRY_VERIFY(!app.updatesWidget->isVisible());
    QCOMPARE(app.loginWidget->isVisible(), !signedIn);
    QCOMPARE(app.buttonsWidget->isVisible(), signedIn);
    if (signedIn)
        QCOMPARE(app.welcomelabel->text(), QString("Welcome, Player One"));
    // Nothing pruned or fetched without a remote manifest.
    QCOMPARE(install.read("data/level.pak"), QByteArray("installed earlier"));
    QCOMPARE(install.read("TavroluneLauncher.exe"), readAll(kBin + "/TavroluneLauncher.exe"));
    QCOMPARE(install.exists("refresh.dat"), signedIn);
}

void TestJourneys::signInAndLaunch()
{
    if (QStandardPaths::findExecutable("chromium").isEmpty())
        QFAIL("chromium is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_web.setAutoApprove("Ann Lee")); // the player signs in at once in the browser
    QVERIFY(m_web.client()->Delete("/_dev/hits"));
    TestInstallation install;
    const ProcessSweeper sweeper{install.path()};
    layOutInstallation(install);
    QDir().mkpath(install.path() + "/bin");
    copyProgram(install, "Tavrolune.exe");
    QVERIFY(
        QFile::rename(install.path() + "/Tavrolune.exe", install.path() + "/bin/Tavrolune.exe"));
    writeSettings(install, "https://127.0.0.1:1"); // not used: --noupdate
    QTemporaryDir recordDir;
    const QString record = recordDir.path() + "/game.json";
    qputenv("TAVROLUNE_DEMO_GAME_RECORD", record.toLocal8Bit());
    qputenv("TAVROLUNE_DEMO_GAME_HEADLESS", "1");

    Browser browser;
    QDesktopServices::setUrlHandler("http", &browser, "open");
    QDesktopServices::setUrlHandler("https", &browser, "open");
    int exitStatus = -1;
    LauncherApp::setProcessExit([&exitStatus](int status) { exitStatus = status; });
    qApp->setProperty("launcherArguments", QStringList{"TavroluneLauncher.exe", "--noupdate"});
    auto finish = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    });

    LauncherApp app;
    app.show();
    QVERIFY(app.loginWidget->isVisible());
    QTest::mouseClick(app.loginButton, Qt::LeftButton);
    if (app.lastNotice().contains(kPlaceholder))
        QSKIP("Sign-in is still a placeholder in this build.");

    // The browser comes back to the listener with a code; the launcher greets the player.
    QTRY_VERIFY_WITH_TIMEOUT(app.buttonsWidget->isVisible(), 60000);
    QCOMPARE(app.welcomelabel->text(), QString("Welcome, Ann Lee"));
    QCOMPARE(browser.urls.size(), 1);
    QVERIFY2(
        browser.urls[0].startsWith(m_web.url() + "/oauth/authorize?client_id=" + m_web.clientId),
        qPrintable(browser.urls[0]));
    QVERIFY(install.exists("refresh.dat"));
    const auto lines = tokenfile::readLines(tokenfile::path(install.path()));
    QVERIFY(lines && lines->size() >= 2);
    QCOMPARE(lines->at(1), QString("Ann Lee"));

    // Launch: the demo game starts with a token the web service accepts, the launcher ends.
    QTest::mouseClick(app.launchButton, Qt::LeftButton);
    if (app.lastNotice().contains(kPlaceholder))
        QSKIP("Launching the game is still a placeholder in this build.");
    QTRY_COMPARE_WITH_TIMEOUT(exitStatus, 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 30000);
    const QJsonObject game = QJsonDocument::fromJson(readAll(record)).object();
    QVERIFY(game["program"].toString().endsWith("Tavrolune.exe"));
    QCOMPARE(game["working_directory"].toString(), QDir(install.path()).canonicalPath());
    const QJsonArray args = game["arguments"].toArray();
    QCOMPARE(args.size(), 3);
    QCOMPARE(args[0].toString(), QString("-game"));
    QCOMPARE(args[1].toString(), QString("-vr"));
    QVERIFY(args[2].toString().startsWith("-access_token="));
    QCOMPARE(game["verification"].toString(), QString("accepted"));
    QCOMPARE(game["username"].toString(), QString("Ann Lee"));
    // The token file holds the rotated refresh token and the same name.
    const auto after = tokenfile::readLines(tokenfile::path(install.path()));
    QVERIFY(after && after->size() >= 2);
    QCOMPARE(after->at(1), QString("Ann Lee"));
    QVERIFY(after->at(0) != lines->at(0));

    // Exactly one hit per event, with the eight fields in order.
    const QJsonArray hits = m_web.hits();
    QCOMPARE(hits.size(), 2);
    const QStringList events{"logged_in", "launched_game"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject hit = hits[i].toObject();
        QCOMPARE(hit["method"].toString(), QString("POST"));
        QCOMPARE(hit["body_length"].toInt(), 0);
        QCOMPARE(hit["query"].toString(),
                 QString("v=1&t=event&tid=UA-123456789-1&cid=Ann%20Lee&ec=launcher&ea=%1&aip=1"
                         "&ua=Tavrolune%20Launcher")
                     .arg(events[i]));
    }
}

QTEST_MAIN(TestJourneys)
#include "test_journeys.moc"
