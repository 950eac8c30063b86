#include "functional/updater/checksumsfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent>

#include "core/atomicfile.h"
#include "core/diagnostics.h"
#include "core/platformqt.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/manifestkey.h"

Result<ManifestMap> ChecksumsFile::read() const
{
    const QString name = checksums::fileName();
    if (!QFileInfo(name).isFile())
        return Error{ErrorCode::ChecksumsUnreadable, name, QStringLiteral("it is not a file")};
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return Error{ErrorCode::ChecksumsUnreadable, name, file.errorString()};
    return checksums::parse(file.readAll());
}

Result<ManifestMap> ChecksumsFile::collect(const QStringList &paths,
                                           fileidentity::FileSystemKind kind,
                                           const std::function<void(int index)> &done,
                                           const CancelToken &cancel)
{
    DigestCache &cache = digestCache();
    // On FAT and exFAT a file rewritten in place with its modification time set back keeps its
    // whole identity, so a cached digest could outlive the content it was taken from: there
    // the cache is still kept up to date, but nothing is taken from it.
    const DigestCache *reuse = fileidentity::identityTellsChanges(kind) ? &cache : nullptr;
    const auto hashed = checksums::hashFiles(
        paths, [&done](int index, const checksums::FileDigest &) { done(index); }, cancel, reuse);
    if (!hashed)
        return hashed.error(); // the previous list stays as it was

    // The cache now holds exactly the files just found, each as it was read (or found
    // unchanged): files that have gone take their entries with them. It is written while the
    // list is built and written, which neither reads nor changes it.
    cache.replaceAll(cacheEntries(paths, *hashed, cache));
    QFuture<bool> cacheSaved = QtConcurrent::run([&cache] { return cache.save(); });
    ManifestMap sums = manifestOf(paths, *hashed);
    const Status saved = isDirectory() ? Status() : save(sums);
    cacheSaved.waitForFinished();
    if (!saved)
        return saved.error();
    return sums;
}

Status ChecksumsFile::save(const ManifestMap &sums)
{
    const QString name = checksums::fileName();
    QByteArray content;
    content.reserve(sums.size() * 80);
    for (const ManifestMap::Entry &entry : sums)
        content += checksums::formatLine(entry.key, entry.digest);
    QString reason;
    if (content.isEmpty()) {
        if (fileops::entryAt(name) == fileops::Entry::None || QFile::remove(name))
            return {};
        reason = QStringLiteral("it cannot be removed");
    } else {
        const Status written = atomicfile::write(name, content, atomicfile::Access::Usual);
        if (written)
            return {};
        reason = written.error().reason;
    }
    QFile::remove(name);
    return Error{ErrorCode::ChecksumsUnwritable, name, reason};
}

Status ChecksumsFile::forget(const ManifestMap &listed, const QStringList &keys)
{
    if (isDirectory())
        return {}; // nothing is recorded there
    const QString launcher = QLatin1String(ManifestKey::kLauncher);
    const bool launcherLineMayBeBak =
        fileops::entryAt(installpaths::relativePath(QLatin1String(ManifestKey::kLauncherBackup))) !=
        fileops::Entry::None;
    QSet<QString> replaced(keys.begin(), keys.end());
    if (!launcherLineMayBeBak)
        replaced.remove(launcher);
    ManifestMap kept;
    for (const ManifestMap::Entry &entry : listed)
        if (!replaced.contains(entry.key))
            kept.insert(entry.key, entry.digest);
    if (kept.size() == listed.size())
        return {};
    return save(kept);
}

bool ChecksumsFile::isDirectory()
{
    return fileops::entryAt(checksums::fileName()) == fileops::Entry::Directory;
}

void ChecksumsFile::substituteLauncher(ManifestMap &sums)
{
    const QString backupKey = QLatin1String(ManifestKey::kLauncherBackup);
    const auto backup = sums.find(backupKey);
    if (backup) {
        const QString digest = *backup;
        sums.remove(backupKey);
        sums.insert(QLatin1String(ManifestKey::kLauncher), digest);
    }
}

DigestCache &ChecksumsFile::digestCache()
{
    // One cache per installation: a check that finds itself in another working directory
    // (tests do that) starts from that installation's stored cache.
    const QString root = QFileInfo(QStringLiteral(".")).canonicalFilePath();
    if (!m_digests || m_digests->installRoot() != root) {
        m_digests = std::make_unique<DigestCache>(QStringLiteral("."));
        m_digests->load();
    }
    return *m_digests;
}

QHash<QString, DigestCache::Entry>
ChecksumsFile::cacheEntries(const QStringList &paths, const QVector<checksums::FileDigest> &hashed,
                            const DigestCache &cache)
{
    QHash<QString, DigestCache::Entry> entries;
    entries.reserve(paths.size());
    m_filesHashed = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const checksums::FileDigest &file = hashed.at(i);
        if (file.digest.isNull())
            continue;
        if (!file.reused)
            ++m_filesHashed;
        const DigestCache::Entry *known = file.reused ? cache.find(paths.at(i)) : nullptr;
        entries.insert(paths.at(i),
                       known ? *known
                             : DigestCache::Entry{file.identity, file.recordedNs, file.digest});
    }
    return entries;
}

ManifestMap ChecksumsFile::manifestOf(const QStringList &paths,
                                      const QVector<checksums::FileDigest> &hashed)
{
    ManifestMap sums;
    sums.reserve(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        const checksums::FileDigest &file = hashed.at(i);
        // A file that cannot be read (another account's, say) is no reason to give up the
        // whole list: it is left out, and a key of the build that it stands for counts as
        // missing, so the next check fetches it.
        if (file.digest.isNull()) {
            diagnostics::line(QStringLiteral("%1: cannot be read, left out of %2 (%3)")
                                  .arg(paths.at(i), checksums::fileName(), file.error));
            continue;
        }
        sums.insert(ManifestKey::slashed(paths.at(i)), QString::fromLatin1(file.digest));
    }
    substituteLauncher(sums);
    return sums;
}
