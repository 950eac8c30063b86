#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "core/result.h"
#include "functional/updater/releasestatement.h"
#include "functional/updater/releasetrust.h"
#include "net/httpclient.h"

// One update check's part in a signed release: fetches the statement and its signatures beside
// the remote manifest, accepts them or says why not, records what the installation has learnt
// (ReleaseTrust), and, when something is to be downloaded, fetches the file table the statement
// pins. Used only when RELEASE_KEYS is set.
class ReleaseCheck
{
public:
    // The current time in seconds since 1970 (tests stand in a clock of their own).
    using Clock = std::function<qint64()>;

    // The remote manifest fetched again: its exact bytes, or why not.
    using ManifestFetch = std::function<Result<QByteArray>()>;

    // The longest a statement may stay valid by default (RELEASE_EXPIRY_LIMIT_DAYS).
    static constexpr int kDefaultLongestExpiryDays = 400;
    // Within this many days of its expiry the accepted release is named in the diagnostics.
    static constexpr qint64 kExpiryWarningSeconds = 14 * 86400;

    ReleaseCheck(HttpClient &http, const HttpOptions &limits, const QString &endpoint,
                 const QList<QByteArray> &keys, Clock clock = {},
                 int longestExpiryDays = kDefaultLongestExpiryDays);

    // Accepts the release that `manifest` (the remote manifest's exact bytes) belongs to, or
    // gives the first reason to refuse it. Nothing is recorded for a refused release. When the
    // manifest is not the one the statement names, both are fetched once more through `again`
    // (a publish may have switched the release between the two requests) before it refuses;
    // manifest() then holds the second manifest.
    Status accept(const QByteArray &manifest, const ManifestFetch &again = {});
    const release::Statement &statement() const { return *m_statement; }
    const QByteArray &manifest() const { return m_manifest; }

    // The file table of the accepted release (fetched once).
    Status loadFiles();
    // The signed length and SHA-256 of a key's file; null when the table does not list it.
    const release::Pin *file(const QString &key) const;
    // Whether the plain file at `path` is, byte for byte, what the table signed for `key`.
    bool holds(const QString &key, const QString &path) const;

    // The most a statement, its signatures or its file table may be: far above what a real
    // release needs, and small enough that a hostile server cannot fill the memory.
    static constexpr qint64 kStatementCap = 64 << 10;

private:
    // GETs of small files beside the manifest: sent together where the connection carries
    // several requests at once (one round trip over HTTP/2), else one after the other on it. The
    // bodies in the order of `names`, or the first failure.
    Result<QList<QByteArray>> fetch(const QList<const char *> &names, qint64 cap);
    // The trust this installation has learnt: the record outside and the witness inside, the
    // higher floor of the two. Either one unreadable is an error: the floor must not be lost.
    Status loadTrust(ReleaseTrust &trust, ReleaseWitness &witness) const;
    // Records an accepted statement in both.
    Status record(ReleaseTrust &trust, ReleaseWitness &witness, const release::Accepted &accepted,
                  const QByteArray &statement, const QByteArray &signatures) const;

    HttpClient &m_http;
    HttpOptions m_limits;
    QString m_endpoint;
    QList<QByteArray> m_keys;
    Clock m_clock;
    qint64 m_longestExpiry;
    QByteArray m_manifest;
    std::optional<release::Statement> m_statement;
    std::optional<release::FileTable> m_files;
};
