#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "core/result.h"

namespace release
{
struct Statement;
}

// What an installation has learnt from the signed releases it accepted: the floor of versions
// (an older release served again is refused), the keys that rotations signed by a trusted key
// added to RELEASE_KEYS, and the keys those rotations retired. It lives outside the
// installation (where, statepaths says), one file per installation: a file inside would be
// listed in checksums.dat, pruned, and written by whoever serves the build. Written in one step (a
// temporary file renamed over the old one). Versions are stored as decimal text: a JSON number is a
// double, which cannot hold every version a statement may carry.
class ReleaseTrust
{
public:
    explicit ReleaseTrust(const QString &installRoot = QStringLiteral("."));
    QString filePath() const { return m_file; }

    // Reads the stored state. A missing file is a first check (version 0, no extra keys); a
    // damaged or foreign one gives ReleaseTrustUnreadable (the file, and why in plain words) and
    // leaves the same empty state.
    Status load();
    // ReleaseTrustUnwritable (the file, why) when it cannot be written.
    Status save() const;

    qint64 highestVersion() const { return m_version; }
    const QList<QByteArray> &rotatedKeys() const { return m_keys; }
    const QList<QByteArray> &retiredKeys() const { return m_retired; }
    // The keys that vouch for a release now: those configured and those rotations added, less
    // those rotations retired.
    QList<QByteArray> trustedKeys(const QList<QByteArray> &configured) const;

    // Records an accepted release. A rotation that takes effect (`retired` not empty) retires
    // those keys and sets the floor to its version, lower or higher; any other release raises
    // the floor to its version when higher. A new key it names is trusted from now on.
    void accept(qint64 version, const QByteArray &newKey, const QList<QByteArray> &retired = {});
    // Takes in what another record learnt: the higher floor, every key added and retired.
    void merge(const ReleaseTrust &other);

private:
    QString m_root;
    QString m_file;
    qint64 m_version = 0;
    QList<QByteArray> m_keys;
    QList<QByteArray> m_retired;
};

// The floor's second witness, inside the installation beside checksums.dat, where losing or
// moving the launcher's data directory does not reach it: the statements and signatures of the
// rotations that took effect, in order, then of the release accepted last. Nothing in it is
// believed unsigned: replayed against the configured keys it gives the same floor and keys the
// record outside has, or fewer, never more. The update check leaves it alone like refresh.dat.
class ReleaseWitness
{
public:
    struct Block {
        QByteArray statement;
        QByteArray signatures;
        bool operator==(const Block &other) const
        {
            return statement == other.statement && signatures == other.signatures;
        }
    };

    static QString fileName(); // relative to the installation
    // The most the file may hold: a statement is capped at 64 KiB, and rotations are rare.
    static constexpr qint64 kCap = 4 << 20;

    // The file's full path, as the player reads it in a message.
    static QString shownPath();

    // Reads the file. A missing file is an empty witness; a file not of this form gives
    // ReleaseTrustUnreadable (shownPath(), and why in plain words).
    Status load();
    // Replaced in one step; ReleaseTrustUnwritable (shownPath(), why) when it cannot be.
    Status save() const;
    const QList<Block> &blocks() const { return m_blocks; }

    // What the blocks prove with `configured` keys: a block no key trusted at its turn vouches
    // for (a statement signed with keys the settings no longer name) is passed over; a block
    // that is signed but cannot be read makes the witness unreadable (ReleaseTrustUnreadable).
    Result<ReleaseTrust> replay(const QList<QByteArray> &configured) const;
    // The witness once `statement` (with its `signatures`) is accepted.
    void record(const QByteArray &statement, const QByteArray &signatures,
                const QList<QByteArray> &configured);

private:
    QList<Block> m_blocks;
};
