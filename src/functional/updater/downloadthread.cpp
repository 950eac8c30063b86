#include "functional/updater/downloadthread.h"

#include "functional/updater/checkupdatesthread.h"

DownloadThread::DownloadThread(CheckUpdatesThread *parent) : parent_thread(parent) {}

bool DownloadThread::run(const QString &)
{
    emit stopsignal(QStringLiteral("finished"));
    return false;
}

void CheckUpdatesThread::download_updates(const QStringList &, bool) {}

void CheckUpdatesThread::decrease_threads()
{
    current_threads.fetchAndSubOrdered(1);
}
