#include "functional/updater/manifestkey.h"

#include "functional/updater/checksums.h"

#include <QHash>

QString ManifestKey::slashed(QString key)
{
    return key.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString ManifestKey::backslashed(QString key)
{
    return key.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString ManifestKey::downloadPath() const
{
    return slashed(m_key.startsWith(QLatin1String("./")) ? m_key.mid(2) : m_key);
}

QByteArray ManifestKey::encodedPath() const
{
    // Qt leaves exactly the unreserved characters (letters, digits, "-._~") as they are.
    return downloadPath().toUtf8().toPercentEncoding(QByteArrayLiteral("/"));
}

QString ManifestKey::url(const QString &endpoint) const
{
    return endpoint + QStringLiteral("/build/") + QString::fromLatin1(encodedPath());
}

QString ManifestKey::targetPath() const
{
    if (m_key == QLatin1String(kLauncher))
        return QString::fromLatin1(kLauncherBackup);
    return slashed();
}

bool ManifestKey::isRecordable() const
{
    for (const QChar c : m_key)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return false;
    const QString key = slashed();
    const ManifestMap back = checksums::parse(
        checksums::formatLine(key, QStringLiteral("00000000000000000000000000000000")));
    return back.size() == 1 && back.contains(key);
}

namespace
{
// The device names Windows reserves in every directory, whatever extension follows.
bool isDeviceName(const QString &segment)
{
    // "CON.txt" and "con .pak" name the device as well: the name up to its first dot, blanks
    // at its end dropped, is what counts.
    QString stem = segment.left(segment.indexOf(QLatin1Char('.')));
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    static const QStringList plain = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                      QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                      QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(stem))
        return true;
    // COM1..COM9 and LPT1..LPT9, and the superscript digits Windows also takes.
    if (stem.size() == 4 &&
        (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        const QChar digit = stem.at(3);
        return (digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0x00b9) ||
               digit == QChar(0x00b2) || digit == QChar(0x00b3);
    }
    return false;
}

Error refuse(const QString &why)
{
    return {ErrorCode::PathRefused, why, {}};
}
} // namespace

Status ManifestKey::isPortable() const
{
    const QStringList segments = slashed().split(QLatin1Char('/'));
    for (int i = 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        // The leading "." and empty segments ("a//b") name no file of their own.
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        for (const QChar c : segment) {
            if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c))
                return refuse(QStringLiteral("the name %1 holds the character %2, which "
                                             "Windows does not allow in names")
                                  .arg(segment, QString(c)));
        }
        if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
            return refuse(
                QStringLiteral("the name %1 ends in a dot or a blank, which Windows drops")
                    .arg(segment));
        if (isDeviceName(segment))
            return refuse(QStringLiteral("%1 is a device name on Windows").arg(segment));
    }
    return {};
}

QSet<QString> ManifestKey::caseTwins(const QStringList &keys)
{
    // Folded: every backslash read as '/', and the case Windows ignores taken away.
    QHash<QString, QString> firstByFolded;
    QSet<QString> twins;
    for (const QString &key : keys) {
        const QString folded = slashed(key).toCaseFolded();
        const auto it = firstByFolded.constFind(folded);
        if (it == firstByFolded.cend()) {
            firstByFolded.insert(folded, key);
        } else if (slashed(*it) != slashed(key)) {
            twins.insert(*it);
            twins.insert(key);
        }
    }
    return twins;
}
