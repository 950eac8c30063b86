#pragma once

#include <QString>
#include <QThread>

class CheckUpdatesThread;

// One file of a batch. Never started as a thread: the update worker calls run(link) directly.
class DownloadThread : public QThread
{
    Q_OBJECT
public:
    explicit DownloadThread(CheckUpdatesThread *parent_thread);

    CheckUpdatesThread *parent_thread;

    // Returns whether the file was accepted.
    bool run(const QString &link);

signals:
    void stopsignal(const QString &value);

protected:
    void run() override {}
};
