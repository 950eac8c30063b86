/*
 * Decides whether a release may be installed by checking its manifest against a signed statement
 * and the records of releases accepted before. accept has to come first: it fetches the statement
 * and signatures, verifies them under rules drawn from two merged records, saves the outcome, and
 * only then keeps the statement. loadFiles needs that statement to fetch and check the file table.
 * file and holds answer from the table, so they find nothing until it is loaded.
 */
#include "functional/updater/releasecheck.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <vector>

#include "core/diagnostics.h"
#include "core/platformqt.h"
#include "functional/updater/sha256.h"

// The longest expiry comes in days and is held in seconds, the unit of the clock: 30 days become
// 30 * 86400 = 2592000. An empty clock is replaced by the system's, so a caller may supply its own
// time.
ReleaseCheck::ReleaseCheck(HttpClient &http, const HttpOptions &limits, const QString &endpoint,
                           const QList<QByteArray> &keys, Clock clock, int longestExpiryDays)
    : m_http(http), m_limits(limits), m_endpoint(endpoint), m_keys(keys), m_clock(std::move(clock)),
      m_longestExpiry(qint64(longestExpiryDays) * 86400)
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentSecsSinceEpoch(); };
}

// Bodies come back in the order of names, all or none: one failure turns the whole result into an
// Error. The cap bounds each body by itself, not their sum.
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
                return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name), {}}.because(
                    *answer.failure);
            if (answer.status < 200 || answer.status >= 300)
                return Error{ErrorCode::ReleaseUnreachable, QLatin1String(name),
                             QStringLiteral("HTTP status %1").arg(answer.status)};
            bodies.append(answer.body);
        }
        return bodies;
    }
    // Sized once, before any stream starts: the callbacks hold references to these elements, which
    // a growing vector would move.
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
                // Tested before appending, so the body held never exceeds the cap. With a cap of
                // 100 and 90 bytes held, a block of 10 is kept and a block of 11 stops the stream.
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
    // Every stream is finished before any result is judged. Returning at the first failure would
    // leave other streams with callbacks into parts that no longer exist.
    for (Part &part : parts)
        answers.push_back(m_http.finishStream(part.stream));
    QList<QByteArray> bodies;
    for (int i = 0; i < names.size(); ++i) {
        const Part &part = parts[size_t(i)];
        const QString name = QLatin1String(names[i]);
        // What the callbacks saw is tested before the client's own failure, so an oversized body
        // or a bad status is reported as just that. A status of 0 means the header callback never
        // ran, and the client's failure then gives the reason.
        if (part.tooLong)
            return Error{ErrorCode::ReleaseUnreachable, name,
                         QStringLiteral("larger than %1 bytes").arg(cap)};
        if (part.status != 0 && (part.status < 200 || part.status >= 300))
            return Error{ErrorCode::ReleaseUnreachable, name,
                         QStringLiteral("HTTP status %1").arg(part.status)};
        if (!answers[size_t(i)].ok())
            return Error{ErrorCode::ReleaseUnreachable, name, {}}.because(
                *answers[size_t(i)].failure);
        bodies.append(part.body);
    }
    return bodies;
}

// Loads both records and merges the replayed witness into trust, so that the higher version floor
// applies even when one record lags behind. A failure to load or replay either one ends the check.
// The merge changes only the object in memory.
Status ReleaseCheck::loadTrust(ReleaseTrust &trust, ReleaseWitness &witness) const
{
    if (Status loaded = trust.load(); !loaded)
        return loaded;
    if (Status loaded = witness.load(); !loaded)
        return loaded;
    const Result<ReleaseTrust> witnessed = witness.replay(m_keys);
    if (!witnessed)
        return witnessed.error();
    const QString witnessPath = ReleaseWitness::shownPath();
    if (witnessed->highestVersion() > trust.highestVersion())
        diagnostics::line(
            QStringLiteral("%1 holds version %2 and %3 only %4; the higher one stands")
                .arg(witnessPath, QString::number(witnessed->highestVersion()), trust.filePath(),
                     QString::number(trust.highestVersion())));
    trust.merge(*witnessed);
    return {};
}

// Enters an accepted release in both records, writing each one when its content changed; the
// outside record is also written when its file is missing. The outside record goes first, and if
// saving it fails the witness is left untouched.
Status ReleaseCheck::record(ReleaseTrust &trust, ReleaseWitness &witness,
                            const release::Accepted &accepted, const QByteArray &statement,
                            const QByteArray &signatures) const
{
    const ReleaseTrust before = trust;
    trust.accept(accepted.statement.version, accepted.statement.newKey, accepted.retired);
    // Installed where every folder for the outside record lies inside the installation (the
    // data folder itself, the profile): the witness beside checksums.dat alone keeps the floor,
    // rather than every check being refused for a record that can never be written.
    if (trust.filePath().isEmpty())
        diagnostics::line(QStringLiteral("no folder outside the installation for the record of "
                                         "accepted releases; the installation's own witness "
                                         "keeps it"));
    else if (trust.highestVersion() != before.highestVersion() ||
             trust.rotatedKeys() != before.rotatedKeys() ||
             trust.retiredKeys() != before.retiredKeys() || !QFileInfo::exists(trust.filePath())) {
        if (Status saved = trust.save(); !saved)
            return saved;
    }
    const QList<ReleaseWitness::Block> witnessed = witness.blocks();
    witness.record(statement, signatures, m_keys);
    if (witness.blocks() != witnessed) {
        if (Status saved = witness.save(); !saved)
            return saved;
    }
    if (trust.rotatedKeys().size() > before.rotatedKeys().size())
        diagnostics::line(QStringLiteral("release key %1 is trusted from now on")
                              .arg(release::keyText(accepted.statement.newKey)));
    for (const QByteArray &key : accepted.retired)
        diagnostics::line(
            QStringLiteral("release key %1 is retired; versions count anew from %2")
                .arg(release::keyText(key), QString::number(accepted.statement.version)));
    return {};
}

// Drops the previous statement and table at once, so a refused release leaves nothing of an
// earlier one for loadFiles or file to use. Without a callback in again, a manifest mismatch is
// final at the first look.
Status ReleaseCheck::accept(const QByteArray &manifest, const ManifestFetch &again)
{
    m_statement.reset();
    m_files.reset();
    m_manifest = manifest;
    ReleaseTrust trust;
    ReleaseWitness witness;
    Status loaded = loadTrust(trust, witness);
    if (!loaded)
        return loaded;
    // Built once from the state before this release; the second verification below is held to the
    // same rules.
    const release::Trust rules{trust.trustedKeys(m_keys), trust.retiredKeys(),
                               trust.highestVersion(), m_longestExpiry};

    Result<QList<QByteArray>> fetched =
        fetch({release::kStatementName, release::kSignaturesName}, kStatementCap);
    if (!fetched)
        return fetched.error();
    Result<release::Accepted> accepted =
        release::verify(fetched->at(0), fetched->at(1), m_manifest, rules, m_clock());
    if (!accepted && accepted.error().code == ErrorCode::ReleaseManifestMismatch && again) {
        // A publish switches the manifest and the statement together, but a check may read one
        // before the switch and the other after it: one more look at both tells a release that
        // is changing from one that disagrees with itself.
        diagnostics::line(QStringLiteral(
            "the manifest is not the one the release statement names; both are fetched again"));
        const Result<QByteArray> second = again();
        if (!second)
            return second.error();
        // Copied because the next fetch overwrites the statement that the comparison below needs.
        const QList<QByteArray> first = *fetched;
        fetched = fetch({release::kStatementName, release::kSignaturesName}, kStatementCap);
        if (!fetched)
            return fetched.error();
        // If manifest and statement both come back byte for byte as before and still disagree, the
        // mismatch stands. If either one changed and they still disagree, the answer is
        // ReleaseChanging. The signatures do not count in this comparison.
        const bool same = *second == m_manifest && fetched->at(0) == first.at(0);
        m_manifest = *second;
        accepted = release::verify(fetched->at(0), fetched->at(1), m_manifest, rules, m_clock());
        if (!accepted && accepted.error().code == ErrorCode::ReleaseManifestMismatch && !same)
            return Error{ErrorCode::ReleaseChanging, {}, {}};
    }
    if (!accepted)
        return accepted.error();

    // Recorded before the statement is kept: if a record cannot be saved, accept fails with no
    // statement set, and loadFiles then refuses.
    Status recorded = record(trust, witness, *accepted, fetched->at(0), fetched->at(1));
    if (!recorded)
        return recorded;
    // Whole hours are shown, rounded down: 7199 seconds left read as 1 hour.
    const qint64 left = accepted->statement.expires - m_clock();
    if (left < kExpiryWarningSeconds)
        diagnostics::line(
            QStringLiteral("the accepted release (version %1) expires on %2, in %3 hour(s): "
                           "launchers refuse it from then on unless the studio renews it")
                .arg(QString::number(accepted->statement.version),
                     QDateTime::fromSecsSinceEpoch(accepted->statement.expires, Qt::UTC)
                         .toString(Qt::ISODate),
                     QString::number(left / 3600)));
    m_statement = std::move(accepted).value().statement;
    return {};
}

// A table already loaded is kept until the next accept, so repeated calls cost no request. After a
// failure m_files stays empty and the next call fetches again. The cap passed to fetch is the
// stated length, or 1 when that length is 0.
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
    // The raw bytes are matched against the accepted statement before parsing, so parseFiles only
    // meets a table the statement names.
    if (!m_statement->files.matches(table))
        return Error{ErrorCode::ReleaseFilesMismatch,
                     QStringLiteral("it is not the one the release names"),
                     {}};
    Result<release::FileTable> files = release::parseFiles(table);
    if (!files)
        return Error{ErrorCode::ReleaseFilesMismatch, {}, {}}.because(files.error());
    m_files = std::move(files).value();
    return {};
}

// Null means either that no table is loaded or that the table lacks this exact key; the lookup
// does not change separators or case. The pointer leads into m_files, so it must not be kept
// across another accept.
const release::Pin *ReleaseCheck::file(const QString &key) const
{
    if (!m_files)
        return nullptr;
    const auto it = m_files->constFind(key);
    return it == m_files->constEnd() ? nullptr : &it.value();
}

// The tests run from cheap to costly: the file is hashed only when it is a plain file of the
// pinned length. A file that cannot be read is compared as an empty digest.
bool ReleaseCheck::holds(const QString &key, const QString &path) const
{
    const release::Pin *pin = file(key);
    return pin && !path.isEmpty() && fileops::entryAt(path) == fileops::Entry::File &&
           QFileInfo(path).size() == pin->length &&
           Sha256::hexOfFile(path).value_or({}) == pin->sha256;
}
