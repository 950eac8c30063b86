/*
 * Keeps a failed launcher hand-over in a small JSON file, so that a later run can look up the
 * reason. record() stores the reason with the installation root and the build's digest;
 * failureFor() returns it only when both match. An empty m_file means no place was found for the
 * record: lookups then find nothing and record() fails. takeReport() works apart from the file, on
 * the environment alone.
 */
#include "functional/updater/handoverrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/atomicfile.h"
#include "core/statepaths.h"

namespace
{
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordBytes = 64 * 1024;
} // namespace

HandOverRecord::HandOverRecord(const QString &installRoot)
    : m_root(statepaths::canonicalRoot(installRoot)),
      m_file(statepaths::path(statepaths::Kind::HandOver, installRoot))
{
}

std::optional<QString> HandOverRecord::failureFor(const QString &digest) const
{
    if (m_file.isEmpty())
        return std::nullopt;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    // Malformed JSON gives an empty object, whose missing values read as empty strings. An empty
    // digest would match such a missing launcher, so it is refused outright.
    if (object.value(QStringLiteral("installation")).toString() != m_root ||
        object.value(QStringLiteral("launcher")).toString() != digest || digest.isEmpty())
        return std::nullopt;
    const QString reason = object.value(QStringLiteral("reason")).toString();
    return reason.isEmpty() ? QStringLiteral("no reason was given") : reason;
}

Status HandOverRecord::record(const QString &digest, const QString &reason)
{
    if (m_file.isEmpty())
        return Error{
            ErrorCode::HandOverUnrecorded,
            QDir::toNativeSeparators(statepaths::candidates(statepaths::Kind::HandOver).value(0)),
            QStringLiteral("every folder for it lies inside the installation")};
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    const QJsonObject object{{QStringLiteral("installation"), m_root},
                             {QStringLiteral("launcher"), digest},
                             {QStringLiteral("reason"), reason}};
    const Status written = atomicfile::write(
        m_file, QJsonDocument(object).toJson(QJsonDocument::Compact), atomicfile::Access::Usual);
    if (!written)
        return Error{ErrorCode::HandOverUnrecorded, m_file, written.error().reason};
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
    // Removed only after the value is copied; a second call finds nothing. A variable holding just
    // spaces still counts as a report, with the stock reason.
    qunsetenv(kVariable);
    return reason.isEmpty() ? QStringLiteral("no reason was given") : reason;
}
