#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

#include "core/canceltoken.h"
#include "core/result.h"
#include "functional/updater/checksums.h"
#include "functional/updater/digestcache.h"
#include "functional/updater/manifestmap.h"
#include "platform/fileidentity.h"

// checksums.dat in the working directory, the record of every file of the installation and its
// digest as the last check found or wrote it (see checksums.h for its lines), together with the
// digest cache that spares a collection from reading the files that did not change.
//
// Every rewrite is one atomic step: whoever reads (or kills) the launcher at any moment finds
// the old list or the new one, never a cut one. A folder in its place is never deleted for the
// player: the check goes on with the digests it made, and only their record is missing until the
// folder goes.
class ChecksumsFile
{
public:
    // Reads the list (a plain file, or a link to one: a pipe would wait for a writer forever,
    // and a device may never end).
    Result<ManifestMap> read() const;

    // Hashes `paths` (checksums::walkFiles, in its order), reusing the cache's digests of files
    // whose identity is unchanged where the file system's identity tells changes (`kind`), and
    // records the result in the cache and in checksums.dat. `done(index)` follows each file in
    // list order; a stop through `cancel` ends it with Cancelled and leaves the list as it was.
    // A file that cannot be read is left out (and so counts as missing at the next check).
    Result<ManifestMap> collect(const QStringList &paths, fileidentity::FileSystemKind kind,
                                const std::function<void(int index)> &done,
                                const CancelToken &cancel);

    // Writes `sums` as the list, or removes it when `sums` is empty. When it cannot be written
    // it is removed: an old list would pass for the current one, and without it the next check
    // hashes the installation again.
    Status save(const ManifestMap &sums);

    // Before a batch replaces its first file, the list loses the lines of the keys the batch
    // fetches (`listed` is the list as read at the start of the check): a batch cut short at any
    // point leaves a list whose every line names a file's digest as it is, and the keys left out
    // count as absent at the next check. The launcher's own line stays, since it stands for the
    // running executable, unless a waiting new build may be what the batch replaces.
    Status forget(const ManifestMap &listed, const QStringList &keys);

    // Whether a folder holds the list's name.
    static bool isDirectory();

    // While a new launcher build waits beside the running one, it stands as the launcher: the
    // hand-over to Updater.exe puts it in place.
    static void substituteLauncher(ManifestMap &sums);

    // The digests of this installation's files as last hashed or downloaded. A download that has
    // verified and put a file in place records it here (DigestCache::recordWritten).
    DigestCache &digestCache();
    // How many files the last collection read (the others' digests were reused).
    int filesHashedLastCollection() const { return m_filesHashed; }

private:
    QHash<QString, DigestCache::Entry> cacheEntries(const QStringList &paths,
                                                    const QVector<checksums::FileDigest> &hashed,
                                                    const DigestCache &cache);
    static ManifestMap manifestOf(const QStringList &paths,
                                  const QVector<checksums::FileDigest> &hashed);

    std::unique_ptr<DigestCache> m_digests;
    int m_filesHashed = 0;
};
