#include "functional/updater/releasetrust.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include "functional/updater/releasestatement.h"

ReleaseTrust::ReleaseTrust(const QString &installRoot, const QString &directory)
{
    const QString canonical = QFileInfo(installRoot).canonicalFilePath();
    m_root = canonical.isEmpty() ? QFileInfo(installRoot).absoluteFilePath() : canonical;
    const QByteArray id =
        QCryptographicHash::hash(m_root.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    m_file = directory + QLatin1Char('/') + QString::fromLatin1(id) + QStringLiteral(".trust");
}

QString ReleaseTrust::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tavrolune/releases");
}

bool ReleaseTrust::load()
{
    m_version = 0;
    m_keys.clear();
    QFile file(m_file);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
    if (doc.value(QLatin1String("installation")).toString() != m_root)
        return false;
    const QJsonValue version = doc.value(QLatin1String("version"));
    if (!version.isDouble() || version.toDouble() < 0)
        return false;
    QList<QByteArray> keys;
    const QJsonArray stored = doc.value(QLatin1String("keys")).toArray();
    for (const QJsonValue key : stored) {
        const QByteArray raw = release::keyFromText(key.toString());
        if (raw.isEmpty())
            return false;
        keys.append(raw);
    }
    m_version = qint64(version.toDouble());
    m_keys = keys;
    return true;
}

bool ReleaseTrust::save(QString *why) const
{
    QJsonArray keys;
    for (const QByteArray &key : m_keys)
        keys.append(release::keyText(key));
    QJsonObject doc;
    doc.insert(QLatin1String("installation"), m_root);
    doc.insert(QLatin1String("version"), double(m_version));
    doc.insert(QLatin1String("keys"), keys);
    const QByteArray content = QJsonDocument(doc).toJson();
    if (!QDir().mkpath(QFileInfo(m_file).absolutePath())) {
        if (why)
            *why = QStringLiteral("its folder cannot be made");
        return false;
    }
    QSaveFile out(m_file);
    if (out.open(QIODevice::WriteOnly) && out.write(content) == content.size() && out.commit())
        return true;
    if (why)
        *why = out.errorString();
    return false;
}

void ReleaseTrust::accept(qint64 version, const QByteArray &newKey)
{
    m_version = std::max(m_version, version);
    if (!newKey.isEmpty() && !m_keys.contains(newKey))
        m_keys.append(newKey);
}
