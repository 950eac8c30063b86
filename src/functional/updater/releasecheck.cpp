#include "functional/updater/releasecheck.h"

#include <QDateTime>
#include <QFileInfo>

#include <vector>

#include "core/diagnostics.h"
#include "core/platformqt.h"
#include "functional/updater/sha256.h"

ReleaseCheck::ReleaseCheck(HttpClient &http, const HttpOptions &limits, const QString &endpoint,
                           const QList<QByteArray> &keys, Clock clock)
    : m_http(http), m_limits(limits), m_endpoint(endpoint), m_keys(keys), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentSecsSinceEpoch(); };
}

Result<QList<QByteArray>> ReleaseCheck::fetch(const QList<const char *> &names, qint64 cap)
{
    struct Part {
        QByteArray body;
        long status = 0;
        bool tooLong = false;
        HttpClient::StreamId stream = 0;
    };
    // Over HTTP/1.1 requests sent together would each wait for a connection of their own (the
    // benchmark shows it: ten milliseconds and more); one after the other they reuse the
    // manifest's at once.
    if (!m_http.multiplexing()) {
        HttpOptions options = m_limits;
        options.maxBodyBytes = cap;
        QList<QByteArray> bodies;
        for (const char *name : names) {
            const HttpClient::Response answer =
                m_http.get(m_endpoint + QLatin1Char('/') + QLatin1String(name), options);
            if (!answer.ok())
                return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name), answer.error};
            if (answer.status < 200 || answer.status >= 300)
                return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name),
                             QStringLiteral("HTTP status %1").arg(answer.status)};
            bodies.append(answer.body);
        }
        return bodies;
    }
    std::vector<Part> parts(size_t(names.size()));
    for (int i = 0; i < names.size(); ++i) {
        Part &part = parts[size_t(i)];
        part.stream = m_http.startStream(
            m_endpoint + QLatin1Char('/') + QLatin1String(names[i]),
            [&part](long status, const HttpClient::Headers &) {
                part.status = status;
                return status >= 200 && status < 300;
            },
            [&part, cap](const char *data, size_t size) {
                if (qint64(part.body.size()) + qint64(size) > cap) {
                    part.tooLong = true;
                    return false;
                }
                part.body.append(data, int(size));
                return true;
            },
            m_limits);
    }
    std::vector<HttpClient::Response> answers;
    answers.reserve(parts.size());
    for (Part &part : parts)
        answers.push_back(m_http.finishStream(part.stream));
    QList<QByteArray> bodies;
    for (int i = 0; i < names.size(); ++i) {
        const Part &part = parts[size_t(i)];
        const QString name = QLatin1String(names[i]);
        if (part.tooLong)
            return Error{ErrorCode::ReleaseUnreachable, name,
                         QStringLiteral("larger than %1 bytes").arg(cap)};
        if (part.status != 0 && (part.status < 200 || part.status >= 300))
            return Error{ErrorCode::ReleaseUnreachable, name,
                         QStringLiteral("HTTP status %1").arg(part.status)};
        if (!answers[size_t(i)].ok())
            return Error{ErrorCode::ReleaseUnreachable, name, answers[size_t(i)].error};
        bodies.append(part.body);
    }
    return bodies;
}

Status ReleaseCheck::accept(const QByteArray &manifest)
{
    m_statement.reset();
    m_files.reset();
    const Result<QList<QByteArray>> fetched =
        fetch({release::kStatementName, release::kSignaturesName}, kStatementCap);
    if (!fetched)
        return fetched.error();
    const QByteArray &statement = fetched->at(0);
    const QByteArray &signatures = fetched->at(1);

    ReleaseTrust trust;
    if (!trust.load())
        diagnostics::line(
            QStringLiteral("%1 cannot be read; it is written anew").arg(trust.filePath()));
    QList<QByteArray> trusted = m_keys;
    trusted += trust.rotatedKeys();
    Result<release::Statement> accepted = release::verify(statement, signatures, manifest, trusted,
                                                          trust.highestVersion(), m_clock());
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
    const Result<QList<QByteArray>> fetched =
        fetch({release::kFilesName}, std::max<qint64>(m_statement->files.length, 1));
    if (!fetched)
        return fetched.error();
    const QByteArray &table = fetched->first();
    if (!m_statement->files.matches(table))
        return Error{ErrorCode::ReleaseFilesMismatch,
                     QStringLiteral("it is not the one the release names"),
                     {}};
    QString why;
    std::optional<release::FileTable> files = release::parseFiles(table, &why);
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

bool ReleaseCheck::holds(const QString &key, const QString &path) const
{
    const release::Pin *pin = file(key);
    return pin && !path.isEmpty() && fileops::entryAt(path) == fileops::Entry::File &&
           QFileInfo(path).size() == pin->length && Sha256::hexOfFile(path) == pin->sha256;
}
