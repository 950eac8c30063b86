#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"
#include "functional/updater/chunkeddownload.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/filesink.h"
#include "functional/updater/partstore.h"
#include "functional/updater/windowbudget.h"
#include "net/httpclient.h"

class CheckUpdatesThread;
class ManifestKey;

// One batch of downloads for the update worker: the sizes announced by HEAD, the disk-space
// check, then one key after another (each through a DownloadThread run, whose stopsignal the
// worker counts), the re-collection of checksums.dat, one notice for the keys that failed and,
// when the batch brought a new launcher, the hand-over signal. Everything the window sees is
// sent through the worker's signals, from the worker's thread.
//
// When the server carries several requests on one connection (HTTP/2), the next few keys' bodies
// are already on their way, each into its own kept part, while the current key arrives and is
// committed, so a batch of many small files does not pay a round trip per file. Those keys still
// take their turn in list order: a key's diagnostic line, its progress and its commit come when
// the keys before it are done, and a failure is its own key's alone.
class DownloadBatch
{
public:
    // Told about each file the batch has verified and renamed into place: its path relative to
    // the installation (with '/') and the digest it was verified against.
    using CommitHook = std::function<void(const QString &relativePath, const QByteArray &md5Hex)>;
    // The bytes free on the installation's volume, or a negative number when unknown.
    using FreeSpace = std::function<qint64()>;
    // A new file that another program holds open (an antivirus scanner or the search indexer
    // reading it, on Windows) is put in place again and again, the pauses growing, until
    // `limitMs` of pauses have passed. `pause` waits that long and says false when the check
    // was stopped meanwhile; tests stand in one that returns at once.
    struct HeldFileWait {
        std::function<bool(int ms)> pause;
        int limitMs = 30000;
    };
    static constexpr int kHeldFirstPauseMs = 100;
    static constexpr int kHeldLongestPauseMs = 2000;
    // What every batch leaves free on the volume, however much it has to write.
    static constexpr qint64 kDiskMargin = 1 << 20;

    // `http` is the check's client, so the connection that brought the remote manifest carries
    // on through every HEAD and GET; when null the batch makes a client of its own.
    DownloadBatch(CheckUpdatesThread &worker, HttpClient *http, CommitHook onCommit = {});
    ~DownloadBatch();
    DownloadBatch(const DownloadBatch &) = delete;
    DownloadBatch &operator=(const DownloadBatch &) = delete;

    void run(const QStringList &keys, bool updateLauncher);

    // Fetches one key and puts it in place when its digest matches the remote manifest; a
    // failure is kept for the batch's notice. Whether the file was accepted.
    bool download(const QString &key);

    // The window: at most this many keys' requests in flight (the current key's among them),
    // and the keys beyond the current one announcing, and holding, at most this many bytes
    // together (see WindowBudget).
    static constexpr int kWindowStreams = 32;
    static constexpr qint64 kWindowBytes = qint64(32) << 20;

private:
    struct Transfer;
    struct Attempt {
        Status status;
        bool fromZeroAgain = false;
        bool resumed = false;
        bool connectionLost = false; // the request ended with its connection
    };
    Status fetch(Transfer &transfer);
    bool transferFor(Transfer &transfer);
    void start(Transfer &transfer);
    bool answerStarts(Transfer &transfer, long status, const HttpClient::Headers &headers);
    bool bodyArrives(Transfer &transfer, const char *data, size_t size);
    void takeTurn(Transfer &transfer);
    void count(Transfer &transfer);
    void writeLine(Transfer &transfer);
    Attempt receive(Transfer &transfer);
    bool holdsWholeFile(const Transfer &transfer) const;
    Attempt takeWholePart(Transfer &transfer);
    void topUp();
    bool mayGoAhead(const QString &key);
    Status windowsCanHold(const ManifestKey &key);
    Status placeWhenReleased(FileSink &sink, const QString &name, Status placed);
    void release(Transfer &transfer);
    void announceSizes(const QStringList &keys);
    bool fitsOnDisk(const QStringList &keys);
    qint64 freeBytes() const;
    bool partsElsewhere() const;
    qint64 bodyFreeBytes() const;
    bool roomFor(qint64 bytes);
    bool waitForWindow();
    void countReceived(qint64 bytes);
    void sendStatus();
    void sendProgress(int value, int maximum);
    void reportFailures(int keys);
    // Large files whose old version is installed: see downloadbatch.cpp, "Chunks".
    bool wantsChunks(const QString &key, qint64 announced) const;
    Status updateFromOldVersion(Transfer &transfer);
    // Whether the server answers ranges, as learnt by the batch's chunked files.
    ChunkedDownload::ServerRanges m_serverRanges = ChunkedDownload::ServerRanges::Unknown;

    QStringList m_keys; // the batch's list, when run() goes through it
    int m_next = 0;     // the index in m_keys of the key after the current one
    // The keys after the current one whose requests have started, in list order.
    std::deque<std::unique_ptr<Transfer>> m_ahead;
    Transfer *m_current = nullptr; // the key whose turn it is
    WindowBudget m_window{kWindowBytes};
    // Validators of ended transfers, for the next ones (each owns a hashing thread).
    std::vector<std::unique_ptr<DigestValidator>> m_spareValidators;

    CheckUpdatesThread &m_worker;
    std::unique_ptr<HttpClient> m_ownHttp;
    HttpClient *m_http;
    CommitHook m_onCommit;
    QString m_endpoint;
    QString m_endpointError;
    QHash<QString, qint64> m_announced; // HEAD sizes by key
    // The remote manifest's keys that differ from another of its keys in letter case only.
    QSet<QString> m_twins;
    bool m_twinsKnown = false;
    // The free space as last asked, and what the batch has written since.
    bool m_looked = false;
    qint64 m_freeAtLook = -1;
    qint64 m_writtenSinceLook = 0;
    PartStore m_parts;

    // What the window was last sent in this batch. A chunk of 2048 bytes is far smaller than a
    // step of either number, so sending only changes keeps the window's queue short while the
    // window goes through exactly the same states.
    bool m_statusSent = false;
    qint64 m_sentCurrentMb = 0, m_sentTotalMb = 0;
    bool m_progressSent = false;
    int m_sentValue = 0, m_sentMaximum = 0;
    // The highest percent the bar has shown: a file fetched whole after its chunks failed adds
    // to the total, and the bar then waits for the bytes to catch up instead of going back.
    int m_highestPercent = 0;

    int m_failed = 0;
    QString m_firstProblem;
    bool m_launcherFailed = false;
};
