#include "core/statepaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace
{
const char *const kNames[] = {"Tavrolune", "Tavrolune State"};

// Where each kind of state lives: the system's folder, the launcher's subfolder in it, and the
// ending of the per-installation file.
struct Place {
    QStandardPaths::StandardLocation folder;
    const char *subfolder;
    const char *suffix;
};

Place placeOf(statepaths::Kind kind)
{
    switch (kind) {
    case statepaths::Kind::HandOver:
        return {QStandardPaths::GenericDataLocation, "handover", ".handover"};
    case statepaths::Kind::AcceptedReleases:
        return {QStandardPaths::GenericDataLocation, "releases", ".trust"};
    case statepaths::Kind::Digests:
        return {QStandardPaths::GenericCacheLocation, "digests", ".digests"};
    case statepaths::Kind::Parts:
        break;
    }
    return {QStandardPaths::GenericCacheLocation, "downloads", ""};
}

// The path with every part that exists resolved (links followed), the rest appended as it
// is: a folder not made yet is judged by where its nearest existing parent really is.
QString resolved(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    for (;;) {
        const QFileInfo info(existing);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty())
                return QDir::cleanPath(canonical + rest);
            break;
        }
        const QString parent = info.path();
        if (parent.isEmpty() || parent == existing)
            break;
        rest.prepend(QLatin1Char('/') + info.fileName());
        existing = parent;
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}
} // namespace

namespace statepaths
{

QStringList candidates(Kind kind)
{
    const QString folder = QStandardPaths::writableLocation(placeOf(kind).folder);
    QStringList places;
    if (folder.isEmpty())
        return places;
    for (const char *name : kNames)
        places << folder + QLatin1Char('/') + QLatin1String(name) + QLatin1Char('/') +
                      QLatin1String(placeOf(kind).subfolder);
    return places;
}

QString directory(Kind kind, const QString &installRoot)
{
    const QString root = canonicalRoot(installRoot);
    for (const QString &place : candidates(kind)) {
        // A place that holds the installation is refused too: the kept parts' folder is
        // emptied of everything it does not know.
        if (!isWithin(place, root) && !isWithin(root, place))
            return place;
    }
    return QString();
}

QString path(Kind kind, const QString &installRoot)
{
    const QString folder = directory(kind, installRoot);
    if (folder.isEmpty())
        return QString();
    const QByteArray id =
        QCryptographicHash::hash(canonicalRoot(installRoot).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return folder + QLatin1Char('/') + QString::fromLatin1(id) +
           QLatin1String(placeOf(kind).suffix);
}

QString canonicalRoot(const QString &installRoot)
{
    const QString canonical = QFileInfo(installRoot).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(installRoot).absoluteFilePath() : canonical;
}

bool isWithin(const QString &path, const QString &root)
{
    const QString p = resolved(path);
    QString r = resolved(root);
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    if (p.compare(r, kCase) == 0)
        return true;
    if (!r.endsWith(QLatin1Char('/')))
        r += QLatin1Char('/');
    return p.startsWith(r, kCase);
}

} // namespace statepaths
