#pragma once

#include <QAtomicInt>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/canceltoken.h"
#include "core/result.h"
#include "functional/updater/checksumsfile.h"
#include "functional/updater/digestcache.h"
#include "functional/updater/downloadbatch.h"
#include "functional/updater/manifestkey.h"
#include "functional/updater/manifestmap.h"
#include "functional/updater/partstore.h"
#include "functional/updater/releasecheck.h"
#include "functional/updater/updateenvironment.h"
#include "net/httpclient.h"

// The update worker: one run of it is one update check. It reaches the window only through
// its signals, which Qt queues to the GUI thread; it knows the window only as the object that
// owns it.
class CheckUpdatesThread : public QThread
{
    Q_OBJECT
public:
    explicit CheckUpdatesThread(QObject *window);
    ~CheckUpdatesThread() override;

    // The launcher's manifest key, and the key of the new build saved beside it until
    // Updater.exe puts it in place.
    static inline const QString kLauncherKey = QLatin1String(ManifestKey::kLauncher);
    static inline const QString kLauncherBackupKey = QLatin1String(ManifestKey::kLauncherBackup);

    QObject *window;
    qint64 current_size = 0;
    ManifestMap local_sums;
    qint64 total_size = 0;
    QAtomicInt current_threads{0};
    int max_threads = 5;
    ManifestMap remote_sums;

    void checkforupdates();
    struct Updates {
        QStringList list;
        bool update_launcher = false;
        // The new launcher build is already in place as TavroluneLauncher.bak: nothing is
        // fetched, Updater.exe puts it in place.
        bool hand_over = false;
        // Handing that build over failed before, for this reason: the launcher goes on with
        // the build it has, and the player is told why.
        std::optional<QString> hand_over_failed;
    };
    Updates get_updates();
    ManifestMap get_checksums();
    ManifestMap collect_checksums();
    ManifestMap get_or_create_checksums();
    void download_updates(const QStringList &updates_list, bool update_launcher);

    // Before a batch replaces its first file, checksums.dat loses the lines of the keys the
    // batch fetches, in one atomic rewrite: a batch cut short at any point leaves a list whose
    // every line names a file's digest as it is, and the keys left out count as absent at the
    // next check. False (the check failed) when the list could not be rewritten.
    bool forgetBeforeReplacing(const QStringList &keys);

    // A check that cannot go on records why here (the first failure wins) and stops: nothing
    // is pruned, downloaded or written after that point. run() then sends check_failed_signal
    // with failure_reason, the failure in the player's words, instead of signal. A stop asked
    // for by the window (isInterruptionRequested) counts as a failure too, but is not reported.
    void fail(const Error &error);
    bool failed() const { return m_failure.has_value(); }
    const std::optional<Error> &failure() const { return m_failure; }
    QString failure_reason;

    // What Updater.exe reported when it started this launcher again without the new build
    // (HandOverRecord::takeReport): the next check records it and does not hand that build
    // over again.
    void setHandOverReport(std::optional<QString> reason) { m_handOverReport = std::move(reason); }
    // Whether the player asked for the next check (Check For Updates): a hand-over that failed
    // before is then tried again. The check at start is not the player's.
    void setPlayerAsked(bool asked) { m_playerAsked = asked; }

    // Stops the check this worker runs, now or later, and only this worker's: the hashing, the
    // requests and the downloads end at their next step. The token is the worker's own; a
    // stopped worker stays stopped.
    void cancel();
    CancelToken cancelToken() const { return m_cancel; }

    // The digests of this installation's files as last hashed or downloaded, which spare the
    // collection from reading files that have not changed. A download that has verified and put
    // a file in place records it here (recordWritten), on the worker's thread.
    DigestCache &digestCache();
    // How many files the last collection read (the others' digests were reused).
    int filesHashedLastCollection() const { return m_checksums.filesHashedLastCollection(); }

    // The environment the next checks run in (the system's unless set).
    void setEnvironment(UpdateEnvironment environment) { m_env = std::move(environment); }
    const UpdateEnvironment &environment() const { return m_env; }

    // The one HTTP client of the current check (created by run(); the downloads reuse it so
    // connections are kept alive).
    HttpClient &http();

    // The signed release this check accepted (RELEASE_KEYS set); null when releases are not
    // checked, and outside a run. Its file table gives every download its signed length and
    // SHA-256.
    const ReleaseCheck *releaseCheck() const { return m_release.get(); }

    // A batch of this worker's check, reporting to it. `http` outlives the batch.
    std::unique_ptr<DownloadBatch> newBatch(HttpClient &http);

signals:
    void signal(const QString &value);
    void launcher_updated_signal(const QString &value);
    void change_progress_bar_visibility(bool value);
    void change_progress_bar(int value, int maximum);
    void change_status_text(const QString &text);
    // A check that could not run to its end; the text is for the player.
    void check_failed_signal(const QString &reason);
    // Something the player should hear about that does not end the check: downloads that
    // failed, too little disk space. The check goes on and sends `signal` as usual.
    void notice_signal(const QString &text);

public slots:
    void decrease_threads();

protected:
    void run() override;

private:
    // The batch's steps, and what it reports (see DownloadBatch::Events).
    bool waitForFreeSlot();
    void batchExpects(qint64 delta);
    void batchReceived(qint64 bytes);
    void sendStatus();
    void sendProgress(int value, int maximum);
    void reportFailures(int keys);
    // What the window was last sent in this batch, and the batch's failures. A piece of 2048
    // bytes is far smaller than a step of either number, so sending only changes keeps the
    // window's queue short while the window goes through exactly the same states.
    struct BatchView {
        bool statusSent = false;
        qint64 sentCurrentMb = 0, sentTotalMb = 0;
        bool progressSent = false;
        int sentValue = 0, sentMaximum = 0;
        // The highest percent the bar has shown: a file fetched whole after its chunks failed
        // adds to the total, and the bar then waits for the bytes to catch up instead of going
        // back.
        int highestPercent = 0;
        int failed = 0;
        std::optional<Error> firstProblem;
        bool launcherFailed = false;
    };
    BatchView m_view;
    // Woken by decrease_threads (and a stop) while the batch waits for a free slot.
    QMutex m_slotLock;
    QWaitCondition m_slotFreed;

    void prune();
    // `manifest` becomes the one accepted: a second look during a publish may bring another.
    bool acceptRelease(const QString &endpoint, QByteArray *manifest);
    bool refuseRelease(const Error &error);
    void keepWantedParts();
    bool launcherIsCurrent(const QString &remoteDigest);
    std::optional<QString> failedHandOver(const QString &digest);
    QByteArray digestOfFile(const QString &key);
    void tellChecksumsIsDirectory();
    bool stopRequested() const { return m_cancel.isCancelled() || isInterruptionRequested(); }
    // The run's client, and the release check that uses it: declared in this order, so that
    // the check goes first however the worker ends (run() drops both, the check first).
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<ReleaseCheck> m_release;
    UpdateEnvironment m_env = UpdateEnvironment::system();
    std::optional<Error> m_failure;
    CancelToken m_cancel;
    ChecksumsFile m_checksums;
    bool m_toldChecksumsIsDirectory = false;
    std::optional<QString> m_handOverReport; // set before a run, taken by it
    std::atomic<bool> m_playerAsked{false};
};
