#include "functional/updater/checksums.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QtConcurrent>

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

Result<QVector<FileDigest>> hashFiles(const QStringList &paths, const HashDone &done,
                                      const CancelToken &cancel)
{
    const std::function<bool()> stopped = [cancel] { return cancel.isCancelled(); };
    const std::function<FileDigest(const QString &)> hashOne = [stopped](const QString &path) {
        FileDigest result;
        if (!stopped())
            result.digest = md5OfFile(path, &result.error, stopped);
        return result;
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
