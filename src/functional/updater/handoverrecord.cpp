#include "functional/updater/handoverrecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace
{
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordBytes = 64 * 1024;

QString canonicalRoot(const QString &root)
{
    const QString canonical = QFileInfo(root).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(root).absoluteFilePath() : canonical;
}
} // namespace

HandOverRecord::HandOverRecord(const QString &installRoot, const QString &directory)
    : m_root(canonicalRoot(installRoot))
{
    const QByteArray id =
        QCryptographicHash::hash(m_root.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    m_file = directory + QLatin1Char('/') + QString::fromLatin1(id) + QStringLiteral(".handover");
}

QString HandOverRecord::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tavrolune/handover");
}

std::optional<QString> HandOverRecord::failureFor(const QString &digest) const
{
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    if (object.value(QStringLiteral("installation")).toString() != m_root ||
        object.value(QStringLiteral("launcher")).toString() != digest || digest.isEmpty())
        return std::nullopt;
    const QString reason = object.value(QStringLiteral("reason")).toString();
    return reason.isEmpty() ? QStringLiteral("no reason was given") : reason;
}

Status HandOverRecord::record(const QString &digest, const QString &reason)
{
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    const QJsonObject object{{QStringLiteral("installation"), m_root},
                             {QStringLiteral("launcher"), digest},
                             {QStringLiteral("reason"), reason}};
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        return Error{ErrorCode::HandOverUnrecorded, m_file, file.errorString()};
    return {};
}

void HandOverRecord::clear()
{
    if (QFileInfo::exists(m_file))
        QFile::remove(m_file);
}

std::optional<QString> HandOverRecord::takeReport()
{
    if (!qEnvironmentVariableIsSet(kVariable))
        return std::nullopt;
    const QString reason = qEnvironmentVariable(kVariable).trimmed();
    qunsetenv(kVariable);
    return reason.isEmpty() ? QStringLiteral("no reason was given") : reason;
}
