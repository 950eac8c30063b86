#include "functional/updater/releasecheck.h"

#include <QDateTime>

#include "core/diagnostics.h"

ReleaseCheck::ReleaseCheck(HttpClient &http, const HttpOptions &limits, const QString &endpoint,
                           const QList<QByteArray> &keys, Clock clock)
    : m_http(http), m_limits(limits), m_endpoint(endpoint), m_keys(keys), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentSecsSinceEpoch(); };
}

Result<QByteArray> ReleaseCheck::fetch(const char *name, qint64 cap)
{
    HttpOptions options = m_limits;
    options.maxBodyBytes = cap;
    const HttpClient::Response answer =
        m_http.get(m_endpoint + QLatin1Char('/') + QLatin1String(name), options);
    if (!answer.ok())
        return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name), answer.error};
    if (answer.status < 200 || answer.status >= 300)
        return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name),
                     QStringLiteral("HTTP status %1").arg(answer.status)};
    return answer.body;
}

Status ReleaseCheck::accept(const QByteArray &manifest)
{
    m_statement.reset();
    m_files.reset();
    const Result<QByteArray> statement = fetch(release::kStatementName, kStatementCap);
    if (!statement)
        return statement.error();
    const Result<QByteArray> signatures = fetch(release::kSignaturesName, kStatementCap);
    if (!signatures)
        return signatures.error();

    ReleaseTrust trust;
    if (!trust.load())
        diagnostics::line(
            QStringLiteral("%1 cannot be read; it is written anew").arg(trust.filePath()));
    QList<QByteArray> trusted = m_keys;
    trusted += trust.rotatedKeys();
    Result<release::Statement> accepted = release::verify(
        *statement, *signatures, manifest, trusted, trust.highestVersion(), m_clock());
    if (!accepted)
        return accepted.error();

    const qint64 before = trust.highestVersion();
    const int keysBefore = trust.rotatedKeys().size();
    trust.accept(accepted->version, accepted->newKey);
    if (trust.highestVersion() != before || trust.rotatedKeys().size() != keysBefore) {
        QString why;
        if (!trust.save(&why))
            return Error{ErrorCode::ReleaseTrustUnwritable, trust.filePath(), why};
    }
    if (!accepted->newKey.isEmpty() && trust.rotatedKeys().size() != keysBefore)
        diagnostics::line(QStringLiteral("release key %1 is trusted from now on")
                              .arg(release::keyText(accepted->newKey)));
    m_statement = std::move(accepted).value();
    return {};
}

Status ReleaseCheck::loadFiles()
{
    if (m_files)
        return {};
    if (!m_statement)
        return Error{
            ErrorCode::ReleaseFilesMismatch, QStringLiteral("no release was accepted"), {}};
    // The table may be as large as the manifest, but never larger than the statement says.
    const Result<QByteArray> table =
        fetch(release::kFilesName, std::max<qint64>(m_statement->files.length, 1));
    if (!table)
        return table.error();
    if (!m_statement->files.matches(*table))
        return Error{ErrorCode::ReleaseFilesMismatch,
                     QStringLiteral("it is not the one the release names"),
                     {}};
    QString why;
    std::optional<release::FileTable> files = release::parseFiles(*table, &why);
    if (!files)
        return Error{ErrorCode::ReleaseFilesMismatch, why, {}};
    m_files = std::move(files);
    return {};
}

const release::Pin *ReleaseCheck::file(const QString &key) const
{
    if (!m_files)
        return nullptr;
    const auto it = m_files->constFind(key);
    return it == m_files->constEnd() ? nullptr : &it.value();
}
