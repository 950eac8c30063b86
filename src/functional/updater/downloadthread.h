#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

class CheckUpdatesThread;
struct DownloadBatch;

// One file of a batch. Never started as a thread: the update worker calls run(link) directly,
// so the download runs on the update worker.
class DownloadThread : public QThread
{
    Q_OBJECT
public:
    explicit DownloadThread(CheckUpdatesThread *parent_thread);

    CheckUpdatesThread *parent_thread;

    // Fetches the file of `link`, and puts it in place when its digest matches the remote
    // manifest. Returns whether the file was accepted. Sends stopsignal at the end, always.
    bool run(const QString &link);

    // The key with its leading "./" dropped once and backslashes turned into slashes.
    static QString downloadPath(const QString &key);
    // The download path as it goes into a URL: UTF-8, every byte but the unreserved
    // characters and "/" percent-encoded.
    static QByteArray encodedPath(const QString &key);
    // SERVER_ENDPOINT + "/build/" + encoded download path.
    static QString url(const QString &endpoint, const QString &key);
    // Where the key's file is written: the key itself (with slashes), except that the
    // launcher's new build goes beside it as ./TavroluneLauncher.bak.
    static QString targetPath(const QString &key);

signals:
    void stopsignal(const QString &value);

protected:
    void run() override {}

private:
    bool fetch(DownloadBatch &batch, const QString &link, QString *problem);
};
