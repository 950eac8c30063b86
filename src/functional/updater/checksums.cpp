#include "functional/updater/checksums.h"

#include <QFile>
#include <QThreadStorage>
#include <QtConcurrent>

#include <memory>

#include "core/platformqt.h"
#include "platform/fileidentity.h"

#include "functional/updater/md5.h"

namespace checksums
{

QString fileName()
{
    return QStringLiteral("checksums.dat");
}

ManifestMap parse(const QByteArray &content)
{
    ManifestMap map;
    const QLatin1String separator(": ");
    const char *data = content.constData();
    const int size = content.size();
    int start = 0;
    while (start < size) {
        int end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        const QString line = QString::fromLocal8Bit(data + start, end - start);
        // One separator, and only one.
        const int at = line.indexOf(separator);
        if (at >= 0 && line.indexOf(separator, at + separator.size()) < 0) {
            QString key = line.left(at);
            key.replace(QLatin1Char('\\'), QLatin1Char('/'));
            map.insert(key, line.mid(at + separator.size()));
        }
        if (end < size && data[end] == '\r' && end + 1 < size && data[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return map;
}

QByteArray formatLine(const QString &key, const QString &digest)
{
    QString line = key;
    line.replace(QLatin1Char('/'), QLatin1Char('\\'));
    line += QLatin1String(": ") + digest;
#ifdef Q_OS_WIN
    line += QLatin1String("\r\n");
#else
    line += QLatin1Char('\n');
#endif
    return line.toLocal8Bit();
}

namespace
{
// The listing's own account of each entry's kind spares a stat per file; only links (and file
// systems that do not say) cost a look.
void walkInto(const QString &dir, std::vector<fileidentity::DirEntry> &entries, QStringList &files)
{
    if (!fileidentity::listDirectory(platformqt::nativePath(dir), &entries))
        return;
    QStringList subdirs;
    const QString prefix = dir + QLatin1Char('/');
    for (const fileidentity::DirEntry &entry : entries) {
        if (entry.kind == fileidentity::EntryKind::File)
            files.append(prefix + platformqt::text(entry.name));
        else if (entry.kind == fileidentity::EntryKind::Directory)
            subdirs.append(prefix + platformqt::text(entry.name));
    }
    for (const QString &sub : qAsConst(subdirs))
        walkInto(sub, entries, files);
}
} // namespace

QStringList walkFiles()
{
    QStringList files;
    std::vector<fileidentity::DirEntry> entries;
    walkInto(QStringLiteral("."), entries, files);
    return files;
}

namespace
{
FileDigest digestOf(const QString &path, const DigestCache *cache, const CancelToken &cancel)
{
    FileDigest result;
    const std::string native = platformqt::nativePath(path);
    // Taken before the identity, so the racy test errs on the side of hashing again.
    result.recordedNs = fileidentity::nowNs();
    // One stat, and only for a file the cache knows: a first collection goes straight to
    // reading.
    if (cache && cache->contains(path)) {
        fileidentity::Identity identity;
        if (fileidentity::identityOf(native, &identity)) {
            result.digest = cache->reusable(path, identity);
            if (!result.digest.isNull()) {
                result.identity = identity;
                result.reused = true;
                return result;
            }
        }
    }
    fileidentity::FileReader file;
    if (!file.open(native) || !file.identity(&result.identity)) {
        result.error = platformqt::text(file.errorText());
        return result;
    }
    // Several blocks a read (fewer system calls for the same bytes), fed to the digest block
    // by block; memory stays the same whatever the file's size.
    constexpr qint64 kReadSize = 8 * kMd5BlockSize;
    // The buffer and the digest stay with the thread for its next file (see threadMd5 for why
    // not thread_local).
    static QThreadStorage<QByteArray> buffers;
    if (!buffers.hasLocalData())
        buffers.setLocalData(QByteArray(int(kReadSize), Qt::Uninitialized));
    char *const readBuffer = buffers.localData().data();
    Md5 &md5 = threadMd5();
    md5.reset();
    qint64 total = 0;
    for (;;) {
        if (cancel.isCancelled())
            return FileDigest();
        const qint64 n = file.read(readBuffer, kReadSize);
        if (n < 0) {
            result.error = platformqt::text(file.errorText());
            return result;
        }
        if (n == 0)
            break;
        for (qint64 at = 0; at < n; at += kMd5BlockSize)
            md5.addData(readBuffer + at, qMin(kMd5BlockSize, n - at));
        total += n;
        // A short read that reaches the size the file had when opened is its end: the read
        // that would only say so is spared (most files here are smaller than one read).
        if (n < kReadSize && total >= result.identity.size)
            break;
    }
    result.digest = md5.hexDigest();
    return result;
}
} // namespace

Result<QVector<FileDigest>> hashFiles(const QStringList &paths, const HashDone &done,
                                      const CancelToken &cancel, const DigestCache *cache)
{
    const std::function<FileDigest(const QString &)> hashOne = [cache,
                                                                cancel](const QString &path) {
        return cancel.isCancelled() ? FileDigest() : digestOf(path, cache, cancel);
    };
    // The pool hashes ahead in any order; the results are taken here one after another in list
    // order, so progress and checksums.dat keep the walk's order.
    QFuture<FileDigest> future = QtConcurrent::mapped(paths, hashOne);
    QVector<FileDigest> results;
    results.reserve(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        FileDigest result = future.resultAt(i);
        if (cancel.isCancelled())
            break;
        if (done)
            done(i, result);
        results.append(std::move(result));
    }
    if (cancel.isCancelled()) {
        future.cancel();
        future.waitForFinished();
        return Error{ErrorCode::Cancelled, {}, {}};
    }
    return results;
}

} // namespace checksums
