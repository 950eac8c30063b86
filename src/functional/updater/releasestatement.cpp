/*
 * Converts release statements, signature lines and file tables to and from bytes, and decides
 * whether a release is acceptable. In verify() control runs one way: signersOf() checks the raw
 * statement bytes, Statement::parse() reads them only if a trusted key signed, and retiredBy()
 * then tells whether a rotation waives the version floor. parse() serializes what it has read and
 * compares that with its input, so serialize() and parse() have to change together. No state is
 * kept between calls: keys, floor and time all come in as arguments.
 */
#include "functional/updater/releasestatement.h"

#include <QDateTime>
#include <QSet>

#include <nlohmann/json.hpp>

#include "functional/updater/ed25519.h"
#include "functional/updater/hexdigest.h"
#include "functional/updater/sha256.h"

namespace release
{

namespace
{
using json = nlohmann::json;

// The blanks and the member order are part of the signed form: parse() compares bytes, so a change
// here makes statements already published unreadable. The digest goes in unescaped, which suits
// the hexadecimal that Pin::of() and pinOf() produce.
QByteArray pinJson(const Pin &pin)
{
    return "{\"length\": " + QByteArray::number(pin.length) + ", \"sha256\": \"" + pin.sha256 +
           "\"}";
}

std::optional<Pin> pinOf(const json &value)
{
    // Two members in all with both names present leaves no room for a third.
    if (!value.is_object() || value.size() != 2 || !value.contains("length") ||
        !value.contains("sha256"))
        return std::nullopt;
    const json &length = value.at("length");
    const json &sha = value.at("sha256");
    // The type tests come first because get() throws on another type. A number from 2^63 up to
    // 2^64 - 1 counts as an integer but turns negative in the conversion (18446744073709551615
    // becomes -1), so it is refused here too.
    if (!length.is_number_integer() || length.get<qint64>() < 0 || !sha.is_string())
        return std::nullopt;
    Pin pin{length.get<qint64>(), QByteArray::fromStdString(sha.get<std::string>())};
    if (!hexdigest::isLowerHex(pin.sha256, 64))
        return std::nullopt;
    return pin;
}

QString timeText(qint64 seconds)
{
    // UTC keeps the text the same in every time zone, which the byte comparison in parse() depends
    // on: 86400 gives 1970-01-02T00:00:00Z.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}
} // namespace

Pin Pin::of(const QByteArray &bytes)
{
    return {bytes.size(), Sha256::hexOf(bytes)};
}

bool Pin::matches(const QByteArray &bytes) const
{
    // The size is compared first, so bytes of another length are never hashed. A default Pin, with
    // its length of -1, matches nothing.
    return length == bytes.size() && sha256 == Sha256::hexOf(bytes);
}

QByteArray Statement::serialize() const
{
    QByteArray out = "{\n";
    out += "  \"format\": \"" + QByteArray(kFormat) + "\",\n";
    out += "  \"version\": " + QByteArray::number(version) + ",\n";
    out += "  \"expires\": \"" + timeText(expires).toLatin1() + "\",\n";
    out += "  \"updates\": " + pinJson(updates) + ",\n";
    out += "  \"files\": " + pinJson(files);
    // The comma belongs to the optional member, so a statement without a rotation ends cleanly
    // after "files".
    if (!newKey.isEmpty())
        out += ",\n  \"newKey\": \"" + newKey.toBase64() + '"';
    out += "\n}\n";
    return out;
}

Result<Statement> Statement::parse(const QByteArray &bytes)
{
    const auto refuse = [](const QString &reason) -> Result<Statement> {
        return Error{ErrorCode::StatementUnreadable, reason, {}};
    };
    json doc;
    try {
        doc = json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const std::exception &) {
        return refuse(QStringLiteral("it is not valid JSON"));
    }
    if (!doc.is_object())
        return refuse(QStringLiteral("it is not a JSON object"));
    // An unknown member would be lost in serialize() and fail the last comparison anyway; looking
    // for it here lets the reason name it.
    static const QSet<QString> known = {"format",  "version", "expires",
                                        "updates", "files",   "newKey"};
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (!known.contains(QString::fromStdString(it.key())))
            return refuse(QStringLiteral("it has an unknown member %1")
                              .arg(QString::fromStdString(it.key())));
    if (!doc.contains("format") || doc["format"] != kFormat)
        return refuse(QStringLiteral("it is not of the form this launcher reads"));
    Statement s;
    if (!doc.contains("version") || !doc["version"].is_number_integer() ||
        doc["version"].get<qint64>() < 1)
        return refuse(QStringLiteral("its version is not a positive whole number"));
    s.version = doc["version"].get<qint64>();
    // A missing or non-text expiry becomes an invalid date and shares its refusal. An offset such
    // as 2030-01-01T01:00:00+01:00 is a valid date here, but serialize() writes
    // 2030-01-01T00:00:00Z, so the last comparison refuses it.
    const QDateTime expires =
        doc.contains("expires") && doc["expires"].is_string()
            ? QDateTime::fromString(QString::fromStdString(doc["expires"].get<std::string>()),
                                    Qt::ISODate)
            : QDateTime();
    if (!expires.isValid())
        return refuse(QStringLiteral("its expiry is not a date"));
    s.expires = expires.toSecsSinceEpoch();
    const auto updates = doc.contains("updates") ? pinOf(doc["updates"]) : std::nullopt;
    const auto files = doc.contains("files") ? pinOf(doc["files"]) : std::nullopt;
    if (!updates || !files)
        return refuse(QStringLiteral("it does not name the manifest and the file table"));
    s.updates = *updates;
    s.files = *files;
    if (doc.contains("newKey")) {
        // A member of the wrong type ends up as an empty key, like bad text, and is refused: a
        // rotation that cannot be read must not pass for a statement without one.
        s.newKey = doc["newKey"].is_string()
                       ? keyFromText(QString::fromStdString(doc["newKey"].get<std::string>()))
                       : QByteArray();
        if (s.newKey.isEmpty())
            return refuse(QStringLiteral("its new key is not a public key"));
    }
    // The publisher writes one form only; any other spelling of the same members (another
    // order or spacing, a duplicate member, a BOM, CR LF, a date without its time) is not what
    // was signed with this launcher's reading in mind, and two readers could disagree on it.
    if (s.serialize() != bytes)
        return refuse(QStringLiteral("it is not in the form the publisher writes"));
    return s;
}

QByteArray formatSignatures(const QList<Signature> &signatures)
{
    QByteArray out;
    for (const Signature &s : signatures)
        out += "ed25519 " + s.publicKey.toBase64() + ' ' + s.signature.toBase64() + '\n';
    return out;
}

QList<Signature> parseSignatures(const QByteArray &bytes)
{
    QList<Signature> signatures;
    // Trimming drops a CR, and the empty piece after the last LF has one word, so it is passed
    // over. Two blanks between words make four words, and that line is passed over as well.
    for (const QByteArray &line : bytes.split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() != 3 || words[0] != "ed25519")
            continue;
        Signature s{keyFromText(QString::fromLatin1(words[1])),
                    QByteArray::fromBase64(words[2], QByteArray::AbortOnBase64DecodingErrors)};
        // Text that does not decode gives an empty array, so the two size tests also catch bad
        // base64.
        if (s.publicKey.size() == ed25519::kPublicKeySize &&
            s.signature.size() == ed25519::kSignatureSize)
            signatures.append(s);
    }
    return signatures;
}

QByteArray formatFiles(const QList<QPair<QString, Pin>> &files)
{
    QByteArray out = "{\n";
    for (int i = 0; i < files.size(); ++i) {
        // The JSON library quotes the key, so a quotation mark or backslash in a path cannot end
        // the string early.
        out += "  " + QByteArray::fromStdString(json(files[i].first.toStdString()).dump()) + ": " +
               pinJson(files[i].second);
        out += i + 1 < files.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

// The layout is free here, unlike in Statement::parse(): the statement's `files` pin ties these
// bytes to a release, and matching it is left to the caller. One bad entry refuses the whole
// table.
Result<FileTable> parseFiles(const QByteArray &bytes)
{
    json doc;
    try {
        doc = json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const std::exception &) {
        // A syntax error leaves a null value, which the object test below refuses.
        doc = json();
    }
    if (!doc.is_object())
        return Error{ErrorCode::StatementUnreadable, QStringLiteral("it is not a JSON object"), {}};
    FileTable table;
    table.reserve(int(doc.size()));
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const auto pin = pinOf(it.value());
        const QString key = QString::fromStdString(it.key());
        if (!pin)
            return Error{ErrorCode::StatementUnreadable,
                         QStringLiteral("the entry for %1 is not a length and a SHA-256").arg(key),
                         {}};
        table.insert(key, *pin);
    }
    return table;
}

QString keyText(const QByteArray &publicKey)
{
    return QString::fromLatin1(publicKey.toBase64());
}

QByteArray keyFromText(const QString &text)
{
    // 32 bytes take 43 base64 characters and one "=". Those characters carry 258 bits, two of them
    // spare, so encoding the key again is what rules out a second spelling.
    QByteArray raw =
        QByteArray::fromBase64(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Only the canonical spelling: two texts never stand for the same key.
    if (raw.size() != ed25519::kPublicKeySize || raw.toBase64() != text.trimmed().toLatin1())
        return {};
    return raw;
}

qint64 versionFromText(const QByteArray &text)
{
    // 2^63 - 1 has 19 digits, so longer text cannot fit. "0" passes and "007" does not;
    // 9999999999999999999 gets through here and fails in toLongLong().
    if (text.isEmpty() || text.size() > 19 || (text.size() > 1 && text.at(0) == '0'))
        return -1;
    // Needed before toLongLong(), which would take a sign as well.
    for (const char c : text)
        if (c < '0' || c > '9')
            return -1;
    bool ok = false;
    const qint64 version = text.toLongLong(&ok);
    return ok ? version : -1;
}

QList<QByteArray> signersOf(const QByteArray &statement, const QByteArray &signatures)
{
    QList<QByteArray> signers;
    // Only keys that verified are listed, so a bad signature does not spoil a good one by the same
    // key further down, and a key that signed twice counts once.
    for (const Signature &s : parseSignatures(signatures))
        if (!signers.contains(s.publicKey) && ed25519::verify(s.publicKey, statement, s.signature))
            signers.append(s.publicKey);
    return signers;
}

QList<QByteArray> retiredBy(const Statement &statement, const QList<QByteArray> &signers,
                            const QList<QByteArray> &trusted)
{
    QList<QByteArray> retired;
    if (statement.newKey.isEmpty() || !signers.contains(statement.newKey))
        return retired;
    // With A trusted, a statement naming B and signed by both retires A. A trusted key that did
    // not sign the rotation stays trusted.
    for (const QByteArray &key : signers)
        if (key != statement.newKey && trusted.contains(key))
            retired.append(key);
    return retired;
}

Result<Accepted> verify(const QByteArray &statement, const QByteArray &signatures,
                        const QByteArray &manifest, const Trust &trust, qint64 nowSeconds)
{
    // The signatures first, over the exact bytes served: nothing unsigned is even parsed.
    const QList<QByteArray> signedBy = signersOf(statement, signatures);
    bool vouched = false;
    bool retiredOnly = false;
    for (const QByteArray &key : signedBy) {
        // One trusted signer is enough, whoever else signed; `retiredOnly` is read only when there
        // is none, to choose the error.
        vouched = vouched || trust.keys.contains(key);
        retiredOnly = retiredOnly || trust.retired.contains(key);
    }
    if (!vouched)
        return Error{
            retiredOnly ? ErrorCode::ReleaseKeyRetired : ErrorCode::ReleaseUnsigned, {}, {}};

    Result<Statement> parsed = Statement::parse(statement);
    if (!parsed)
        return Error{ErrorCode::ReleaseMalformed, {}, {}}.because(parsed.error());
    // A key is trusted from a rotation on only when its holder signed the rotation too.
    if (!parsed->newKey.isEmpty() && !signedBy.contains(parsed->newKey))
        return Error{ErrorCode::ReleaseRotationUnproven, {}, {}};
    if (!parsed->updates.matches(manifest))
        return Error{ErrorCode::ReleaseManifestMismatch, {}, {}};
    QList<QByteArray> retired = retiredBy(*parsed, signedBy, trust.keys);
    // The floor itself passes, so the current release can be checked again and again: with a floor
    // of 7, version 7 is accepted and 6 refused, unless 6 is a rotation that retires a key.
    if (retired.isEmpty() && parsed->version < trust.floor)
        return Error{ErrorCode::ReleaseRolledBack, QString::number(parsed->version),
                     QString::number(trust.floor)};
    // The expiry second itself is already too late. Past this test the difference below is
    // positive.
    if (nowSeconds >= parsed->expires)
        return Error{ErrorCode::ReleaseExpired, timeText(parsed->expires), {}};
    // However long the studio signs for, a statement replayed by a mirror holds players on its
    // release no longer than this launcher's own bound.
    if (parsed->expires - nowSeconds > trust.longestExpiry)
        return Error{ErrorCode::ReleaseExpiresTooLate, timeText(parsed->expires),
                     QString::number(trust.longestExpiry / 86400)};
    return Accepted{std::move(*parsed), std::move(retired)};
}

Result<QList<QByteArray>> keysFromSetting(const QString &value, const QString &source)
{
    QList<QByteArray> keys;
    if (value.isEmpty())
        return keys;
    // split() keeps empty pieces, so "A,,B" gives three and the middle one refuses the setting, as
    // a trailing comma does.
    for (const QString &piece : value.split(QLatin1Char(','))) {
        // One item that is not a key (an empty one included) makes the whole setting
        // unusable: checking with fewer keys than the studio meant could refuse its releases,
        // and never checking could accept anyone's.
        const QByteArray key = keyFromText(piece.trimmed());
        if (key.isEmpty())
            return Error{ErrorCode::SettingMalformed, QStringLiteral("RELEASE_KEYS"), source};
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

} // namespace release
