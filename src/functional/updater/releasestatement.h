#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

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

struct Statement {
    qint64 version = 0; // one more than the release before it
    qint64 expires = 0; // seconds since 1970, UTC: not accepted from then on
    Pin updates;        // the remote manifest's bytes
    Pin files;          // the file table's bytes
    QByteArray newKey;  // a rotation: the raw public key trusted from this release on

    QByteArray serialize() const;
    // Reads exactly the form serialize() writes; nullopt and a plain `why` otherwise.
    static std::optional<Statement> parse(const QByteArray &bytes, QString *why);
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
std::optional<FileTable> parseFiles(const QByteArray &bytes, QString *why);

// A public key as settings and the signature file write it (base64 of the raw 32 bytes), and
// back; a null array when the text is not such a key.
QString keyText(const QByteArray &publicKey);
QByteArray keyFromText(const QString &text);

// What a launcher accepts: a statement signed by one of `trusted` (and, when it names a new
// key, by that key too), pinning exactly `manifest`, not older than `highestVersion` and not
// expired at `nowSeconds`. The first rule broken is the error.
Result<Statement> verify(const QByteArray &statement, const QByteArray &signatures,
                         const QByteArray &manifest, const QList<QByteArray> &trusted,
                         qint64 highestVersion, qint64 nowSeconds);

} // namespace release
