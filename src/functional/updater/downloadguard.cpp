/*
 * Tests where a download may land, first on the key's text alone and then against the disk, level
 * by level from the working directory. The text test touches no file. The two disk functions cut
 * their path with segments(), refuse links as they walk, and finish by comparing the resolved
 * location with the root, which is read afresh at each call. They write *why on a refusal only, so
 * it must point to a string.
 */
#include "functional/updater/downloadguard.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace downloadguard
{

namespace
{
// "a//./b" gives a and b, while ".." is kept for the callers to refuse.
QStringList segments(const QString &relativePath)
{
    QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

// The working directory as the system resolves it, with links resolved.
QString root()
{
    return QDir::current().canonicalPath();
}

// The added slash keeps /srv/game2 from counting as inside /srv/game. A path that does not resolve
// comes in empty and is refused.
bool insideRoot(const QString &canonical)
{
    const QString base = root();
    return !base.isEmpty() && (canonical == base || canonical.startsWith(base + QLatin1Char('/')));
}
} // namespace

bool passesConfinement(const QString &key)
{
    const QString path = QString(key).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1Char('/')))
        return false;
    if (path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':'))
        return false;
    // Whole segments are compared: "a/../b" fails, but "a/..b" passes.
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool safeToWrite(const QString &relativePath, QString *why)
{
    const QStringList parts = segments(relativePath);
    if (parts.isEmpty() || parts.contains(QStringLiteral(".."))) {
        *why = QStringLiteral("%1 does not name a file inside the installation").arg(relativePath);
        return false;
    }
    QString walked = QStringLiteral(".");
    // Trails the walk because a missing path resolves to an empty string, which insideRoot()
    // refuses. For data/maps/x.bin with only data present, the walk stops at ./data/maps and
    // ./data is what gets resolved.
    QString deepestDirectory = walked;
    for (int i = 0; i < parts.size(); ++i) {
        walked += QLatin1Char('/') + parts.at(i);
        const QFileInfo info(walked);
        // Asked before exists(), which follows links and would report a dangling one as missing.
        if (info.isSymLink()) {
            *why = QStringLiteral("%1 is a symbolic link").arg(walked);
            return false;
        }
        if (!info.exists())
            break; // nothing below a missing level exists either
        const bool last = i == parts.size() - 1;
        if (last ? !info.isFile() : !info.isDir()) {
            *why = QStringLiteral("%1 is in the way").arg(walked);
            return false;
        }
        if (!last)
            deepestDirectory = walked;
    }
    // Without links and ".." the path stays inside; the resolved location confirms it where
    // the system has other kinds of redirection (junctions, mount tricks).
    if (!insideRoot(QFileInfo(deepestDirectory).canonicalFilePath())) {
        *why = QStringLiteral("%1 lies outside the installation").arg(deepestDirectory);
        return false;
    }
    return true;
}

// An empty relativeDir creates nothing and succeeds. Levels created before a failure stay on disk.
bool makeDirectories(const QString &relativeDir, QString *why)
{
    QString walked = QStringLiteral(".");
    for (const QString &part : segments(relativeDir)) {
        if (part == QLatin1String("..")) {
            *why = QStringLiteral("%1 leaves the installation").arg(relativeDir);
            return false;
        }
        walked += QLatin1Char('/') + part;
        QFileInfo info(walked);
        if (!info.exists() && !info.isSymLink()) {
            // mkdir never follows a link; one that appears meanwhile makes it fail.
            if (!QDir().mkdir(walked)) {
                *why = QStringLiteral("could not create the directory %1").arg(walked);
                return false;
            }
            // QFileInfo caches what it read, so the new directory needs a fresh one.
            info = QFileInfo(walked);
        }
        if (info.isSymLink() || !info.isDir()) {
            *why = QStringLiteral("%1 is not a directory of the installation").arg(walked);
            return false;
        }
    }
    if (!insideRoot(QFileInfo(walked).canonicalFilePath())) {
        *why = QStringLiteral("%1 lies outside the installation").arg(walked);
        return false;
    }
    return true;
}

} // namespace downloadguard
