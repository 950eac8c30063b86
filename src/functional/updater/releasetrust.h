#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What an installation has learnt from the signed releases it accepted: the highest version
// (an older release served again is refused) and the keys that rotations signed by a trusted
// key added to RELEASE_KEYS. It lives outside the installation (where, statepaths says), one
// file per installation: a file inside would be listed in checksums.dat, pruned, and written
// by whoever serves the build. Written in one step (a temporary file renamed over the old one).
class ReleaseTrust
{
public:
    explicit ReleaseTrust(const QString &installRoot = QStringLiteral("."));
    QString filePath() const { return m_file; }

    // Reads the stored state. A missing file is a first check (version 0, no extra keys); a
    // damaged or foreign one gives false and leaves the same empty state.
    bool load();
    bool save(QString *why) const;

    qint64 highestVersion() const { return m_version; }
    const QList<QByteArray> &rotatedKeys() const { return m_keys; }
    // Records an accepted release: its version when higher, and the key it rotated to.
    void accept(qint64 version, const QByteArray &newKey);

private:
    QString m_root;
    QString m_file;
    qint64 m_version = 0;
    QList<QByteArray> m_keys;
};
