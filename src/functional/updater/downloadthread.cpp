/*
 * Passes one key to a batch, shared or made for the call, and forwards the key's derived forms to
 * ManifestKey. The download blocks the caller until the batch is done with the key.
 */
#include "functional/updater/downloadthread.h"

#include <memory>

#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/downloadbatch.h"
#include "functional/updater/manifestkey.h"

DownloadThread::DownloadThread(CheckUpdatesThread *parent, DownloadBatch *batch)
    : parent_thread(parent), m_batch(batch)
{
}

bool DownloadThread::run(const QString &link)
{
    std::unique_ptr<DownloadBatch> own;
    if (!m_batch)
        own = parent_thread->newBatch(parent_thread->http());
    // The temporary batch gets no prepare(), so its key is fetched alone.
    const bool accepted = (m_batch ? m_batch : own.get())->download(link);
    // Sent with the same value on success and failure; only the return value tells them apart.
    emit stopsignal(QStringLiteral("finished"));
    return accepted;
}

QString DownloadThread::downloadPath(const QString &key)
{
    return ManifestKey(key).downloadPath();
}

QByteArray DownloadThread::encodedPath(const QString &key)
{
    return ManifestKey(key).encodedPath();
}

QString DownloadThread::url(const QString &endpoint, const QString &key)
{
    return ManifestKey(key).url(endpoint);
}

QString DownloadThread::targetPath(const QString &key)
{
    return ManifestKey(key).targetPath();
}
