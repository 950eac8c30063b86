#include "selfupdate/selfupdate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <limits>

#include "core/diagnostics.h"
#include "platform/fileops.h"
#include "platform/processwait.h"

namespace selfupdate
{

namespace
{
const char kLauncher[] = "TavroluneLauncher.exe";
const char kNewBuild[] = "TavroluneLauncher.bak";

// Right after the launcher's process ends, some systems still hold its executable for a
// moment; a few retries ride that out.
constexpr int kReplaceAttempts = 10;
constexpr int kReplaceRetryMs = 200;

QByteArray head(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(4) : QByteArray();
}
} // namespace

QString usage()
{
    return QStringLiteral("usage: Updater.exe <process id of the launcher>\n"
                          "Waits for the launcher to end, installs TavroluneLauncher.bak as "
                          "TavroluneLauncher.exe and starts it again.");
}

qint64 parsePid(const QStringList &arguments, QString *error)
{
    if (arguments.size() != 1) {
        *error = arguments.isEmpty()
                     ? QStringLiteral("no process id given")
                     : QStringLiteral("expected one argument, got %1").arg(arguments.size());
        return 0;
    }
    const QString &text = arguments.first();
    bool digits = !text.isEmpty() && text.size() <= 18;
    for (const QChar c : text)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qint64 pid = digits ? text.toLongLong() : 0;
    // Process ids fit in 31 bits; a larger number would be cut down to some other process's
    // id, whose end would be taken for the launcher's.
    if (pid <= 0 || pid > std::numeric_limits<qint32>::max()) {
        *error = QStringLiteral("\"%1\" is not a process id").arg(text);
        return 0;
    }
    return pid;
}

int run(const QStringList &arguments, Options o)
{
    if (!o.report)
        o.report = [](const QString &line) {
            diagnostics::line(QStringLiteral("Updater: ") + line);
        };
    if (!o.waitForExit)
        o.waitForExit = processwait::waitForExit;
    if (!o.replace)
        o.replace = fileops::replaceFile;
    if (!o.startDetached)
        o.startDetached = [](const QString &program, const QString &dir) {
            return QProcess::startDetached(program, {}, dir);
        };

    QString error;
    const qint64 pid = parsePid(arguments, &error);
    if (!pid) {
        o.report(error);
        o.report(usage());
        return Usage;
    }

    const QDir dir(o.installDir);
    const QString launcher = dir.absoluteFilePath(QLatin1String(kLauncher));
    const QString newBuild = dir.absoluteFilePath(QLatin1String(kNewBuild));

    // Until the launcher has ended its executable may be in use, and replacing it under a
    // running launcher would leave two builds mixed up; so without that, nothing is touched.
    if (!o.waitForExit(pid, o.waitLimitMs)) {
        o.report(QStringLiteral("the launcher (process %1) did not end within %2 seconds; "
                                "nothing was changed.")
                     .arg(pid)
                     .arg(o.waitLimitMs / 1000));
        return LauncherStillRunning;
    }

    // From here on the player waits for a launcher to come back: every path ends by starting
    // whichever build stands at TavroluneLauncher.exe.
    auto restart = [&](int status) {
        if (!QFileInfo(launcher).isFile()) {
            o.report(QStringLiteral("there is no launcher to start."));
            return status == Installed ? int(StartFailed) : status;
        }
        if (!o.startDetached(launcher, dir.absolutePath())) {
            o.report(QStringLiteral("could not start %1.").arg(launcher));
            return status == Installed ? int(StartFailed) : status;
        }
        return status;
    };

    const QFileInfo build(newBuild);
    if (build.isSymLink() || !build.isFile()) {
        o.report(build.exists() || build.isSymLink()
                     ? QStringLiteral("%1 is not a plain file; keeping the current launcher.")
                           .arg(newBuild)
                     : QStringLiteral("there is no new build (%1); keeping the current "
                                      "launcher.")
                           .arg(newBuild));
        return restart(NoNewBuild);
    }

    // The new build takes the old one's permission bits, so it runs as the old one did.
    if (!fileops::adoptPermissions(newBuild, launcher, head(newBuild), &error)) {
        o.report(QStringLiteral("could not set the permissions of %1 (%2); keeping the "
                                "current launcher.")
                     .arg(newBuild, error));
        return restart(ReplaceFailed);
    }

    bool replaced = false;
    for (int attempt = 0; attempt < kReplaceAttempts && !replaced; ++attempt) {
        if (attempt)
            QThread::msleep(kReplaceRetryMs);
        replaced = o.replace(newBuild, launcher, &error);
    }
    if (!replaced) {
        o.report(QStringLiteral("could not put the new build in place (%1); keeping the "
                                "current launcher.")
                     .arg(error));
        return restart(ReplaceFailed);
    }
    o.report(QStringLiteral("installed the new launcher build."));
    return restart(Installed);
}

} // namespace selfupdate
