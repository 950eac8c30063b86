#include "functional/updater/installpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>
#include <QThreadStorage>

#include "core/platformqt.h"
#include "functional/updater/manifestkey.h"

namespace installpaths
{

namespace
{
QStringList segmentsOf(const QString &key)
{
    return ManifestKey::slashed(key).split(QLatin1Char('/'));
}

Error refuse(const QString &why)
{
    return {ErrorCode::PathRefused, why, {}};
}

// Walks the directories of `relative` (every segment but the last) from the working directory
// down. Refuses a link or a file on the way; stops at the first directory that does not exist,
// since nothing below it exists either. `deepest` receives the last directory that exists
// ("." when none does).
Status checkDirectoriesOnTheWay(const QString &relative, QString *deepest)
{
    const QStringList segments = relative.split(QLatin1Char('/'));
    QString walked;
    if (deepest)
        *deepest = QStringLiteral(".");
    for (int i = 0; i + 1 < segments.size(); ++i) {
        walked += (walked.isEmpty() ? QString() : QStringLiteral("/")) + segments.at(i);
        switch (fileops::entryAt(walked)) {
        case fileops::Entry::None:
            return {}; // the rest is created as real directories
        case fileops::Entry::Link:
            return refuse(QStringLiteral("the way to it passes through the link %1, "
                                         "which may lead outside the installation")
                              .arg(walked));
        case fileops::Entry::Directory:
            if (deepest)
                *deepest = walked;
            break;
        case fileops::Entry::File:
        case fileops::Entry::Other:
            return refuse(
                QStringLiteral("the way to it passes through %1, which is a file").arg(walked));
        }
    }
    return {};
}

// The rule both kinds of target share (see isSafeTarget). `relative` receives the key's
// relative path, `deepest` the deepest directory on the way that exists.
Status checkTarget(const QString &key, QString *relative, QString *deepest)
{
    if (!passesConfinement(key))
        return refuse(QStringLiteral("it points outside the installation"));
    if (!ManifestKey(key).isRecordable())
        return refuse(QStringLiteral("its name cannot be recorded in checksums.dat"));
    const QString path = relativePath(key);
    if (path.isEmpty())
        return refuse(QStringLiteral("it names the installation directory itself"));
    if (relative)
        *relative = path;
    return checkDirectoriesOnTheWay(path, deepest);
}

// The working directory with every link resolved. Resolving it takes a system call per
// level, and the downloads ask for every file, so each thread keeps the answer while the
// working directory stays the same (in Qt's thread storage: see threadMd5 for why not
// thread_local).
QString resolvedRoot()
{
    struct Root {
        QString current, resolved;
    };
    static QThreadStorage<Root> roots;
    Root &root = roots.localData();
    const QString now = QDir::currentPath();
    if (now != root.current || root.resolved.isEmpty()) {
        root.resolved = QDir(now).canonicalPath();
        root.current = now;
    }
    return root.resolved;
}

// Whether `path` (which exists) resolves inside the working directory, both with every link
// resolved.
bool resolvesInside(const QString &path)
{
    const QString root = resolvedRoot();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && (resolved == root || resolved.startsWith(root + QLatin1Char('/')));
}
} // namespace

// Asked for every key of every remote manifest, so it reads the key in place; backslash and slash
// both separate segments.
bool passesConfinement(const QString &key)
{
    const auto separator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    const int size = key.size();
    if (size >= 1 && separator(key.at(0)))
        return false;
    if (size >= 2 && key.at(0).isLetter() && key.at(1) == QLatin1Char(':'))
        return false;
    for (int start = 0; start <= size;) {
        int end = start;
        while (end < size && !separator(key.at(end)))
            ++end;
        if (end - start == 2 && key.at(start) == QLatin1Char('.') &&
            key.at(start + 1) == QLatin1Char('.'))
            return false;
        start = end + 1;
    }
    return true;
}

QString relativePath(const QString &key)
{
    QStringList kept;
    for (const QString &segment : segmentsOf(key))
        if (!segment.isEmpty() && segment != QLatin1String("."))
            kept.append(segment);
    return kept.join(QLatin1Char('/'));
}

Status isSafeTarget(const QString &key)
{
    return checkTarget(key, nullptr, nullptr);
}

Status isSafeToWrite(const QString &key)
{
    QString relative, deepest;
    if (Status target = checkTarget(key, &relative, &deepest); !target)
        return target;
    if (!isPlainFileOrAbsent(relative))
        return refuse(QStringLiteral("%1 is a link or a directory").arg(relative));
    if (!resolvesInside(deepest))
        return refuse(QStringLiteral("%1 lies outside the installation").arg(deepest));
    return {};
}

bool isPlainFileOrAbsent(const QString &path)
{
    const fileops::Entry entry = fileops::entryAt(path);
    return entry == fileops::Entry::None || entry == fileops::Entry::File;
}

Status makeDirectories(const QString &relativeDir)
{
    QString walked = QStringLiteral(".");
    for (const QString &part : segmentsOf(relativeDir)) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            return refuse(QStringLiteral("%1 leaves the installation").arg(relativeDir));
        walked += QLatin1Char('/') + part;
        fileops::Entry entry = fileops::entryAt(walked);
        if (entry == fileops::Entry::None) {
            // mkdir never follows a link; one that appears meanwhile makes it fail.
            if (!QDir().mkdir(walked))
                return refuse(QStringLiteral("could not create the directory %1").arg(walked));
            entry = fileops::entryAt(walked);
        }
        if (entry != fileops::Entry::Directory)
            return refuse(QStringLiteral("%1 is not a directory of the installation").arg(walked));
    }
    if (!resolvesInside(walked))
        return refuse(QStringLiteral("%1 lies outside the installation").arg(walked));
    return {};
}

bool isLink(const QString &path)
{
    return fileops::entryAt(path) == fileops::Entry::Link;
}

void removeEmptyDirectories(const QString &dir)
{
    QStringList subdirs;
    QDirIterator it(dir, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink() && !isLink(path))
            subdirs.append(path);
    }
    for (const QString &sub : qAsConst(subdirs))
        removeEmptyDirectories(sub);
    for (const QString &sub : qAsConst(subdirs))
        if (QDir(sub).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                              QDir::NoDotAndDotDot))
            QDir().rmdir(sub); // fails harmlessly if something appeared meanwhile
}

} // namespace installpaths
