#include "functional/updater/checkupdatesthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent>

#include <algorithm>
#include <utility>

#include "core/atomicfile.h"
#include "core/diagnostics.h"
#include "core/messages.h"
#include "core/platformqt.h"
#include "core/settings.h"
#include "core/statepaths.h"
#include "functional/updater/checksums.h"
#include "functional/updater/filesink.h"
#include "functional/updater/handoverrecord.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/partstore.h"
#include "functional/updater/remotemanifest.h"
#include "net/httpclient.h"

namespace
{
bool existsOrIsLink(const QString &path)
{
    return QFileInfo::exists(path) || installpaths::isLink(path);
}
} // namespace

CheckUpdatesThread::CheckUpdatesThread(QObject *window_) : window(window_)
{
    setHeldFileWait({});
}

void CheckUpdatesThread::setHeldFileWait(DownloadBatch::HeldFileWait wait)
{
    if (!wait.pause) {
        // In short steps, so that a stop is heard within one.
        wait.pause = [this](int ms) {
            for (int left = ms; left > 0 && !stopRequested(); left -= 50)
                QThread::msleep(unsigned(std::min(left, 50)));
            return !stopRequested();
        };
    }
    m_heldFileWait = std::move(wait);
}

CheckUpdatesThread::~CheckUpdatesThread() = default;

HttpClient &CheckUpdatesThread::http()
{
    if (!m_http)
        m_http = std::make_unique<HttpClient>(m_cancel);
    return *m_http;
}

HttpOptions CheckUpdatesThread::defaultHttpLimits()
{
    HttpOptions limits;
    limits.totalTimeoutSeconds = HttpClient::kManifestTimeoutSeconds;
    return limits;
}

HttpOptions CheckUpdatesThread::transferOptions() const
{
    HttpOptions options = m_httpLimits;
    options.totalTimeoutSeconds = 0;
    return options;
}

void CheckUpdatesThread::fail(const Error &error)
{
    if (m_failure)
        return;
    m_failure = error;
    failure_reason = messages::text(error);
}

void CheckUpdatesThread::cancel()
{
    m_cancel.cancel();
    requestInterruption();
}

void CheckUpdatesThread::run()
{
    m_failure.reset();
    failure_reason = QString();
    m_toldChecksumsIsDirectory = false;
    m_release.reset();
    m_http = std::make_unique<HttpClient>(m_cancel);

    // What a killed download left beside its target is no file of the build: it goes before
    // anything is hashed (checksums.dat must never list it) or the free space is measured.
    const int leftovers = FileSink::removeLeftovers(QStringLiteral("."));
    if (leftovers)
        diagnostics::line(QStringLiteral("removed %1 unfinished download(s)").arg(leftovers));

    // The settings are not the launcher's to place: they are read where the system keeps them
    // (see Settings). An installation that holds their file would list it, prune it or take a
    // server's file in its place, so no check runs in it.
    const QString settingsFile = Settings::userFile();
    if (!settingsFile.isEmpty() && statepaths::isWithin(settingsFile, QStringLiteral(".")))
        fail({ErrorCode::SettingsInInstallation, QDir::toNativeSeparators(settingsFile),
              QDir::toNativeSeparators(QDir::currentPath())});

    if (!failed())
        local_sums = get_or_create_checksums();
    if (!failed())
        checkforupdates();

    // The client goes with the run, and whatever uses it goes first: the release check holds
    // a reference to it.
    m_release.reset();
    m_http.reset();
    if (stopRequested())
        return; // the window is closing; nobody is left to tell
    if (failed()) {
        emit check_failed_signal(failure_reason);
        return;
    }
    emit signal(QStringLiteral("finished"));
}

void CheckUpdatesThread::checkforupdates()
{
    Updates updates = get_updates();
    if (failed())
        return;
    // The launcher that cannot be put in place keeps its build waiting; the rest of the
    // release is brought up to date without it (updates.list never holds the launcher then).
    if (updates.hand_over_failed)
        emit notice_signal(
            messages::text({ErrorCode::LauncherHandOverFailed, *updates.hand_over_failed, {}}));
    // A signed release's downloads, and a new launcher build waiting to be handed over, are
    // checked against the file table the statement pins.
    if (m_release && (updates.hand_over || !updates.list.isEmpty())) {
        const Status files = m_release->loadFiles();
        if (!files) {
            refuseRelease(files.error());
            return;
        }
        // The new build waiting beside the launcher is handed over only when it is, byte for
        // byte, the one the release signed; otherwise it is fetched again.
        if (updates.hand_over &&
            !m_release->holds(kLauncherKey, installpaths::relativePath(kLauncherBackupKey))) {
            updates.hand_over = false;
            updates.list = QStringList{kLauncherKey};
            updates.update_launcher = true;
        }
    }
    if (updates.hand_over)
        emit launcher_updated_signal(QStringLiteral("go"));
    else if (!updates.list.isEmpty())
        download_updates(updates.list, updates.update_launcher);
}

CheckUpdatesThread::Updates CheckUpdatesThread::get_updates()
{
    const Settings::Value endpoint = Settings::load().serverEndpoint();
    if (!endpoint.ok()) {
        fail({ErrorCode::ServerUnusable, endpoint.error, {}});
        return {};
    }

    HttpClient::Options options = m_httpLimits;
    options.maxBodyBytes = HttpClient::kManifestBodyCap;
    const HttpClient::Response answer =
        http().get(endpoint.value + QStringLiteral("/updates"), options);
    if (stopRequested()) {
        fail({ErrorCode::CheckStopped, {}, {}});
        return {};
    }
    if (!answer.ok()) {
        fail(Error{ErrorCode::ManifestUnreachable, {}, {}}.because(*answer.failure));
        return {};
    }
    if (answer.status < 200 || answer.status >= 300) {
        fail({ErrorCode::ManifestStatus, QString::number(answer.status), {}});
        return {};
    }
    ManifestMap remote;
    const auto parsed = [this, &remote](const QByteArray &body) {
        Result<ManifestMap> read = remotemanifest::parse(body);
        if (!read) {
            fail(Error{ErrorCode::ManifestMalformed, {}, {}}.because(read.error()));
            return false;
        }
        remote = std::move(read).value();
        // Every build lists the launcher. A list without it is not a build (an empty or
        // truncated answer, a misconfigured server), and pruning by it would delete the whole
        // installation.
        if (!remote.contains(kLauncherKey)) {
            fail({ErrorCode::ManifestWithoutLauncher, {}, {}});
            return false;
        }
        return true;
    };
    if (!parsed(answer.body))
        return {};
    QByteArray accepted = answer.body;
    if (!acceptRelease(endpoint.value, &accepted))
        return {};
    if (accepted != answer.body && !parsed(accepted))
        return {};
    remote_sums = std::move(remote);

    prune();
    if (failed())
        return {};
    installpaths::removeEmptyDirectories(QStringLiteral("."));

    keepWantedParts();

    Updates updates;
    // Launcher first: while it is missing or changed nothing else is looked at, since the new
    // launcher may check differently.
    const QString remoteLauncher = remote_sums.value(kLauncherKey);
    if (!launcherIsCurrent(remoteLauncher)) {
        // A new build already waiting beside the running one (a hand-over that was cut short)
        // is handed over as it is, unless handing over that very build has failed before;
        // anything else is fetched again.
        if (DigestValidator::matches(digestOfFile(kLauncherBackupKey), remoteLauncher)) {
            updates.hand_over_failed = failedHandOver(remoteLauncher);
            updates.hand_over = !updates.hand_over_failed;
            if (updates.hand_over)
                return updates;
            // The new build cannot be put in place, maybe for a long time: the player is not
            // left on old game files behind it. The rest is fetched by the installed launcher;
            // the new build keeps waiting as it is, and checksums.dat's launcher line goes on
            // standing for it (see substituteLauncher), so the player's next Check For Updates
            // hands it over again.
        } else {
            m_handOverReport.reset(); // about a build that is no longer the published one
            updates.list.append(kLauncherKey);
            updates.update_launcher = true;
            return updates;
        }
    } else {
        // The running build is the published one: no failed hand-over is left to remember.
        m_handOverReport.reset();
        HandOverRecord().clear();
    }
    for (const ManifestMap::Entry &entry : remote_sums) {
        if (!installpaths::passesConfinement(entry.key) ||
            (updates.hand_over_failed && entry.key == kLauncherKey))
            continue;
        const auto local = local_sums.find(entry.key);
        if (!local || *local != entry.digest)
            updates.list.append(entry.key);
    }
    return updates;
}

// With RELEASE_KEYS set, a check goes on only with a release signed by one of them (or by a key
// that a signed rotation added), naming exactly the manifest just fetched, not older than the
// newest this installation accepted and not expired. Otherwise nothing is pruned or fetched.
bool CheckUpdatesThread::acceptRelease(const QString &endpoint, QByteArray *manifest)
{
    m_release.reset();
    const Settings settings = Settings::load();
    const Result<QList<QByteArray>> keys =
        release::keysFromSetting(settings.releaseKeysText(), settings.source());
    if (!keys)
        return refuseRelease(keys.error());
    if (keys->isEmpty())
        return true;
    const Result<int> longest =
        settings.releaseExpiryLimitDays(ReleaseCheck::kDefaultLongestExpiryDays);
    if (!longest)
        return refuseRelease(longest.error());
    auto check = std::make_unique<ReleaseCheck>(http(), m_httpLimits, endpoint, *keys,
                                                m_releaseClock, *longest);
    const Status accepted = check->accept(*manifest, [this, &endpoint]() -> Result<QByteArray> {
        HttpClient::Options options = m_httpLimits;
        options.maxBodyBytes = HttpClient::kManifestBodyCap;
        const HttpClient::Response again =
            http().get(endpoint + QStringLiteral("/updates"), options);
        if (!again.ok())
            return Error{ErrorCode::ManifestUnreachable, {}, {}}.because(*again.failure);
        if (again.status < 200 || again.status >= 300)
            return Error{ErrorCode::ManifestStatus, QString::number(again.status), {}};
        return again.body;
    });
    *manifest = check->manifest();
    if (stopRequested()) {
        fail({ErrorCode::CheckStopped, {}, {}});
        return false;
    }
    if (!accepted)
        return refuseRelease(accepted.error());
    m_release = std::move(check);
    return true;
}

bool CheckUpdatesThread::refuseRelease(const Error &error)
{
    diagnostics::line(QStringLiteral("release refused: ") + messages::text(error));
    fail(error);
    return false;
}

// checksums.dat's launcher line stands for the waiting .bak while there is one, and outlives a
// hand-over that never happened: only the running executable itself says which build runs.
// Where no launcher file is beside the installation (a launcher started from elsewhere), the
// record is all there is.
bool CheckUpdatesThread::launcherIsCurrent(const QString &remoteDigest)
{
    const QString exe = installpaths::relativePath(kLauncherKey);
    if (fileops::entryAt(exe) != fileops::Entry::File) {
        const auto recorded = local_sums.find(kLauncherKey);
        return recorded && *recorded == remoteDigest;
    }
    return DigestValidator::matches(digestOfFile(kLauncherKey), remoteDigest);
}

// Whether handing over the waiting build (`digest`) is to be left alone, and why: Updater.exe
// has just reported that it could not put it in place, or did so before for this very build
// and the player has not asked to try again. A hand-over that was merely cut short left no
// report and is repeated.
std::optional<QString> CheckUpdatesThread::failedHandOver(const QString &digest)
{
    HandOverRecord record;
    std::optional<QString> report = std::exchange(m_handOverReport, std::nullopt);
    if (report) {
        const Status recorded = record.record(digest, *report);
        if (!recorded)
            diagnostics::notice(messages::text(recorded.error()));
        return report;
    }
    if (m_playerAsked) {
        record.clear();
        return std::nullopt;
    }
    return record.failureFor(digest);
}

// The digest of one plain file, read now (never taken from the cache); null when it is not
// a plain file or cannot be read.
QByteArray CheckUpdatesThread::digestOfFile(const QString &key)
{
    const QString path = installpaths::relativePath(key);
    if (path.isEmpty() || fileops::entryAt(path) != fileops::Entry::File)
        return {};
    const auto hashed = checksums::hashFiles({path}, {}, m_cancel, nullptr);
    return hashed && !hashed->isEmpty() ? hashed->first().digest : QByteArray();
}

// What earlier checks kept of interrupted downloads stays only for files that are still to be
// fetched with the same digest; parts of anything else go now, before they could take the
// space that this check's downloads need.
void CheckUpdatesThread::keepWantedParts()
{
    ManifestMap wanted;
    for (const ManifestMap::Entry &entry : remote_sums) {
        const auto local = local_sums.find(entry.key);
        if (!local || *local != entry.digest)
            wanted.insert(entry.key, entry.digest);
    }
    partStore().tidy(wanted);
}

PartStore CheckUpdatesThread::partStore() const
{
    return m_partStore ? *m_partStore : PartStore::forInstallation();
}

void CheckUpdatesThread::prune()
{
    for (const ManifestMap::Entry &entry : local_sums) {
        if (remote_sums.contains(entry.key))
            continue;
        diagnostics::line(entry.key);
        // The updater, the token file and the witness of accepted releases are never the
        // build's. A collection that found the previous checksums.dat lists it, and it goes
        // like any other unlisted file: the next check builds it again (from the digest cache,
        // so without reading the installation).
        if (entry.key == QLatin1String("./Updater.exe") ||
            entry.key == QLatin1String("./refresh.dat") ||
            entry.key == QLatin1String("./") + ReleaseWitness::fileName() ||
            !installpaths::passesConfinement(entry.key))
            continue;
        const QString path = installpaths::relativePath(entry.key);
        if (path.isEmpty() || !existsOrIsLink(path))
            continue;
        // Never through a link: a key must not reach outside the installation.
        if (!installpaths::isSafeTarget(entry.key))
            continue;
        // A directory is not a file of the build; deleting it could take a whole tree.
        if (QFileInfo(path).isDir() && !installpaths::isLink(path))
            continue;
        if (stopRequested()) {
            fail({ErrorCode::CheckStopped, {}, {}});
            return;
        }
        QFile file(path);
        if (!file.remove()) {
            fail({ErrorCode::PruneFailed, entry.key, file.errorString()});
            return;
        }
    }
}

DigestCache &CheckUpdatesThread::digestCache()
{
    // One cache per installation: a worker that finds itself in another working directory
    // (tests do that) starts from that installation's stored cache.
    const QString root = QFileInfo(QStringLiteral(".")).canonicalFilePath();
    if (!m_digests || m_digests->installRoot() != root) {
        m_digests = std::make_unique<DigestCache>(QStringLiteral("."));
        m_digests->load();
    }
    return *m_digests;
}

ManifestMap CheckUpdatesThread::get_checksums()
{
    const QString name = checksums::fileName();
    QFile file(name);
    // Only a file (or a link to one) is read: opening a pipe would wait for a writer forever,
    // and a device may never end.
    if (!QFileInfo(name).isFile()) {
        fail(Error{ErrorCode::ChecksumsUnreadable, name, QStringLiteral("it is not a file")});
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        fail(Error{ErrorCode::ChecksumsUnreadable, name, file.errorString()});
        return {};
    }
    return checksums::parse(file.readAll());
}

ManifestMap CheckUpdatesThread::collect_checksums()
{
    emit change_status_text(QStringLiteral("Updating client"));
    const QStringList paths = checksums::walkFiles();
    const int total = paths.size();
    emit change_progress_bar_visibility(true);
    emit change_progress_bar(0, total);

    DigestCache &cache = digestCache();
    // On FAT and exFAT a file rewritten in place with its modification time set back keeps its
    // whole identity, so a cached digest could outlive the content it was taken from: there
    // the cache is still kept up to date, but nothing is taken from it.
    const fileidentity::FileSystemKind kind =
        m_fileSystemKind ? m_fileSystemKind() : fileidentity::fileSystemKind(".");
    const DigestCache *reuse = fileidentity::identityTellsChanges(kind) ? &cache : nullptr;
    // A stop asked of the thread itself reaches the hashing through the worker's token.
    const auto hashed = checksums::hashFiles(
        paths,
        [&](int index, const checksums::FileDigest &) {
            if (isInterruptionRequested())
                m_cancel.cancel();
            else
                emit change_progress_bar(index + 1, total);
        },
        m_cancel, reuse);
    if (!hashed) {
        // The previous checksums.dat stays as it was.
        fail(hashed.error().code == ErrorCode::Cancelled ? Error{ErrorCode::CheckStopped, {}, {}}
                                                         : hashed.error());
        return {};
    }

    // The cache now holds exactly the files just found, each as it was read (or found
    // unchanged): files that have gone take their entries with them. It is written while the
    // manifest is built and written, which neither reads nor changes it.
    cache.replaceAll(cacheEntries(paths, *hashed, cache));
    QFuture<bool> cacheSaved = QtConcurrent::run([&cache] { return cache.save(); });
    ManifestMap sums = manifestOf(paths, *hashed);
    const bool recorded = recordChecksums(sums);
    cacheSaved.waitForFinished();
    return recorded ? sums : ManifestMap();
}

QHash<QString, DigestCache::Entry>
CheckUpdatesThread::cacheEntries(const QStringList &paths,
                                 const QVector<checksums::FileDigest> &hashed,
                                 const DigestCache &cache)
{
    QHash<QString, DigestCache::Entry> entries;
    entries.reserve(paths.size());
    m_filesHashed = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const checksums::FileDigest &file = hashed.at(i);
        if (file.digest.isNull())
            continue;
        if (!file.reused)
            ++m_filesHashed;
        const DigestCache::Entry *known = file.reused ? cache.find(paths.at(i)) : nullptr;
        entries.insert(paths.at(i),
                       known ? *known
                             : DigestCache::Entry{file.identity, file.recordedNs, file.digest});
    }
    return entries;
}

ManifestMap CheckUpdatesThread::manifestOf(const QStringList &paths,
                                           const QVector<checksums::FileDigest> &hashed)
{
    ManifestMap sums;
    sums.reserve(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        const checksums::FileDigest &file = hashed.at(i);
        // A file that cannot be read (another account's, say) is no reason to give up the
        // whole manifest: it is left out, and a key of the build that it stands for counts as
        // missing, so the next check fetches it.
        if (file.digest.isNull()) {
            diagnostics::line(QStringLiteral("%1: cannot be read, left out of %2 (%3)")
                                  .arg(paths.at(i), checksums::fileName(), file.error));
            continue;
        }
        sums.insert(ManifestKey::slashed(paths.at(i)), QString::fromLatin1(file.digest));
    }
    substituteLauncher(sums);
    return sums;
}

// Only now, with every file hashed, is the old checksums.dat given up. False when the check
// has failed for it.
bool CheckUpdatesThread::recordChecksums(const ManifestMap &sums)
{
    if (fileops::entryAt(checksums::fileName()) == fileops::Entry::Directory) {
        // Never deleted for the player: a folder may hold anything. The check goes on with
        // the digests just made; only the record of them is missing until the folder goes.
        tellChecksumsIsDirectory();
        return true;
    }
    return saveChecksums(sums);
}

bool CheckUpdatesThread::saveChecksums(const ManifestMap &sums)
{
    const QString name = checksums::fileName();
    QByteArray content;
    content.reserve(sums.size() * 80);
    for (const ManifestMap::Entry &entry : sums)
        content += checksums::formatLine(entry.key, entry.digest);
    QString reason;
    if (content.isEmpty()) {
        if (fileops::entryAt(name) == fileops::Entry::None || QFile::remove(name))
            return true;
        reason = QStringLiteral("it cannot be removed");
    } else {
        // Written beside it, then renamed over it: whoever reads (or kills) the launcher at
        // any moment finds the old list or the new one, never a cut one.
        if (atomicfile::write(name, content, atomicfile::Access::Usual, &reason))
            return true;
    }
    fail({ErrorCode::ChecksumsUnwritable, name, reason});
    // An old list would pass for the current one: without the file the next check hashes the
    // installation again.
    QFile::remove(name);
    return false;
}

bool CheckUpdatesThread::forgetBeforeReplacing(const QStringList &keys)
{
    const QString name = checksums::fileName();
    if (fileops::entryAt(name) == fileops::Entry::Directory)
        return true; // nothing is recorded there
    // The launcher's own line stands for the running executable, which a batch never replaces,
    // or for a waiting .bak, which it may.
    const bool launcherLineMayBeBak =
        fileops::entryAt(installpaths::relativePath(kLauncherBackupKey)) != fileops::Entry::None;
    QSet<QString> replaced(keys.begin(), keys.end());
    if (!launcherLineMayBeBak)
        replaced.remove(kLauncherKey);
    ManifestMap kept;
    for (const ManifestMap::Entry &entry : local_sums)
        if (!replaced.contains(entry.key))
            kept.insert(entry.key, entry.digest);
    if (kept.size() == local_sums.size())
        return true;
    return saveChecksums(kept);
}

void CheckUpdatesThread::substituteLauncher(ManifestMap &sums)
{
    // While a new launcher build waits beside the running one, it stands as the launcher: the
    // hand-over to Updater.exe puts it in place.
    const auto backup = sums.find(kLauncherBackupKey);
    if (backup) {
        const QString digest = *backup;
        sums.remove(kLauncherBackupKey);
        sums.insert(kLauncherKey, digest);
    }
}

void CheckUpdatesThread::tellChecksumsIsDirectory()
{
    if (m_toldChecksumsIsDirectory)
        return;
    m_toldChecksumsIsDirectory = true;
    const Error error{ErrorCode::ChecksumsIsDirectory,
                      QDir::toNativeSeparators(QFileInfo(checksums::fileName()).absoluteFilePath()),
                      {}};
    diagnostics::notice(messages::text(error));
    emit notice_signal(messages::text(error));
}

ManifestMap CheckUpdatesThread::get_or_create_checksums()
{
    const QString name = checksums::fileName();
    switch (fileops::entryAt(name)) {
    case fileops::Entry::None:
        break;
    case fileops::Entry::File:
        return get_checksums();
    case fileops::Entry::Directory:
        tellChecksumsIsDirectory();
        break;
    case fileops::Entry::Link:
        if (QFileInfo(name).isFile())
            return get_checksums();
        [[fallthrough]];
    case fileops::Entry::Other: {
        // The name is the launcher's own: a pipe, a socket, a device or a link that leads to
        // no file holds no manifest, and reading it could wait forever. It goes, and the
        // manifest is built anew.
        diagnostics::line(
            QStringLiteral("%1 is not a file; it is removed and built again").arg(name));
        QFile odd(name);
        if (!odd.remove()) {
            fail(Error{ErrorCode::ChecksumsReplaceFailed, name, odd.errorString()});
            return {};
        }
        break;
    }
    }
    return collect_checksums();
}

void CheckUpdatesThread::download_updates(const QStringList &updates_list, bool update_launcher)
{
    // Every file the batch verifies keeps the digest it was verified against, so the collection
    // after the batch reads none of them again.
    DigestCache &digests = digestCache();
    DownloadBatch batch(*this, m_http.get(),
                        [this, &digests](const QString &relativePath, const QByteArray &md5Hex) {
                            digests.recordWritten(relativePath, md5Hex);
                            if (m_commitHook)
                                m_commitHook(relativePath, md5Hex);
                        });
    batch.run(updates_list, update_launcher);
}

void CheckUpdatesThread::decrease_threads()
{
    current_threads.fetchAndSubOrdered(1);
}
