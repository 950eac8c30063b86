#pragma once

#include <QDateTime>
#include <QString>

#include "functional/updater/manifestmap.h"

// Where interrupted downloads keep what arrived, so that the next attempt of the same file
// asks only for the rest. A part is named after its key and the digest the remote manifest
// gave it, so a part is only ever resumed toward the very file it was begun for.
//
// The parts live outside the installation, in a directory named after its canonical path
// (where, statepaths says), so the collection never lists them
// (they would be hashed and recorded in checksums.dat) and the prune never meets them, and
// nothing unverified ever lies among the game's files. A finished part is renamed into place
// when the store is on the installation's volume; when it is not (games often live on another
// drive than the user's profile), it is copied in beside its target first, so a part is kept
// and resumed whatever volume the cache is on.
class PartStore
{
public:
    // The bounds on what is kept between checks.
    static constexpr qint64 kMaxTotalBytes = qint64(4) << 30;
    static constexpr int kMaxAgeDays = 14;

    // The store of the installation in the working directory (not usable when there is no
    // place for it outside the installation).
    static PartStore forInstallation();
    explicit PartStore(const QString &directory, bool onInstallationVolume = true)
        : m_directory(directory), m_onInstallationVolume(onInstallationVolume)
    {
    }

    bool usable() const { return !m_directory.isEmpty(); }
    const QString &directory() const { return m_directory; }
    // Whether a finished part can be renamed into the installation; otherwise it is copied.
    bool onInstallationVolume() const { return m_onInstallationVolume; }

    // Where the body of `key` is kept while its digest is `digest`; empty when the store is not
    // usable or the digest is not an MD5 digest in hexadecimal.
    QString partPath(const QString &key, const QString &digest) const;

    // The bytes the part of `key` at `digest` holds (0 when there is none).
    qint64 keptBytes(const QString &key, const QString &digest) const;

    // Makes the store's directory; false when it cannot be made or is not a real directory.
    bool ensureDirectory() const;

    // Removes, at the start of a check, every part that no key of `wanted` (with its digest)
    // would resume, anything else found in the store, every part older than kMaxAgeDays, and
    // then the oldest parts until the rest fit in kMaxTotalBytes.
    void tidy(const ManifestMap &wanted,
              const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

private:
    QString m_directory;
    bool m_onInstallationVolume = true;
};
