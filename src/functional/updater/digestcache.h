#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>

#include "platform/fileidentity.h"

// Digests of the installation's files as last hashed (or written and verified by a download),
// each with the identity the file had then, so that a collection hashes only what may have
// changed. It lives outside the installation (where, statepaths says), one file per
// installation; a file inside would be listed in checksums.dat and pruned. It is only an aid: a
// missing, damaged, foreign or stale cache costs a full hash, never a wrong digest.
class DigestCache
{
public:
    struct Entry {
        fileidentity::Identity identity;
        // When the identity was taken; a file whose times are within kRacyWindowNs of this may
        // have changed again in the same tick of the file system's clock without its identity
        // showing it, so its digest is not reused.
        std::int64_t recordedNs = 0;
        QByteArray digest;
        // Recorded by a download right after its rename. Such a file was given the server's
        // modification time (when the server told it), well before the record.
        bool written = false;
    };
    static constexpr std::int64_t kRacyWindowNs = 1000000000;

    // The cache of the installation at `installRoot`.
    explicit DigestCache(const QString &installRoot = QStringLiteral("."));
    QString filePath() const { return m_file; }
    QString installRoot() const { return m_root; }

    // Replaces the entries in memory with the stored ones; anything wrong with the stored file
    // leaves the cache empty.
    void load();
    // Writes every entry in one step (a reader sees the old or the new file, never a mix).
    // False when it could not be written: the next collection then hashes more, nothing worse.
    bool save() const;

    // The digest recorded under `key` when the file still has the recorded identity and that
    // identity was taken well after the file's last change; a null array otherwise.
    QByteArray reusable(const QString &key, const fileidentity::Identity &identity) const;
    bool contains(const QString &key) const { return m_entries.contains(key); }
    const Entry *find(const QString &key) const;
    int size() const { return m_entries.size(); }
    void replaceAll(QHash<QString, Entry> entries) { m_entries = std::move(entries); }

    // A download has just put `relativePath` in place (a manifest key, or a path relative to
    // the installation) with content whose digest it verified as `md5Hex`: records that
    // digest under the file's identity as of now, so the collection after the batch need not
    // read the file again. In memory; the next collection saves it. False when the file cannot
    // be found.
    bool recordWritten(const QString &relativePath, const QByteArray &md5Hex);

    // The manifest key form of a path below the installation: "./" + the path with '/'.
    static QString keyOf(const QString &relativePath);

private:
    QString m_root; // canonical
    QString m_file;
    QHash<QString, Entry> m_entries;
};
