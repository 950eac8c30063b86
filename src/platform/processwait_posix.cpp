#include "platform/processwait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <signal.h>

namespace processwait
{

namespace
{
// A process that has ended but that its parent has not reaped yet still answers kill(pid, 0);
// on Linux its state in /proc tells it apart.
bool isZombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.read(4096);
    const int close = text.lastIndexOf(')'); // the command name may hold blanks or brackets
    return close > 0 && text.size() > close + 2 && text.at(close + 2) == 'Z';
}

bool hasEnded(qint64 pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == ESRCH; // EPERM: it exists but belongs to someone else
    return isZombie(pid);
}
} // namespace

bool waitForExit(qint64 pid, int limitMs)
{
    if (pid <= 0)
        return false; // 0 and negative values name process groups, never one process
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (hasEnded(pid))
            return true;
        if (timer.elapsed() >= limitMs)
            return false;
        QThread::msleep(50);
    }
}

} // namespace processwait
