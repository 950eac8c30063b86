#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "functional/updater/chunkeddownload.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/filesink.h"
#include "functional/updater/manifestmap.h"
#include "functional/updater/partstore.h"
#include "functional/updater/updateenvironment.h"
#include "functional/updater/windowbudget.h"
#include "net/httpclient.h"

class ManifestKey;
class ReleaseCheck;

// One batch of downloads of an update check: the sizes announced by HEAD, the disk-space check,
// then each key in the order its runner asks for it. The batch knows nothing of who runs it or
// of the window: it reports what happens through its Events, as values (bytes, sizes, Error
// values), and the runner words and shows them.
//
// When the server carries several requests on one connection (HTTP/2), the next few keys' bodies
// are already on their way, each into its own kept part, while the current key arrives and is
// committed, so a batch of many small files does not pay a round trip per file. Those keys still
// take their turn in list order: a key's diagnostic line, its progress and its commit come when
// the keys before it are done, and a failure is its own key's alone.
class DownloadBatch
{
public:
    // What the batch reports, each on the thread that runs it. Every member is optional.
    struct Events {
        // The bytes the batch expects to move changed by `delta` (the sizes announced, a file
        // built from chunks moving less, a file fetched whole after its chunks failed).
        std::function<void(qint64 delta)> expected;
        // `bytes` more of the batch have arrived, in list order of the keys.
        std::function<void(qint64 bytes)> received;
        // A file waits for another program to let it go (ErrorCode::WaitingForHolder), and the
        // wait is over (whatever its outcome).
        std::function<void(const Error &waiting)> holderWait;
        std::function<void()> holderWaitOver;
        // The batch cannot fit on a volume (ErrorCode::DiskFull, DiskFullForParts): nothing of
        // it is fetched.
        std::function<void(const Error &notice)> wontFit;
        // A file was verified and put in place: its path relative to the installation (with
        // '/') and the digest it was verified against.
        UpdateEnvironment::CommitHook committed;
        // A key failed; the batch goes on with the next one.
        std::function<void(const QString &key, const Error &failure)> failed;
        // Whether the check is being stopped.
        std::function<bool()> stopRequested;
    };

    // A new file held by another program is tried this often, the pauses growing.
    static constexpr int kHeldFirstPauseMs = 100;
    static constexpr int kHeldLongestPauseMs = 2000;
    // The most a batch counts on, for a file or in all: a sum of sizes stays far from overflow.
    static constexpr qint64 kSizeLimit = std::numeric_limits<qint64>::max() / 4;
    // What every batch leaves free on the volume, however much it has to write.
    static constexpr qint64 kDiskMargin = 1 << 20;

    // `remote` is the accepted remote manifest, `signedRelease` the release that pins every
    // file's length and SHA-256 (null when releases are not checked). `http` is the check's
    // client, so the connection that brought the remote manifest carries on through every HEAD
    // and GET. All of them outlive the batch.
    DownloadBatch(const UpdateEnvironment &environment, const ManifestMap &remote,
                  const ReleaseCheck *signedRelease, HttpClient &http, Events events);
    ~DownloadBatch();
    DownloadBatch(const DownloadBatch &) = delete;
    DownloadBatch &operator=(const DownloadBatch &) = delete;

    // Asks the server for the sizes of `keys`, the batch's list in its order, and reports their
    // sum as expected. Whether they fit on disk (see DiskBudget); when not, wontFit has said why.
    bool prepare(const QStringList &keys);

    // Fetches one key and puts it in place when its digest matches the remote manifest (a
    // failure is reported as the key's). Whether the file was accepted.
    // The keys come in the order of the list given to prepare(); a key outside it is fetched
    // alone.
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
    bool partsElsewhere() const;
    bool stopRequested() const;
    qint64 bodyFreeBytes() const;
    bool roomFor(qint64 bytes);
    void expect(qint64 delta);
    void countReceived(qint64 bytes);
    // Large files whose old version is installed: see downloadbatch.cpp, "Chunks".
    bool wantsChunks(const QString &key, qint64 announced) const;
    Status updateFromOldVersion(Transfer &transfer);
    // Whether the server answers ranges, as learnt by the batch's chunked files.
    ChunkedDownload::ServerRanges m_serverRanges = ChunkedDownload::ServerRanges::Unknown;

    QStringList m_keys; // the batch's list, as prepare() was given it
    int m_next = 0;     // the index in m_keys of the key after the current one
    // The keys after the current one whose requests have started, in list order.
    std::deque<std::unique_ptr<Transfer>> m_ahead;
    Transfer *m_current = nullptr; // the key whose turn it is
    WindowBudget m_window{kWindowBytes};
    // Validators of ended transfers, for the next ones (each owns a hashing thread).
    std::vector<std::unique_ptr<DigestValidator>> m_spareValidators;

    const UpdateEnvironment &m_env;
    const ManifestMap &m_remote;
    const ReleaseCheck *m_release;
    HttpClient &m_http;
    Events m_events;
    QString m_endpoint;
    std::optional<Error> m_endpointFailure; // why the server setting cannot be used
    QHash<QString, qint64> m_announced;     // HEAD sizes by key
    // The remote manifest's keys that differ from another of its keys in letter case only.
    QSet<QString> m_twins;
    bool m_twinsKnown = false;
    // The free space as last asked, and what the batch has written since.
    bool m_looked = false;
    qint64 m_freeAtLook = -1;
    qint64 m_writtenSinceLook = 0;
    PartStore m_parts;
};
