#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// What Updater.exe does once the launcher has saved a new build as TavroluneLauncher.bak and
// ended: wait for the launcher's process to end, put the new build in the place of
// TavroluneLauncher.exe in one step, and start the launcher again. It touches no other file.
namespace selfupdate
{

// Exit statuses of Updater.exe.
enum Status {
    Installed = 0,        // new build in place and started
    Usage = 2,            // bad command line; nothing touched
    LauncherStillRunning, // the launcher did not end in time; nothing touched
    NoNewBuild,           // TavroluneLauncher.bak missing or not a plain file
    ReplaceFailed,        // the new build could not be put in place; the old one stays
    StartFailed,          // the launcher is in place but could not be started
};

constexpr int kDefaultWaitLimitMs = 30000;

struct Options {
    QString installDir;                    // where both launcher files lie
    int waitLimitMs = kDefaultWaitLimitMs; // how long the launcher may take to end
    // Seams for the failure cases; the defaults are the platform's.
    std::function<bool(qint64 pid, int limitMs)> waitForExit;
    std::function<bool(const QString &source, const QString &target, QString *error)> replace;
    std::function<bool(const QString &program, const QString &workingDir)> startDetached;
    std::function<void(const QString &line)> report; // default: a line on standard output
};

// The launcher's process id from the command line (the arguments after the program name):
// exactly one, all decimal digits, above zero. Returns 0 with *error set otherwise.
qint64 parsePid(const QStringList &arguments, QString *error);

// The usage text for a bad command line.
QString usage();

// Runs the whole hand-over and returns the exit status.
int run(const QStringList &arguments, Options options);

} // namespace selfupdate
