#include "functional/updater/checksums.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QtConcurrent>

#include <memory>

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
void walkInto(const QString &dir, QStringList &files)
{
    QStringList subdirs;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString path = dir + QLatin1Char('/') + it.fileName();
        if (info.isDir()) {
            if (!info.isSymLink())
                subdirs.append(path);
        } else if (info.isFile()) {
            files.append(path);
        }
    }
    for (const QString &sub : qAsConst(subdirs))
        walkInto(sub, files);
}
} // namespace

QStringList walkFiles()
{
    QStringList files;
    walkInto(QStringLiteral("."), files);
    return files;
}

namespace
{
QString systemText(const std::string &text)
{
#ifdef Q_OS_WIN
    return QString::fromStdString(text);
#else
    return QString::fromLocal8Bit(text.c_str());
#endif
}

FileDigest digestOf(const QString &path, const DigestCache *cache, const CancelToken &cancel)
{
    FileDigest result;
    const std::string native = DigestCache::nativePath(path);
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
        result.error = systemText(file.errorText());
        return result;
    }
    // Several blocks a read (fewer system calls for the same bytes), fed to the digest block
    // by block; memory stays the same whatever the file's size.
    constexpr qint64 kReadSize = 8 * kMd5BlockSize;
    thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
    thread_local Md5 md5;
    md5.reset();
    for (;;) {
        if (cancel.isCancelled())
            return FileDigest();
        const qint64 n = file.read(buffer.get(), kReadSize);
        if (n < 0) {
            result.error = systemText(file.errorText());
            return result;
        }
        if (n == 0)
            break;
        for (qint64 at = 0; at < n; at += kMd5BlockSize)
            md5.addData(buffer.get() + at, qMin(kMd5BlockSize, n - at));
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
