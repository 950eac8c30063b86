#include "functional/updater/manifestkey.h"

#include "functional/updater/checksums.h"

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
