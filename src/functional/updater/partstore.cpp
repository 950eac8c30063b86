/*
 * Keeps the bodies of interrupted downloads in one directory, under file names decided by both the
 * manifest key and the wanted digest. forInstallation finds the directory and tests whether it
 * shares the installation's volume; partPath builds the name that keptBytes and tidy both rely on.
 * With an empty directory path the store is unusable: lookups then answer empty or zero, and tidy
 * does nothing.
 */
#include "functional/updater/partstore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <vector>

#include "core/platformqt.h"
#include "core/statepaths.h"
#include "functional/updater/evpdigest.h"
#include "functional/updater/hexdigest.h"

namespace
{
const QString kSuffix = QStringLiteral(".part");

QString keyHash(const QString &key)
{
    return QString::fromLatin1(EvpDigest::of(EvpDigest::Algorithm::Md5, key.toUtf8()).toHex());
}
} // namespace

PartStore PartStore::forInstallation()
{
    const QString installation = QDir::current().canonicalPath();
    const QString directory = statepaths::path(statepaths::Kind::Parts, installation);
    if (directory.isEmpty() || installation.isEmpty())
        return PartStore(QString());
    const QString stores = QFileInfo(directory).absolutePath();
    // Made before the volume query below, since QStorageInfo cannot resolve a path that does not
    // exist.
    QDir().mkpath(stores);
    // Earlier launchers named an installation's store by another digest of its path: what
    // they kept there would never be resumed, nor tidied, nor counted against the bound.
    const QString older = stores + QLatin1Char('/') + keyHash(installation);
    if (fileops::entryAt(older) == fileops::Entry::Directory)
        QDir(older).removeRecursively();
    // A rename into the installation needs the same volume; elsewhere a part is copied in.
    const QStorageInfo storeVolume(stores), installationVolume(installation);
    // A volume that cannot be determined counts as a different one, so the part is copied rather
    // than renamed.
    const bool sameVolume = storeVolume.isValid() && installationVolume.isValid() &&
                            storeVolume.rootPath() == installationVolume.rootPath() &&
                            storeVolume.device() == installationVolume.device();
    return PartStore(directory, sameVolume);
}

// Hashing the key gives a flat name of fixed length whatever separators the key holds: 32 + 1 + 32
// + 5 = 70 characters. The digest goes in as it stands, so the hexadecimal test also keeps
// separators out of the name.
QString PartStore::partPath(const QString &key, const QString &digest) const
{
    if (!usable() || !hexdigest::isLowerHex(digest, 32))
        return QString();
    return m_directory + QLatin1Char('/') + keyHash(key) + QLatin1Char('-') + digest + kSuffix;
}

qint64 PartStore::keptBytes(const QString &key, const QString &digest) const
{
    const QString path = partPath(key, digest);
    if (path.isEmpty() || fileops::entryAt(path) != fileops::Entry::File)
        return 0;
    return QFileInfo(path).size();
}

bool PartStore::ensureDirectory() const
{
    if (!usable())
        return false;
    QDir().mkpath(m_directory);
    return fileops::entryAt(m_directory) == fileops::Entry::Directory;
}

void PartStore::tidy(const ManifestMap &wanted, const QDateTime &now) const
{
    if (!usable() || fileops::entryAt(m_directory) != fileops::Entry::Directory)
        return;
    QDir dir(m_directory);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (names.isEmpty())
        return;

    // File names are compared, not keys, so a part whose key is still wanted but under a new
    // digest is removed too.
    QSet<QString> keep;
    for (const ManifestMap::Entry &entry : wanted) {
        const QString path = partPath(entry.key, entry.digest);
        if (!path.isEmpty())
            keep.insert(QFileInfo(path).fileName());
    }

    struct Kept {
        QString path;
        QDateTime modified;
        qint64 size;
    };
    std::vector<Kept> kept;
    const QDateTime oldest = now.addDays(-kMaxAgeDays);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        const QFileInfo info(path);
        const bool plainFile = fileops::entryAt(path) == fileops::Entry::File;
        if (!plainFile || !keep.contains(name) || info.lastModified().toUTC() < oldest) {
            if (fileops::entryAt(path) == fileops::Entry::Directory)
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
            continue;
        }
        kept.push_back({path, info.lastModified(), info.size()});
    }

    std::sort(kept.begin(), kept.end(),
              [](const Kept &a, const Kept &b) { return a.modified > b.modified; });
    // Runs from newest to oldest, and the total is not lowered after a removal. With parts of 3, 2
    // and 0.5 GiB the total reads 3, 5 and 5.5, so only the first stays: once the 4 GiB bound is
    // passed, everything older goes.
    qint64 total = 0;
    for (const Kept &part : kept) {
        total += part.size;
        if (total > kMaxTotalBytes)
            QFile::remove(part.path);
    }
}
