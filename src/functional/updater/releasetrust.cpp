/*
 * Keeps what an installation has learnt from accepted releases in two forms. ReleaseTrust holds
 * the conclusions, a version floor with added and retired keys, as JSON tied to one installation
 * root; ReleaseWitness holds the signed statements themselves and draws the same conclusions by
 * replaying them against the configured keys. In both, load() treats an absent record as a fresh
 * start but an unreadable one as an error, and save() writes through atomicfile. merge() joins two
 * sets of conclusions, and in it, as in trustedKeys(), a retired key outweighs an added one.
 */
#include "functional/updater/releasetrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/atomicfile.h"
#include "core/platformqt.h"
#include "core/statepaths.h"
#include "functional/updater/releasestatement.h"

namespace
{
// 2^53: the last whole number every double below it holds exactly. Records written before
// versions were stored as text held a JSON number; one above this may have been rounded.
constexpr double kExactDoubleLimit = 9007199254740992.0;

bool readKeys(const QJsonValue &value, QList<QByteArray> *keys)
{
    // An absent list counts as empty; null or any other type is refused.
    if (!value.isUndefined() && !value.isArray())
        return false;
    for (const QJsonValue key : value.toArray()) {
        // An entry that is not text becomes an empty string here, which is no key, so it refuses
        // the record as well.
        const QByteArray raw = release::keyFromText(key.toString());
        if (raw.isEmpty())
            return false;
        if (!keys->contains(raw))
            keys->append(raw);
    }
    return true;
}

QJsonArray keyArray(const QList<QByteArray> &keys)
{
    QJsonArray array;
    for (const QByteArray &key : keys)
        array.append(release::keyText(key));
    return array;
}

// ReleaseWitness::load() wants exactly this first line, so changing it makes existing records
// unreadable.
const QByteArray kWitnessHeader = "tavrolune-accepted/1";
} // namespace

ReleaseTrust::ReleaseTrust(const QString &installRoot)
    : m_root(statepaths::canonicalRoot(installRoot)),
      m_file(statepaths::path(statepaths::Kind::AcceptedReleases, installRoot))
{
}

Status ReleaseTrust::load()
{
    const auto refuse = [this](const QString &why) {
        return Error{ErrorCode::ReleaseTrustUnreadable, QDir::toNativeSeparators(m_file), why};
    };
    // The members are emptied first and set only after every check, so a failed load never leaves
    // half a record behind.
    m_version = 0;
    m_keys.clear();
    m_retired.clear();
    QFile file(m_file);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    QJsonParseError error{};
    // Reads 1048576 bytes at most; JSON cut off in the middle does not parse and is refused.
    const QJsonDocument parsed = QJsonDocument::fromJson(file.read(1 << 20), &error);
    if (!parsed.isObject())
        return refuse(QStringLiteral("it is not a record of accepted releases"));
    const QJsonObject doc = parsed.object();
    // A record carried over from another root must not lend its floor or keys to this one.
    if (doc.value(QLatin1String("installation")).toString() != m_root)
        return refuse(QStringLiteral("it belongs to another installation"));
    const QJsonValue stored = doc.value(QLatin1String("version"));
    qint64 version = -1;
    // The range is tested before the cast because converting a double too large for qint64 is
    // undefined. The limit itself is left out: 9007199254740993 would already have been rounded
    // down to it. A fraction such as 1.5 fails the last comparison.
    if (stored.isString())
        version = release::versionFromText(stored.toString().toLatin1());
    else if (stored.isDouble() && stored.toDouble() >= 0 && stored.toDouble() < kExactDoubleLimit &&
             stored.toDouble() == qint64(stored.toDouble()))
        version = qint64(stored.toDouble()); // written by an earlier launcher, still exact
    if (version < 0)
        return refuse(QStringLiteral("its version is not a whole number it can hold"));
    QList<QByteArray> keys, retired;
    if (!readKeys(doc.value(QLatin1String("keys")), &keys) ||
        !readKeys(doc.value(QLatin1String("retired")), &retired))
        return refuse(QStringLiteral("a key in it is not a public key"));
    m_version = version;
    m_keys = keys;
    m_retired = retired;
    return {};
}

Status ReleaseTrust::save() const
{
    const auto refuse = [this](const QString &why) {
        return Error{ErrorCode::ReleaseTrustUnwritable, m_file, why};
    };
    QJsonObject doc;
    doc.insert(QLatin1String("installation"), m_root);
    // Stored as text because a JSON number is read back as a double, which would turn
    // 9007199254740993 into 9007199254740992.
    doc.insert(QLatin1String("version"), QString::number(m_version));
    doc.insert(QLatin1String("keys"), keyArray(m_keys));
    doc.insert(QLatin1String("retired"), keyArray(m_retired));
    const QByteArray content = QJsonDocument(doc).toJson();
    if (m_file.isEmpty())
        return refuse(QStringLiteral("every folder for it lies inside the installation"));
    if (!QDir().mkpath(QFileInfo(m_file).absolutePath()))
        return refuse(QStringLiteral("its folder cannot be made"));
    const Status written = atomicfile::write(m_file, content, atomicfile::Access::Usual);
    if (!written)
        return refuse(written.error().reason);
    return {};
}

// Configured keys come first, then learnt ones, less the retired. With A configured, B learnt and
// A retired the result is B alone, so a retired key stays out even while the setting still lists
// it.
QList<QByteArray> ReleaseTrust::trustedKeys(const QList<QByteArray> &configured) const
{
    QList<QByteArray> trusted;
    for (const QList<QByteArray> *list : {&configured, &m_keys})
        for (const QByteArray &key : *list)
            if (!m_retired.contains(key) && !trusted.contains(key))
                trusted.append(key);
    return trusted;
}

void ReleaseTrust::accept(qint64 version, const QByteArray &newKey,
                          const QList<QByteArray> &retired)
{
    if (retired.isEmpty()) {
        // Accepting a lower version never brings the floor down on this path.
        m_version = std::max(m_version, version);
    } else {
        // A rotation sets the floor outright, downwards too: if a stolen key had pushed it to 900,
        // a rotation at version 12 makes it 12.
        m_version = version;
        for (const QByteArray &key : retired) {
            if (!m_retired.contains(key))
                m_retired.append(key);
            m_keys.removeAll(key);
        }
    }
    // Comes after the retirements so that a key retired now or earlier cannot return as a new key.
    if (!newKey.isEmpty() && !m_keys.contains(newKey) && !m_retired.contains(newKey))
        m_keys.append(newKey);
}

void ReleaseTrust::merge(const ReleaseTrust &other)
{
    m_version = std::max(m_version, other.m_version);
    for (const QByteArray &key : other.m_retired)
        if (!m_retired.contains(key))
            m_retired.append(key);
    for (const QByteArray &key : other.m_keys)
        if (!m_keys.contains(key))
            m_keys.append(key);
    // Has to follow both unions: a key that one side has retired may have just come in from the
    // other side's list.
    for (const QByteArray &key : qAsConst(m_retired))
        m_keys.removeAll(key);
}

// The name is relative, so load() and save() work in the process's current directory, which has to
// be the same for both.
QString ReleaseWitness::fileName()
{
    return QStringLiteral("accepted-releases.dat");
}

QString ReleaseWitness::shownPath()
{
    return QDir::toNativeSeparators(QFileInfo(fileName()).absoluteFilePath());
}

Status ReleaseWitness::load()
{
    const auto refuse = [](const QString &why) {
        return Error{ErrorCode::ReleaseTrustUnreadable, shownPath(), why};
    };
    // Stays empty when anything below fails. Calling save() after that would replace the record
    // with a bare header, so a failure must stop the caller.
    m_blocks.clear();
    const QString name = fileName();
    // Asks whether there is anything at all by that name, so that a folder or a pipe is refused
    // below and not taken for a missing record.
    if (fileops::entryAt(name) == fileops::Entry::None)
        return {};
    QFile file(name);
    // Only a file is read: a pipe in its place would wait for a writer forever.
    if (!QFileInfo(name).isFile())
        return refuse(QStringLiteral("it is not a file"));
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    if (file.size() > kCap)
        return refuse(QStringLiteral("it is larger than %1 bytes").arg(kCap));
    const QByteArray content = file.readAll();
    QList<QByteArray> lines = content.split('\n');
    // save() ends each line with LF, so the last piece must be empty; a file cut off within a line
    // fails here. The header alone gives two pieces and is a valid record without blocks.
    if (lines.size() < 2 || lines.first() != kWitnessHeader || !lines.last().isEmpty())
        return refuse(QStringLiteral("it is not a record of accepted releases"));
    lines.removeFirst();
    lines.removeLast();
    QList<Block> blocks;
    for (const QByteArray &line : qAsConst(lines)) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 2)
            return refuse(QStringLiteral("a line of it is not a statement and signatures"));
        Block block;
        for (int i = 0; i < 2; ++i) {
            const auto decoded =
                QByteArray::fromBase64Encoding(words[i], QByteArray::AbortOnBase64DecodingErrors);
            // Only the spelling save() writes is taken, so loading and saving a block gives the
            // same text again.
            if (!decoded || decoded.decoded.toBase64() != words[i])
                return refuse(QStringLiteral("a line of it is not a statement and signatures"));
            (i == 0 ? block.statement : block.signatures) = decoded.decoded;
        }
        blocks.append(block);
    }
    m_blocks = blocks;
    return {};
}

Status ReleaseWitness::save() const
{
    // Base64 contains neither blanks nor line breaks, so a statement of several lines fits on one
    // and the separators stay unambiguous.
    QByteArray content = kWitnessHeader + '\n';
    for (const Block &block : m_blocks)
        content += block.statement.toBase64() + ' ' + block.signatures.toBase64() + '\n';
    const Status written = atomicfile::write(fileName(), content, atomicfile::Access::Usual);
    if (!written)
        return Error{ErrorCode::ReleaseTrustUnwritable, shownPath(), written.error().reason};
    return {};
}

namespace
{
// Replays `blocks` against `configured` keys: the trust they prove, and which of them are
// rotations that took effect. ReleaseTrustUnreadable for a signed block that cannot be read.
Status walk(const QList<ReleaseWitness::Block> &blocks, const QList<QByteArray> &configured,
            ReleaseTrust *trust, QList<int> *rotations)
{
    for (int i = 0; i < blocks.size(); ++i) {
        const ReleaseWitness::Block &block = blocks.at(i);
        // Worked out anew for each block, since the one before may have changed it: after a
        // rotation from A to B, a block signed by B alone counts and one signed by A alone does
        // not. The blocks therefore have to stay in the order they were accepted.
        const QList<QByteArray> trusted = trust->trustedKeys(configured);
        const QList<QByteArray> signers = release::signersOf(block.statement, block.signatures);
        bool vouched = false;
        for (const QByteArray &key : signers)
            vouched = vouched || trusted.contains(key);
        // A block no trusted key signed is passed over before it is parsed; it adds nothing and is
        // no error.
        if (!vouched)
            continue;
        const auto statement = release::Statement::parse(block.statement);
        if (!statement)
            return Error{ErrorCode::ReleaseTrustUnreadable, ReleaseWitness::shownPath(),
                         QStringLiteral("a statement in it cannot be read: %1")
                             .arg(statement.error().detail)};
        // The same proof that release::verify() asks of a rotation.
        if (!statement->newKey.isEmpty() && !signers.contains(statement->newKey))
            continue;
        const QList<QByteArray> retired = release::retiredBy(*statement, signers, trusted);
        if (!retired.isEmpty() && rotations)
            rotations->append(i);
        // Expiry is not looked at, unlike in release::verify(): a release must go on holding the
        // floor after it has run out.
        trust->accept(statement->version, statement->newKey, retired);
    }
    return {};
}
} // namespace

Result<ReleaseTrust> ReleaseWitness::replay(const QList<QByteArray> &configured) const
{
    // Starts from a fresh trust, so the result rests on the blocks and the configured keys alone.
    ReleaseTrust trust;
    const Status walked = walk(m_blocks, configured, &trust, nullptr);
    if (!walked)
        return walked.error();
    return trust;
}

void ReleaseWitness::record(const QByteArray &statement, const QByteArray &signatures,
                            const QList<QByteArray> &configured)
{
    // The rotations that took effect stay (without them the keys they added would not vouch
    // for what follows, and the keys they retired would); of the rest only the newest release
    // matters.
    ReleaseTrust trust;
    QList<int> rotations;
    QList<Block> kept;
    if (walk(m_blocks, configured, &trust, &rotations))
        for (const int i : qAsConst(rotations))
            kept.append(m_blocks.at(i));
    const Block block{statement, signatures};
    // Rotation R followed by release 8 becomes R and 9 when 9 is recorded. Recording R again while
    // it is the last one kept adds no second copy. The new block is not verified here, so the
    // caller must have accepted it first.
    if (kept.isEmpty() || !(kept.last() == block))
        kept.append(block);
    m_blocks = kept;
}
