/*
 * Creates and loads release signing keys, writes a signed statement into a staged release, and
 * judges whether launchers that follow the release now served would accept the next one. A
 * `Signer` carries the key, an optional old key and the version number: `prepare()` must set the
 * version before `writeInto()` puts it in the statement, and `recordVersion()` saves it for the
 * next `prepare()`. `writeInto()` takes a directory whose `build` tree and `updates` file are
 * already complete. Separately, `served()` reads the state behind `current`, and `breaksUpdates()`
 * compares that state with the keys and switches planned for the next release.
 */
#include "signing.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "functional/updater/releasestatement.h"
#include "functional/updater/sha256.h"

namespace publish::signing
{

namespace
{
// The last version this output directory has published, kept beside `current`: a release
// published without signing in between, or removed as old, must not let the count fall back.
const char kVersionFile[] = "/release-version";

// Replaces the file through QSaveFile, so a reader finds the old content or the new, never a part.
// Permissions are widened after the commit, once the final name holds the new file.
bool writePublic(const QString &path, const QByteArray &content, QString *error)
{
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    // The web server, running as another user, reads it.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

// A missing or unparsable statement counts as version 0, the neutral value for the maximum taken
// in `prepare()`.
qint64 versionIn(const QString &statementFile)
{
    QFile file(statementFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const auto statement = release::Statement::parse(file.readAll());
    return statement ? statement->version : 0;
}
} // namespace

// On success the private key is in `keyFile`, readable by its owner alone, and `publicKey` holds
// the text form of the public half. On failure `publicKey` is left untouched.
bool keygen(const QString &keyFile, QString *publicKey, QString *error)
{
    const ed25519::PrivateKey key = ed25519::PrivateKey::generate();
    const QByteArray pem = key.toPem();
    if (key.isNull() || pem.isEmpty()) {
        *error = QStringLiteral("cannot make a key");
        return false;
    }
    // O_EXCL: an existing key (perhaps the only copy of the studio's) is never overwritten,
    // and a link planted at the name is not followed.
    const int fd = ::open(QFile::encodeName(keyFile).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = errno == EEXIST
                     ? QStringLiteral("%1 exists already; a key is never overwritten").arg(keyFile)
                     : QStringLiteral("cannot create %1: %2")
                           .arg(keyFile, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // `write` may accept fewer bytes than it was offered, so the loop resumes at `done` until the
    // whole PEM is out.
    qint64 done = 0;
    while (done < pem.size()) {
        const ssize_t n = ::write(fd, pem.constData() + done, size_t(pem.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    // The sync comes before success is reported: a public key handed out while its private half
    // could still be lost in a crash would be useless.
    const bool written = done == pem.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        // A partial file left here would make the next attempt fail on O_EXCL.
        QFile::remove(keyFile);
        *error = QStringLiteral("cannot write %1").arg(keyFile);
        return false;
    }
    *publicKey = release::keyText(key.publicKey());
    return true;
}

// Returns a null key with `error` set when the file cannot be opened or parsed.
ed25519::PrivateKey readKey(const QString &keyFile, QString *error)
{
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(keyFile, file.errorString());
        return {};
    }
    ::Result<ed25519::PrivateKey> key = ed25519::PrivateKey::fromPem(file.readAll());
    if (!key) {
        *error = QStringLiteral("%1 is not a release key: %2").arg(keyFile, key.error().detail);
        return {};
    }
    return std::move(key).value();
}

// `key` signs the release. A null `rotateFrom` means no rotation; otherwise it signs as well, and
// the statement names `key` as its successor.
Signer::Signer(ed25519::PrivateKey key, ed25519::PrivateKey rotateFrom, int expiresDays)
    : m_key(std::move(key)), m_oldKey(std::move(rotateFrom)), m_expiresDays(expiresDays)
{
}

// Picks a version above both the recorded one and the one in the served statement. With 7 recorded
// and 5 served the next is 8; with neither present it is 1.
bool Signer::prepare(const QString &outDir, QString *error)
{
    qint64 last = 0;
    QFile recorded(outDir + QLatin1String(kVersionFile));
    if (recorded.exists()) {
        bool ok = false;
        if (recorded.open(QIODevice::ReadOnly))
            last = recorded.readAll().trimmed().toLongLong(&ok);
        // A missing record is fine, but one that is empty, unreadable, negative or not a number
        // stops the publish, since guessing could let the version fall back.
        if (!ok || last < 0) {
            *error = QStringLiteral("%1 cannot be read; it holds the last release's version")
                         .arg(recorded.fileName());
            return false;
        }
    }
    const QString current = outDir + QStringLiteral("/current/") + release::kStatementName;
    m_version = std::max(last, versionIn(current)) + 1;
    return true;
}

// Has the parameters of `Options::beforeSwitch`, so it can run on the staging directory before the
// rename. The statement pins the manifest and the file table, and the table pins each file's size
// and SHA-256, so signing the statement covers them all.
bool Signer::writeInto(const QString &dir, const QList<Entry> &entries, QString *error) const
{
    QList<QPair<QString, release::Pin>> files;
    files.reserve(entries.size());
    for (const Entry &entry : entries) {
        const QString path = dir + QStringLiteral("/build/") + entry.relative;
        // The leading `::` is needed: inside this namespace a plain `Result` would find the struct
        // `publish::Result`.
        const ::Result<QByteArray> sha = Sha256::hexOfFile(path);
        if (!sha) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, sha.error().reason);
            return false;
        }
        files.append({entry.key, release::Pin{QFileInfo(path).size(), *sha}});
    }
    const QByteArray table = release::formatFiles(files);

    QFile manifest(dir + QStringLiteral("/updates"));
    if (!manifest.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the manifest just written");
        return false;
    }
    release::Statement statement;
    statement.version = m_version;
    // Seconds since the epoch: 30 days add 2,592,000. The widening to qint64 comes before the
    // product, which would overflow a 32-bit int from 24,856 days on.
    statement.expires = QDateTime::currentSecsSinceEpoch() + qint64(m_expiresDays) * 86400;
    statement.updates = release::Pin::of(manifest.readAll());
    statement.files = release::Pin::of(table);
    if (!m_oldKey.isNull())
        statement.newKey = m_key.publicKey();
    // Serialized once, because the bytes signed must be the bytes written; `served()` verifies
    // signatures against the raw file.
    const QByteArray text = statement.serialize();

    // In a rotation both keys sign the same text: launchers that trust only the old key can accept
    // it and learn the new one from `newKey`.
    QList<release::Signature> signatures{{m_key.publicKey(), m_key.sign(text)}};
    if (!m_oldKey.isNull())
        signatures.append({m_oldKey.publicKey(), m_oldKey.sign(text)});
    for (const release::Signature &s : signatures)
        if (s.signature.isEmpty()) {
            *error = QStringLiteral("cannot sign the release");
            return false;
        }
    // The statement last but one, its signatures last: a reader of the staging directory (there
    // is none; it is renamed in place whole) would never see signatures without what they sign.
    return writePublic(dir + QLatin1Char('/') + release::kFilesName, table, error) &&
           writePublic(dir + QLatin1Char('/') + release::kStatementName, text, error) &&
           writePublic(dir + QLatin1Char('/') + release::kSignaturesName,
                       release::formatSignatures(signatures), error);
}

// Makes the next `prepare()` count on from this version even if `current` no longer holds a
// statement. The trailing newline is trimmed there.
bool Signer::recordVersion(const QString &outDir, QString *error) const
{
    return writePublic(outDir + QLatin1String(kVersionFile), QByteArray::number(m_version) + '\n',
                       error);
}

// Tests only that a statement exists; `served()` does the checking of signatures.
bool Signer::currentIsSigned(const QString &outDir)
{
    return QFileInfo::exists(outDir + QStringLiteral("/current/") + release::kStatementName);
}

// An unsigned release leaves `trusted` and `unreadable` empty. A signed one fills exactly one of
// them: the keys accepted for the next release, or the reason they cannot be told.
Served served(const QString &outDir)
{
    Served result;
    const QString current = outDir + QStringLiteral("/current");
    // `exists` follows the link, so a dangling `current` counts as nothing served.
    result.exists = QFileInfo(current).isSymLink() && QFileInfo::exists(current + "/updates");
    result.isSigned = Signer::currentIsSigned(outDir);
    if (!result.isSigned)
        return result;
    QFile statementFile(current + QLatin1Char('/') + release::kStatementName);
    QFile signaturesFile(current + QLatin1Char('/') + release::kSignaturesName);
    if (!statementFile.open(QIODevice::ReadOnly) || !signaturesFile.open(QIODevice::ReadOnly)) {
        result.unreadable = QStringLiteral("%1 or %2 cannot be read")
                                .arg(statementFile.fileName(), signaturesFile.fileName());
        return result;
    }
    const QByteArray text = statementFile.readAll();
    const auto statement = release::Statement::parse(text);
    if (!statement) {
        result.unreadable = QStringLiteral("%1 is not a release statement (%2)")
                                .arg(statementFile.fileName(), statement.error().detail);
        return result;
    }
    // Signatures that do not verify are passed over and repeated keys are kept once, so one valid
    // signature is enough.
    QList<QByteArray> signers;
    for (const release::Signature &s : release::parseSignatures(signaturesFile.readAll()))
        if (ed25519::verify(s.publicKey, text, s.signature) && !signers.contains(s.publicKey))
            signers.append(s.publicKey);
    // A named new key replaces the signers: after a rotation from A to B both have signed, yet
    // only B is trusted next.
    if (signers.isEmpty())
        result.unreadable = QStringLiteral("%1 holds no valid signature of the statement")
                                .arg(signaturesFile.fileName());
    else if (!statement->newKey.isEmpty())
        result.trusted = {statement->newKey};
    else
        result.trusted = signers;
    return result;
}

// Returns an empty string when the next release may go out, otherwise the message explaining the
// refusal.
QString breaksUpdates(const Served &served, const Next &next, const QString &outDir)
{
    if (!served.exists)
        return {};
    // An empty key stands for an unsigned release.
    if (next.key.isEmpty()) {
        if (!served.isSigned || next.stopSigning)
            return {};
        return QStringLiteral(
                   "the release served from %1 is signed; an unsigned one would be refused by "
                   "every launcher given RELEASE_KEYS. Sign it with --sign, or pass "
                   "--stop-signing to stop signing this series on purpose")
            .arg(outDir);
    }
    if (!served.isSigned) {
        if (next.startSigning)
            return {};
        return QStringLiteral("the release served from %1 is not signed; pass --start-signing "
                              "to begin signing this series on purpose (launchers given "
                              "RELEASE_KEYS must then name %2)")
            .arg(outDir, release::keyText(next.key));
    }
    // Must come before the key comparison: `trusted` is empty in this case, and the messages below
    // would name no key.
    if (!served.unreadable.isEmpty())
        return QStringLiteral("cannot tell which keys launchers trust for the next release of "
                              "%1: %2")
            .arg(outDir, served.unreadable);
    // With A trusted, signing with A passes, and so does B rotating from A; B alone is refused.
    if (served.trusted.contains(next.key) ||
        (!next.rotateFrom.isEmpty() && served.trusted.contains(next.rotateFrom)))
        return {};
    QStringList trusted;
    for (const QByteArray &key : served.trusted)
        trusted << release::keyText(key);
    const QString who = trusted.join(QStringLiteral(", "));
    if (!next.rotateFrom.isEmpty())
        return QStringLiteral("--rotate-from names %1, but launchers that accepted the release "
                              "served from %2 trust only %3 to sign the next one; rotate from "
                              "that key")
            .arg(release::keyText(next.rotateFrom), outDir, who);
    return QStringLiteral("launchers that accepted the release served from %1 trust only %2 to "
                          "sign the next one, and would refuse a release signed by %3. Sign "
                          "with that key, or move to this one with --rotate-from naming it")
        .arg(outDir, who, release::keyText(next.key));
}

} // namespace publish::signing
