#include "functional/updater/checkupdatesthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "core/atomicfile.h"
#include "core/diagnostics.h"
#include "core/messages.h"
#include "core/platformqt.h"
#include "core/settings.h"
#include "core/statepaths.h"
#include "functional/updater/checksums.h"
#include "functional/updater/downloadbatch.h"
#include "functional/updater/downloadthread.h"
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

CheckUpdatesThread::CheckUpdatesThread(QObject *window_) : window(window_) {}

CheckUpdatesThread::~CheckUpdatesThread() = default;

HttpClient &CheckUpdatesThread::http()
{
    if (!m_http)
        m_http = std::make_unique<HttpClient>(m_cancel);
    return *m_http;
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
    const QMutexLocker lock(&m_slotLock);
    m_slotFreed.wakeAll();
}

void CheckUpdatesThread::run()
{
    m_failure.reset();
    failure_reason = QString();
    m_toldChecksumsIsDirectory = false;
    m_release.reset();
    m_http = std::make_unique<HttpClient>(m_cancel);
    // One cap for every request of the check together. A value that cannot be read is no
    // reason to hold back the update: it goes on without a cap, and the player is told.
    const Result<qint64> rateCap = Settings::load().maxDownloadRate();
    if (!rateCap)
        emit notice_signal(messages::text(rateCap.error()));
    m_http->setRateCap(rateCap ? *rateCap : 0);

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
        fail(Error{ErrorCode::ServerUnusable, {}, {}}.because(*endpoint.failure));
        return {};
    }

    HttpClient::Options options = m_env.httpLimits;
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
            // standing for it (see ChecksumsFile::substituteLauncher), so the player's next Check
            // For Updates hands it over again.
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
    auto check = std::make_unique<ReleaseCheck>(http(), m_env.httpLimits, endpoint, *keys,
                                                m_env.releaseClock, *longest);
    const Status accepted = check->accept(*manifest, [this, &endpoint]() -> Result<QByteArray> {
        HttpClient::Options options = m_env.httpLimits;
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
    m_env.parts().tidy(wanted);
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
    return m_checksums.digestCache();
}

ManifestMap CheckUpdatesThread::get_checksums()
{
    Result<ManifestMap> listed = m_checksums.read();
    if (!listed) {
        fail(listed.error());
        return {};
    }
    return std::move(listed).value();
}

ManifestMap CheckUpdatesThread::collect_checksums()
{
    emit change_status_text(QStringLiteral("Updating client"));
    const QStringList paths = checksums::walkFiles();
    const int total = int(paths.size());
    emit change_progress_bar_visibility(true);
    emit change_progress_bar(0, total);
    // A stop asked of the thread itself reaches the hashing through the worker's token.
    Result<ManifestMap> sums = m_checksums.collect(
        paths, m_env.installationFileSystem(),
        [&](int index) {
            if (isInterruptionRequested())
                m_cancel.cancel();
            else
                emit change_progress_bar(index + 1, total);
        },
        m_cancel);
    if (!sums) {
        fail(sums.error().code == ErrorCode::Cancelled ? Error{ErrorCode::CheckStopped, {}, {}}
                                                       : sums.error());
        return {};
    }
    if (ChecksumsFile::isDirectory())
        tellChecksumsIsDirectory();
    return std::move(sums).value();
}

bool CheckUpdatesThread::forgetBeforeReplacing(const QStringList &keys)
{
    const Status forgotten = m_checksums.forget(local_sums, keys);
    if (!forgotten)
        fail(forgotten.error());
    return forgotten.ok();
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

// The protocol's steps of a batch: the sizes and the disk budget, checksums.dat forgetting the
// keys, each key in its turn once a slot is free, the collection, one notice for the keys that
// failed and, when the batch brought a new launcher, the hand-over.
void CheckUpdatesThread::download_updates(const QStringList &updates_list, bool update_launcher)
{
    // A batch started outside run() (a test's) has a client of its own.
    std::unique_ptr<HttpClient> ownHttp;
    HttpClient *client = m_http.get();
    if (!client)
        client = (ownHttp = std::make_unique<HttpClient>(m_cancel)).get();
    m_view = {};
    total_size = 0;
    const std::unique_ptr<DownloadBatch> batch = newBatch(*client);

    emit change_progress_bar_visibility(true);
    if (!batch->prepare(updates_list) || isInterruptionRequested())
        return;
    if (!forgetBeforeReplacing(updates_list))
        return;
    current_size = 0;
    // The bar's maximum is an int; a larger batch starts on the percent scale of its pieces.
    sendProgress(0, total_size > INT_MAX ? 100 : int(total_size));
    sendStatus();

    bool launcherAccepted = false;
    for (const QString &key : updates_list) {
        if (!waitForFreeSlot())
            return;
        current_threads.ref();
        DownloadThread download(this, batch.get());
        connect(&download, &DownloadThread::stopsignal, this,
                &CheckUpdatesThread::decrease_threads);
        if (download.run(key) && key == kLauncherKey)
            launcherAccepted = true;
    }
    if (isInterruptionRequested())
        return;

    collect_checksums();
    reportFailures(int(updates_list.size()));
    if (update_launcher && launcherAccepted)
        emit launcher_updated_signal(QStringLiteral("go"));
}

std::unique_ptr<DownloadBatch> CheckUpdatesThread::newBatch(HttpClient &http)
{
    DownloadBatch::Events events;
    events.expected = [this](qint64 delta) { batchExpects(delta); };
    events.received = [this](qint64 bytes) { batchReceived(bytes); };
    events.holderWait = [this](const Error &waiting) {
        emit change_status_text(messages::text(waiting));
    };
    // The download status comes back, whatever the outcome.
    events.holderWaitOver = [this] {
        m_view.statusSent = false;
        sendStatus();
    };
    events.wontFit = [this](const Error &notice) { emit notice_signal(messages::text(notice)); };
    events.failed = [this](const QString &key, const Error &failure) {
        ++m_view.failed;
        if (!m_view.firstProblem)
            m_view.firstProblem = failure;
        if (key == kLauncherKey)
            m_view.launcherFailed = true;
    };
    // Every file the batch verifies keeps the digest it was verified against, so the collection
    // after the batch reads none of them again.
    events.committed = [this, &digests = digestCache()](const QString &relativePath,
                                                        const QByteArray &md5Hex) {
        digests.recordWritten(relativePath, md5Hex);
        if (m_env.commitHook)
            m_env.commitHook(relativePath, md5Hex);
    };
    events.stopRequested = [this] { return isInterruptionRequested(); };
    return std::make_unique<DownloadBatch>(m_env, remote_sums, m_release.get(), http,
                                           std::move(events));
}

// Waits while more than max_threads finished downloads still have their decrease_threads call
// queued on the GUI thread (with many small files the GUI thread often lags a few files behind).
// decrease_threads wakes the wait; the bound only makes sure a stop asked of the thread itself
// is heard. False when the check is being stopped.
bool CheckUpdatesThread::waitForFreeSlot()
{
    constexpr unsigned long kStopLookMs = 100;
    QMutexLocker lock(&m_slotLock);
    while (current_threads.loadAcquire() > max_threads && !isInterruptionRequested())
        m_slotFreed.wait(&m_slotLock, kStopLookMs);
    return !isInterruptionRequested();
}

void CheckUpdatesThread::decrease_threads()
{
    const QMutexLocker lock(&m_slotLock);
    current_threads.fetchAndSubOrdered(1);
    m_slotFreed.wakeAll();
}

void CheckUpdatesThread::batchExpects(qint64 delta)
{
    total_size = std::clamp<qint64>(total_size + delta, 0, DownloadBatch::kSizeLimit);
}

// Counts received bytes in pieces of kPiece, sending the status text and the bar's percent of
// the batch (cut toward zero) after each. While no size is known the bar stays as the batch
// began it, at (0, 0), which the window shows as busy; more bytes than announced hold it at 100.
void CheckUpdatesThread::batchReceived(qint64 bytes)
{
    constexpr qint64 kPiece = 2048;
    for (qint64 offset = 0; offset < bytes; offset += kPiece) {
        current_size += std::min(kPiece, bytes - offset);
        sendStatus();
        if (total_size <= 0) {
            sendProgress(0, 0);
            continue;
        }
        const double percent = double(current_size) / double(total_size) * 100.0;
        const int value = int(std::min(100.0, std::max(0.0, std::trunc(percent))));
        m_view.highestPercent = std::max(m_view.highestPercent, value);
        sendProgress(m_view.highestPercent, 100);
    }
}

void CheckUpdatesThread::sendStatus()
{
    constexpr qint64 kMegabyte = 1048576;
    const qint64 current = current_size / kMegabyte;
    const qint64 total = total_size / kMegabyte;
    if (m_view.statusSent && current == m_view.sentCurrentMb && total == m_view.sentTotalMb)
        return;
    m_view.statusSent = true;
    m_view.sentCurrentMb = current;
    m_view.sentTotalMb = total;
    emit change_status_text(
        QStringLiteral("Downloading updates %1 / %2 MB").arg(current).arg(total));
}

void CheckUpdatesThread::sendProgress(int value, int maximum)
{
    if (m_view.progressSent && value == m_view.sentValue && maximum == m_view.sentMaximum)
        return;
    m_view.progressSent = true;
    m_view.sentValue = value;
    m_view.sentMaximum = maximum;
    emit change_progress_bar(value, maximum);
}

void CheckUpdatesThread::reportFailures(int keys)
{
    if (!m_view.failed)
        return;
    Error notice{ErrorCode::DownloadsFailedOne, {}, {}};
    if (m_view.launcherFailed && keys == 1)
        notice.code = ErrorCode::LauncherDownloadFailed;
    else if (m_view.failed > 1)
        notice = {ErrorCode::DownloadsFailedMany, QString::number(m_view.failed), {}};
    emit notice_signal(messages::text(notice.because(*m_view.firstProblem)));
}
