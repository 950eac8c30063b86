#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <limits>
#include <optional>

#include "core/result.h"

// A signed release: the studio's statement about one published build, which a launcher given
// the studio's public keys checks before it prunes or downloads anything. Three small files are
// published beside the remote manifest (none of them a manifest key, which all begin with "./"
// and are served under /build/):
//
//   release        the statement: canonical JSON, one member per line
//   release.sig    one line per signature of the statement's exact bytes:
//                  "ed25519 <public key, base64> <signature, base64>"
//   release-files  the SHA-256 and length of every manifest key's file
//
// The statement pins the manifest and the file table by SHA-256 and length, so a check that
// downloads nothing fetches only the statement and its signatures (a few hundred bytes), and
// the table, as large as the manifest, only when something is to be fetched.
namespace release
{

inline constexpr char kStatementName[] = "release";
inline constexpr char kSignaturesName[] = "release.sig";
inline constexpr char kFilesName[] = "release-files";
inline constexpr char kFormat[] = "tavrolune-release/1";

// The exact size and SHA-256 (64 lower-case hexadecimal characters) of some bytes.
struct Pin {
    qint64 length = -1;
    QByteArray sha256;
    static Pin of(const QByteArray &bytes);
    bool matches(const QByteArray &bytes) const;
    bool operator==(const Pin &other) const
    {
        return length == other.length && sha256 == other.sha256;
    }
};

// The highest version a statement may carry: versions are exact whole numbers end to end (a
// double would round 2^63 - 1 to a number that no longer compares as it was signed).
inline constexpr qint64 kMaxVersion = std::numeric_limits<qint64>::max();

struct Statement {
    qint64 version = 0; // one more than the release before it, 1 to kMaxVersion
    qint64 expires = 0; // seconds since 1970, UTC: not accepted from then on
    Pin updates;        // the remote manifest's bytes
    Pin files;          // the file table's bytes
    QByteArray newKey;  // a rotation: the raw public key trusted from this release on

    QByteArray serialize() const;
    // Reads exactly the form serialize() writes, byte for byte (no other member order,
    // spacing, line ending, duplicate member or spelling of a date or number);
    // StatementUnreadable, saying why in plain words, otherwise.
    static Result<Statement> parse(const QByteArray &bytes);
};

struct Signature {
    QByteArray publicKey; // raw 32 bytes
    QByteArray signature; // raw 64 bytes
};
QByteArray formatSignatures(const QList<Signature> &signatures);
// Lines that are not signatures are passed over: they can only fail to vouch.
QList<Signature> parseSignatures(const QByteArray &bytes);

using FileTable = QHash<QString, Pin>;
// In the manifest's order, one key a line.
QByteArray formatFiles(const QList<QPair<QString, Pin>> &files);
Result<FileTable> parseFiles(const QByteArray &bytes);

// A public key as settings and the signature file write it (base64 of the raw 32 bytes), and
// back; a null array when the text is not such a key.
QString keyText(const QByteArray &publicKey);
QByteArray keyFromText(const QString &text);

// A version as stored: decimal digits without a sign or leading zero, 0 to kMaxVersion. -1
// for anything else.
qint64 versionFromText(const QByteArray &text);

// The keys whose signature of `statement`'s exact bytes is among `signatures`.
QList<QByteArray> signersOf(const QByteArray &statement, const QByteArray &signatures);

// A rotation that takes effect: a statement naming a new key, signed by that key and by keys
// trusted now other than it. Those keys are retired by it (they no longer vouch for any later
// release) and the floor of versions starts anew at the rotation's version, so a version pushed
// up with a stolen key can be recovered from. Empty for any other statement, and for a rotation
// seen again once its old keys are retired.
QList<QByteArray> retiredBy(const Statement &statement, const QList<QByteArray> &signers,
                            const QList<QByteArray> &trusted);

// What the launcher trusts at one check.
struct Trust {
    QList<QByteArray> keys;    // keys that vouch for a release now
    QList<QByteArray> retired; // keys a rotation retired: their signature alone is refused
    qint64 floor = 0;          // the lowest version accepted (outside a rotation)
    qint64 longestExpiry = 0;  // seconds: how far ahead a statement may expire at most
};

struct Accepted {
    Statement statement;
    QList<QByteArray> retired; // non-empty for a rotation that takes effect
};

// What a launcher accepts: a statement signed by one of `trust.keys` (and, when it names a new
// key, by that key too), pinning exactly `manifest`, not older than `trust.floor` unless it is a
// rotation that takes effect, not expired at `nowSeconds` and not expiring further ahead than
// `trust.longestExpiry`. The first rule broken is the error.
Result<Accepted> verify(const QByteArray &statement, const QByteArray &signatures,
                        const QByteArray &manifest, const Trust &trust, qint64 nowSeconds);

// The RELEASE_KEYS setting: an empty value (absent, or given empty) checks no signature, as
// launchers always did; anything else must be a comma-separated list of keys, every item one
// key. A value made only of commas or blanks is not empty: it is refused, never read as "no
// keys".
Result<QList<QByteArray>> keysFromSetting(const QString &value, const QString &source);

} // namespace release
