#include "functional/updater/installpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

namespace installpaths
{

namespace
{
QStringList segmentsOf(const QString &key)
{
    QString normal = key;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normal.split(QLatin1Char('/'));
}
} // namespace

bool passesConfinement(const QString &key)
{
    QString normal = key;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (normal.startsWith(QLatin1Char('/')))
        return false;
    if (normal.size() >= 2 && normal.at(0).isLetter() && normal.at(1) == QLatin1Char(':'))
        return false;
    for (const QString &segment : normal.split(QLatin1Char('/')))
        if (segment == QLatin1String(".."))
            return false;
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

bool isSafeTarget(const QString &key, QString *reason)
{
    auto refuse = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (!passesConfinement(key))
        return refuse(QStringLiteral("%1 points outside the installation.").arg(key));
    const QString relative = relativePath(key);
    if (relative.isEmpty())
        return refuse(QStringLiteral("%1 names the installation directory itself.").arg(key));

    const QStringList segments = relative.split(QLatin1Char('/'));
    QString walked;
    for (int i = 0; i + 1 < segments.size(); ++i) {
        walked += (walked.isEmpty() ? QString() : QStringLiteral("/")) + segments.at(i);
        if (isLink(walked))
            return refuse(QStringLiteral("%1 passes through the link %2, which may lead outside "
                                         "the installation.")
                              .arg(key, walked));
        const QFileInfo info(walked);
        if (!info.exists())
            return true; // the rest is created as real directories
        if (!info.isDir())
            return refuse(
                QStringLiteral("%1 passes through %2, which is a file.").arg(key, walked));
    }
    return true;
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
