#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

class CheckUpdatesThread;
class DownloadBatch;

// One file of a batch. Never started as a thread: the update worker calls run(link) directly for
// each key in its turn, so the download runs on the worker's thread.
class DownloadThread : public QThread
{
    Q_OBJECT
public:
    // `batch` is the batch this file belongs to; without one, run() makes a batch of one.
    explicit DownloadThread(CheckUpdatesThread *parent_thread, DownloadBatch *batch = nullptr);

    CheckUpdatesThread *parent_thread;

    // Fetches the file of `link`, and puts it in place when its digest matches the remote
    // manifest. Returns whether the file was accepted. Sends stopsignal at the end, always.
    bool run(const QString &link);

    // The forms of a key that a download uses (see ManifestKey).
    static QString downloadPath(const QString &key);
    static QByteArray encodedPath(const QString &key);
    static QString url(const QString &endpoint, const QString &key);
    static QString targetPath(const QString &key);

signals:
    void stopsignal(const QString &value);

protected:
    void run() override {}

private:
    DownloadBatch *m_batch;
};
