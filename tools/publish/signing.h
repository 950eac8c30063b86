#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "functional/updater/ed25519.h"
#include "publisher.h"

// The studio's side of a signed release (see docs/update-server.md): the key pair, and the
// statement, its signatures and the file table written into a release before it goes in place.
namespace publish::signing
{

// Writes a new private key to `keyFile` (mode 0600; an existing file is never overwritten) and
// gives its public key as one base64 line.
bool keygen(const QString &keyFile, QString *publicKey, QString *error);

ed25519::PrivateKey readKey(const QString &keyFile, QString *error);

class Signer
{
public:
    // `key` signs; with `rotateFrom`, the statement names `key`'s public key as the new one
    // and is signed by both. `expiresDays` 0 makes a statement that has already expired.
    Signer(ed25519::PrivateKey key, ed25519::PrivateKey rotateFrom, int expiresDays);

    // The version the next release in `outDir` takes: one more than any it has had.
    bool prepare(const QString &outDir, QString *error);
    qint64 version() const { return m_version; }
    QByteArray publicKey() const { return m_key.publicKey(); }

    // Writes the file table, the statement and its signatures into the release directory
    // `dir`, whose `updates` is already written and whose build/ holds `entries`.
    bool writeInto(const QString &dir, const QList<Entry> &entries, QString *error) const;
    // Records the version as used, once the release is in place.
    bool recordVersion(const QString &outDir, QString *error) const;

    // Whether the release `current` points at in `outDir` carries a statement.
    static bool currentIsSigned(const QString &outDir);

private:
    ed25519::PrivateKey m_key;
    ed25519::PrivateKey m_oldKey;
    int m_expiresDays = 90;
    qint64 m_version = 0;
};

// The release `current` points at in an output directory, as far as the next publish must
// follow it so that launchers keep accepting their updates.
struct Served {
    bool exists = false;   // a release is served
    bool isSigned = false; // it carries a statement
    // The public keys launchers that accepted it trust to sign the next release alone: those
    // whose signatures of its statement are valid, or, when it names a new key, that key only
    // (a launcher that accepted the move no longer takes the old key alone).
    QList<QByteArray> trusted;
    QString unreadable; // why its statement or signatures cannot be used, when they cannot
};
Served served(const QString &outDir);

// What the next publish is asked to do.
struct Next {
    QByteArray key;        // the public key signing it; empty: unsigned
    QByteArray rotateFrom; // with --rotate-from, the old public key
    bool startSigning = false;
    bool stopSigning = false;
};

// Empty when launchers that accepted `served` accept `next` too (or the studio said it means
// the change); otherwise why not, as a sentence for the studio.
QString breaksUpdates(const Served &served, const Next &next, const QString &outDir);

} // namespace publish::signing
