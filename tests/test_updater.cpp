/*
 * Exercises the updater in two ways. The real Updater.exe is run as a process inside a throwaway
 * installation, with a sleep process in the launcher's role, and is judged by its output, exit
 * code, files and what it starts. The same logic is also run in-process through selfupdate::run,
 * with the wait, replace, start and report steps of its Options swapped for lambdas that record
 * their calls. The remaining tests feed the argument and wait-limit parsers directly. The test
 * cases come from tables filled by the _data slots, except for the single check of the default
 * wait limit.
 */
#include <QtTest>

#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include "selfupdate/selfupdate.h"

namespace
{

// Stand-in launcher builds: each records its start in the file the test names, which lies
// outside the installation (a locked installation directory takes no new file).
const QByteArray kOldBuild = "#!/bin/sh\necho old >> \"$TEST_LAUNCHER_STARTS\"\n";
const QByteArray kNewBuild = "#!/bin/sh\necho new >> \"$TEST_LAUNCHER_STARTS\"\n";

// Masking with 07777 drops the file type and keeps the permission bits, so results compare
// directly with values such as 0755. A path that cannot be read gives 0, which fails such a
// comparison.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The explicit chmod gives the file exactly `mode`, where creation alone would leave the bits to
// the umask. The function has to return void, because QVERIFY and QCOMPARE leave it with a plain
// return on failure.
void writeFile(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// The "<missing>" marker keeps a file that cannot be opened distinct from an empty one when
// contents are compared.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// An installation holding an old launcher (a script that records its start), a new build
// beside it, Updater.exe and a file that must stay untouched.
struct Installation {
    // The launcher is executable but the new build beside it is not (0644). A launcher with mode
    // 0755 after an installation therefore shows that the updater set the bits and did not just
    // move the file. The variable goes into the test's own environment, from which the updater and
    // then the started script inherit it; each new Installation points it at its own marker
    // directory.
    Installation()
    {
        writeFile(path("TavroluneLauncher.exe"), kOldBuild, 0755);
        writeFile(path("TavroluneLauncher.bak"), kNewBuild, 0644);
        writeFile(path("checksums.dat"), ".\\TavroluneLauncher.exe: 0123\n", 0644);
        QVERIFY(QFile::copy(QStringLiteral(TAVROLUNE_BIN_DIR "/Updater.exe"), path("Updater.exe")));
        qputenv("TEST_LAUNCHER_STARTS", (markers.path() + "/started.txt").toLocal8Bit());
    }
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    // Gives a null string when no build has started, since the scripts create the file. Each start
    // appends a line, so two starts would read "old\nnew" and match neither expected value.
    QString started() const
    {
        QFile f(markers.path() + "/started.txt");
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
    }
    QTemporaryDir dir;
    QTemporaryDir markers;
};

// Keeps the installation directory from taking new entries, so a rename into it fails even
// for root (where permission bits do not count); undone at the end of the scope.
class LockedDirectory
{
public:
    // An immutable flag is needed for root. For other users mode 0555 is enough, as adding,
    // renaming or removing an entry needs write permission on the directory. ok() stays false if
    // chattr cannot be run or reports failure.
    explicit LockedDirectory(const QString &dir) : m_dir(dir)
    {
        if (::geteuid() == 0)
            m_ok = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir}) == 0;
        else
            m_ok = ::chmod(QFile::encodeName(dir).constData(), 0555) == 0;
    }
    // Has to run before the directory's owner deletes it, because a locked directory does not let
    // its entries be removed.
    ~LockedDirectory()
    {
        if (::geteuid() == 0)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_dir});
        else
            ::chmod(QFile::encodeName(m_dir).constData(), 0755);
    }
    bool ok() const { return m_ok; }

private:
    QString m_dir;
    bool m_ok = false;
};

// A process that stands in for the launcher, ending after `ms` milliseconds (or never, -1).
struct StandIn {
    // sleep takes seconds, so 800 becomes "0.8" and 0 ends at once. The 600 seconds used for
    // "never" outlast the 45 that realProgram gives the updater. The pid is valid only after the
    // start, and it is copied because QProcess reports 0 once the process has ended.
    explicit StandIn(int ms)
    {
        process.start(QStringLiteral("sleep"),
                      {ms < 0 ? QStringLiteral("600") : QString::number(ms / 1000.0)});
        process.waitForStarted();
        pid = process.processId();
    }
    ~StandIn()
    {
        process.kill();
        process.waitForFinished();
    }
    QProcess process;
    qint64 pid = 0;
};

std::vector<std::string> stdStrings(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls a slot ending in _data first to fill the table, then runs the slot of the same
    // name once for each row.
    void parsePid_data();
    void parsePid();
    void realProgram_data();
    void realProgram();
    void seams_data();
    void seams();
    void shippedWaitLimit();
    void waitLimitSetting_data();
    void waitLimitSetting();
};

// Only a single argument made of digits, from 1 to 2147483647, counts as a process id. The other
// rows expect 0, the value that means refusal.
void TestUpdater::parsePid_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("one pid") << QStringList{"4711"} << qint64(4711);
    QTest::newRow("none") << QStringList{} << qint64(0);
    QTest::newRow("two") << QStringList{"12", "13"} << qint64(0);
    QTest::newRow("not a number") << QStringList{"abc"} << qint64(0);
    QTest::newRow("trailing letters") << QStringList{"12a"} << qint64(0);
    QTest::newRow("negative") << QStringList{"-5"} << qint64(0);
    QTest::newRow("zero") << QStringList{"0"} << qint64(0);
    // The leading blank matters because number parsers such as strtol skip it without complaint.
    QTest::newRow("blank") << QStringList{" 12"} << qint64(0);
    QTest::newRow("empty") << QStringList{""} << qint64(0);
    // These 21 digits exceed even an unsigned 64-bit integer, so the row covers overflow during
    // parsing itself.
    QTest::newRow("too long") << QStringList{"123456789012345678901"} << qint64(0);
    QTest::newRow("largest") << QStringList{"2147483647"} << qint64(2147483647);
    // Cut down to a process id it would name another process (here 1), or none at all.
    QTest::newRow("beyond any process id") << QStringList{"4294967297"} << qint64(0);
}

void TestUpdater::parsePid()
{
    QFETCH(QStringList, args);
    QFETCH(qint64, pid);
    std::string error;
    QCOMPARE(qint64(selfupdate::parsePid(stdStrings(args), &error)), pid);
    // An error text must accompany each refusal and must be absent when a pid is accepted.
    QCOMPARE(error.empty(), pid != 0);
}

// Each row fixes the whole outcome of one run. Where the new build is absent, unsuitable or cannot
// be moved, the old launcher must be started again; with wrong arguments, or a launcher that is
// still running, nothing may be started.
void TestUpdater::realProgram_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("standInMs");    // how long the launcher takes to end; -1 never
    QTest::addColumn<QStringList>("args"); // empty: the stand-in's pid
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("launcherAfter");
    QTest::addColumn<QString>("started"); // which build was started, empty: none
    QTest::addColumn<QString>("says");

    QTest::newRow("normal") << "" << 800 << QStringList() << int(selfupdate::Installed) << kNewBuild
                            << "new"
                            << "installed the new launcher build";
    QTest::newRow("launcher already gone")
        << "" << 0 << QStringList() << int(selfupdate::Installed) << kNewBuild << "new"
        << "installed";
    QTest::newRow(".bak missing") << "no-bak" << 0 << QStringList() << int(selfupdate::NoNewBuild)
                                  << kOldBuild << "old"
                                  << "there is no new build";
    QTest::newRow(".bak is a link")
        << "bak-link" << 0 << QStringList() << int(selfupdate::NoNewBuild) << kOldBuild << "old"
        << "is not a plain file";
    QTest::newRow("replace fails")
        << "locked" << 0 << QStringList() << int(selfupdate::ReplaceFailed) << kOldBuild << "old"
        << "could not put the new build in place";
    QTest::newRow("no argument") << "" << 0 << QStringList{"<none>"} << int(selfupdate::Usage)
                                 << kOldBuild << ""
                                 << "usage: Updater.exe";
    QTest::newRow("two arguments")
        << "" << 0 << QStringList{"1", "2"} << int(selfupdate::Usage) << kOldBuild << ""
        << "usage: Updater.exe";
    QTest::newRow("not a number") << "" << 0 << QStringList{"launcher"} << int(selfupdate::Usage)
                                  << kOldBuild << ""
                                  << "usage: Updater.exe";
    // The real wait on a real process, under a bound shortened to one second for the test;
    // shippedWaitLimit shows the 30 seconds the program waits otherwise.
    QTest::newRow("pid never ends") << "short-bound" << -1 << QStringList()
                                    << int(selfupdate::LauncherStillRunning) << kOldBuild << ""
                                    << "did not end within 1 seconds";
}

void TestUpdater::realProgram()
{
    QFETCH(QString, setup);
    QFETCH(int, standInMs);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, launcherAfter);
    QFETCH(QString, started);
    QFETCH(QString, says);

    Installation inst;
    // Read before the setup steps below remove or replace the file.
    const QByteArray bakBefore = readFile(inst.path("TavroluneLauncher.bak"));
    if (setup == "no-bak")
        QVERIFY(QFile::remove(inst.path("TavroluneLauncher.bak")));
    if (setup == "bak-link") {
        QVERIFY(QFile::remove(inst.path("TavroluneLauncher.bak")));
        QVERIFY(QFile::link(inst.path("checksums.dat"), inst.path("TavroluneLauncher.bak")));
    }
    // Declared after `inst`, so it is destroyed first: even when a failed check returns early, the
    // directory is unlocked before QTemporaryDir deletes it.
    std::unique_ptr<LockedDirectory> lock;
    if (setup == "locked") {
        lock = std::make_unique<LockedDirectory>(inst.dir.path());
        if (!lock->ok())
            QSKIP("cannot make a directory refuse renames here (no chattr)");
    }

    StandIn launcher(standInMs);
    // These rows need a launcher that has already ended, so the updater is handed the pid of a
    // finished process.
    if (standInMs == 0)
        QVERIFY(launcher.process.waitForFinished());
    if (args.isEmpty())
        args << QString::number(launcher.pid);
    // Must come after the pid is filled in; a list cleared earlier would be empty there and
    // receive the pid.
    if (args == QStringList{"<none>"})
        args.clear();

    QProcess updater;
    // Started from elsewhere: the program finds the launcher beside itself.
    updater.setWorkingDirectory(QDir::tempPath());
    if (setup == "short-bound") {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVROLUNE_UPDATER_WAIT_LIMIT_MS"), QStringLiteral("1000"));
        updater.setProcessEnvironment(env);
    }
    updater.start(inst.path("Updater.exe"), args);
    // The 45 seconds exceed the updater's own 30-second bound, so an updater that waits its full
    // time can still finish and report.
    QVERIFY(updater.waitForFinished(45000));
    const QString output = QString::fromLocal8Bit(updater.readAllStandardOutput());
    lock.reset();

    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    // Checked before the exit code, so that a run gone wrong shows its output in the failure
    // message.
    QVERIFY2(output.contains(says), qPrintable(output));
    QCOMPARE(updater.exitCode(), status);
    QCOMPARE(readFile(inst.path("TavroluneLauncher.exe")), launcherAfter);
    QCOMPARE(modeOf(inst.path("TavroluneLauncher.exe")), mode_t(0755));
    QCOMPARE(readFile(inst.path("checksums.dat")), QByteArray(".\\TavroluneLauncher.exe: 0123\n"));
    // A successful installation uses up the .bak file. After any other outcome it must still be
    // there unchanged, except where the setup removed it. For the link only existence is checked,
    // as reading it would give the contents of checksums.dat.
    if (status == selfupdate::Installed) {
        QVERIFY(!QFileInfo::exists(inst.path("TavroluneLauncher.bak")));
    } else if (setup != "no-bak") {
        QVERIFY(QFileInfo::exists(inst.path("TavroluneLauncher.bak")));
        if (setup != "bak-link")
            QCOMPARE(readFile(inst.path("TavroluneLauncher.bak")), bakBefore);
    }
    // The started build may write its line after the updater has exited, so an expected start is
    // polled for up to 5 seconds. An absent start cannot be polled for; the test allows 300 ms for
    // a stray one to show up.
    if (started.isEmpty()) {
        QTest::qWait(300);
        QCOMPARE(inst.started(), QString());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(inst.started(), started, 5000);
    }
}

void TestUpdater::seams_data()
{
    QTest::addColumn<bool>("ends");
    QTest::addColumn<bool>("replaces");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("replaceCalls");
    QTest::addColumn<bool>("startCalled");
    QTest::newRow("launcher never ends")
        << false << true << true << int(selfupdate::LauncherStillRunning) << 0 << false;
    // A replace that keeps failing is tried ten times before run gives up, and the launcher is
    // still started afterwards.
    QTest::newRow("replace keeps failing")
        << true << false << true << int(selfupdate::ReplaceFailed) << 10 << true;
    QTest::newRow("start fails") << true << true << false << int(selfupdate::StartFailed) << 1
                                 << true;
    QTest::newRow("all well") << true << true << true << int(selfupdate::Installed) << 1 << true;
}

// Runs the update logic with no real launcher process, rename or program start. The lambdas answer
// as the row dictates and record what they were given, which is then compared with the row.
void TestUpdater::seams()
{
    QFETCH(bool, ends);
    QFETCH(bool, replaces);
    QFETCH(bool, starts);
    QFETCH(int, status);
    QFETCH(int, replaceCalls);
    QFETCH(bool, startCalled);

    Installation inst;
    selfupdate::Options options;
    options.installDir = inst.dir.path().toStdString();
    options.waitLimitMs = 200;
    // One millisecond between tries keeps the row with ten failing replaces short.
    options.replaceRetryMs = 1;
    // The -1 would remain if the wait were never called, and so could not pass for the limit of
    // 200.
    int waitedMs = -1, replaced = 0;
    QString startedProgram;
    QStringList lines;
    options.waitForExit = [&](std::int64_t, int limitMs) {
        waitedMs = limitMs;
        return ends;
    };
    QStringList replacedPaths;
    options.replace = [&](const std::string &from, const std::string &to,
                          std::string *error) -> bool {
        ++replaced;
        replacedPaths = QStringList{QString::fromStdString(from), QString::fromStdString(to)};
        *error = "injected";
        return replaces;
    };
    QStringList startedWith;
    options.startDetached = [&](const std::string &program, const std::string &,
                                const std::vector<std::string> &environment) {
        startedProgram = QString::fromStdString(program);
        for (const std::string &entry : environment)
            startedWith << QString::fromStdString(entry);
        return starts;
    };
    options.report = [&](const std::string &line) { lines << QString::fromStdString(line); };

    QCOMPARE(selfupdate::run({"4242"}, options), status);
    QCOMPARE(waitedMs, 200);
    QCOMPARE(replaced, replaceCalls);
    if (replaced)
        QCOMPARE(replacedPaths, (QStringList{inst.path("TavroluneLauncher.bak"),
                                             inst.path("TavroluneLauncher.exe")}));
    QCOMPARE(startedProgram.isEmpty(), !startCalled);
    if (startCalled)
        QCOMPARE(startedProgram, inst.path("TavroluneLauncher.exe"));
    QVERIFY(!lines.isEmpty());
    // The replace lambda touches no file, so this shows that run itself leaves the launcher alone.
    if (!replaces)
        QCOMPARE(readFile(inst.path("TavroluneLauncher.exe")), kOldBuild);
    // The old build, started again after a failed replace, learns why; a new build, nothing.
    if (startCalled && !replaces)
        QCOMPARE(startedWith, QStringList{"TAVROLUNE_HANDOVER_FAILED=TavroluneLauncher.exe could "
                                          "not be replaced: injected"});
    else
        QCOMPARE(startedWith, QStringList());
}

// The shipped program waits 30 seconds for the launcher and says so; shown through the wait
// seam, which is handed the bound and answers at once.
void TestUpdater::shippedWaitLimit()
{
    // Options keeps its defaults here apart from the directory, the wait and the report. As the
    // wait answers false, run must stop with LauncherStillRunning and leave the launcher as it
    // was.
    Installation inst;
    selfupdate::Options options;
    options.installDir = inst.dir.path().toStdString();
    QCOMPARE(options.waitLimitMs, 30000);
    // A null pointer is what getenv gives for an unset variable; it must yield the full limit.
    QCOMPARE(selfupdate::waitLimitFrom(nullptr), 30000);
    int limit = -1;
    options.waitForExit = [&](std::int64_t, int limitMs) {
        limit = limitMs;
        return false;
    };
    std::string said;
    options.report = [&](const std::string &line) { said += line; };
    QCOMPARE(selfupdate::run({"4242"}, options), int(selfupdate::LauncherStillRunning));
    QCOMPARE(limit, 30000);
    QVERIFY2(QString::fromStdString(said).contains("did not end within 30 seconds"), said.c_str());
    QCOMPARE(readFile(inst.path("TavroluneLauncher.exe")), kOldBuild);
}

// The test-only setting can shorten the wait, never lengthen or disable it.
void TestUpdater::waitLimitSetting_data()
{
    // Values from 1 to 30000 are taken as they are, and anything else falls back to 30000: "1000"
    // gives 1000, while "30001", "0" and "soon" all give 30000.
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("limitMs");
    QTest::newRow("shorter") << QByteArray("1000") << 1000;
    QTest::newRow("the bound itself") << QByteArray("30000") << 30000;
    QTest::newRow("longer") << QByteArray("30001") << 30000;
    QTest::newRow("zero") << QByteArray("0") << 30000;
    QTest::newRow("negative") << QByteArray("-5") << 30000;
    QTest::newRow("not a number") << QByteArray("soon") << 30000;
    QTest::newRow("empty") << QByteArray("") << 30000;
    // Twenty nines do not fit in 64 bits, so a parser that wrapped around could end up with a
    // short limit.
    QTest::newRow("overflowing") << QByteArray("99999999999999999999") << 30000;
}

void TestUpdater::waitLimitSetting()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, limitMs);
    QCOMPARE(selfupdate::waitLimitFrom(setting.constData()), limitMs);
}

// The guiless main creates a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
