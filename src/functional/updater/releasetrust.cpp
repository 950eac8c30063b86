#include "functional/updater/releasetrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "core/statepaths.h"
#include "functional/updater/releasestatement.h"

ReleaseTrust::ReleaseTrust(const QString &installRoot)
    : m_root(statepaths::canonicalRoot(installRoot)),
      m_file(statepaths::path(statepaths::Kind::AcceptedReleases, installRoot))
{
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
    if (m_file.isEmpty()) {
        if (why)
            *why = QStringLiteral("every folder for it lies inside the installation");
        return false;
    }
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
