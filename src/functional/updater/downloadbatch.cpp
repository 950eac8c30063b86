#include "functional/updater/downloadbatch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>

#include "core/diagnostics.h"
#include "core/messages.h"
#include "core/platformqt.h"
#include "core/settings.h"
#include "functional/updater/chunkeddownload.h"
#include "functional/updater/chunkmap.h"
#include "functional/updater/diskbudget.h"
#include "functional/updater/filesink.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/manifestkey.h"
#include "functional/updater/partstore.h"
#include "functional/updater/releasecheck.h"
#include "functional/updater/windowbudget.h"
#include "net/httpclient.h"

namespace
{

constexpr qint64 kMegabyte = 1048576;
// A body larger than this is received through a buffer of kLargeBodyBuffer bytes (curl's own is
// 16 KiB): a third of the receiving thread's time for a large file went to the many small
// pieces. Small bodies, many of which may be in flight together, keep the small buffer.
constexpr qint64 kLargeBody = 4 * kMegabyte;
constexpr int kLargeBodyBuffer = 256 << 10;
// While a body is written the free space is asked again at least this often, since other
// programs use the volume too.
constexpr qint64 kSpaceLookBytes = 8 * kMegabyte;

// The integer value of a Content-Length header, or 0 when it is absent or not a plain
// decimal number.
qint64 contentLength(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty() || text.size() > 18)
        return 0;
    for (const char c : text)
        if (c < '0' || c > '9')
            return 0;
    return text.toLongLong();
}

// The most a file may be: its announced size (in a signed release the signed length, see
// announceSizes), or when HEAD gave nothing what the answer's Content-Length says (after the
// `kept` bytes it continues); with no size at all, only the free space bounds it. Nothing past
// it is written.
qint64 fileLimit(qint64 announced, qint64 kept, const HttpClient::Headers &headers)
{
    if (announced > 0)
        return announced;
    const qint64 length = contentLength(HttpClient::headerValue(headers, "Content-Length"));
    if (length > 0)
        return kept + length;
    return DownloadBatch::kSizeLimit;
}

// The size of the file a key would replace; 0 when there is none (or only a link, which is
// never written through).
qint64 sizeOnDisk(const QString &target)
{
    const QFileInfo info(target);
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

// Whether a 206 answer's Content-Range continues a kept part of `kept` bytes: it starts right
// after them, and its total, when given, is the size the server announced.
bool continuesAt(const HttpClient::Headers &headers, qint64 kept, qint64 announced)
{
    const QByteArray range = HttpClient::headerValue(headers, "Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return false;
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool startOk = false;
    const qint64 start = range.mid(6, dash - 6).trimmed().toLongLong(&startOk);
    if (!startOk || start != kept)
        return false;
    const QByteArray total = range.mid(slash + 1).trimmed();
    if (total == "*" || announced <= 0)
        return true;
    return contentLength(total) == announced;
}

// The time an HTTP date names, in the fixed form servers send ("Sun, 06 Nov 1994 08:49:37
// GMT"), as ns since 1970; 0 when there is none, it has another form or it lies ahead.
qint64 httpDateNs(const QByteArray &value)
{
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return 0;
    when.setTimeSpec(Qt::UTC);
    const qint64 ms = when.toMSecsSinceEpoch();
    return ms > 0 && ms <= QDateTime::currentMSecsSinceEpoch() ? ms * 1000000 : 0;
}

} // namespace

// One key's request and what it has brought so far. The current key counts its bytes for the
// window as they arrive; a key further on keeps its count, and its diagnostic line, for its turn.
struct DownloadBatch::Transfer {
    Transfer(const QString &text, const QString &expectedMd5, qint64 announcedSize)
        : key(text), expected(expectedMd5), announced(announcedSize)
    {
    }
    ManifestKey key;
    QString expected;
    qint64 announced = 0;
    std::unique_ptr<DigestValidator> validator; // outlives the sink that feeds it
    std::unique_ptr<FileSink> sink;
    // Declared after the sink its callbacks write into, so it goes first: however the transfer
    // ends (a key refused at its turn, a stop, the batch's end), its request is dropped with it.
    HttpStream stream;

    // The attempt under way.
    qint64 kept = 0;
    qint64 received = 0;
    qint64 limit = 0;
    qint64 uncounted = 0;         // received before the key's turn
    qint64 takenAhead = 0;        // of the window's budget, before the key's turn
    qint64 counted = 0;           // the file's bytes counted for the window, over every attempt
    bool lineWritten = false;     // the key's diagnostic line, once whatever the attempts
    bool awaitsTurn = false;      // opened ahead of its turn: directories and line still to come
    std::optional<Error> failure; // a step of ours that ended the request
    bool dropBody = false;
    bool fromZeroAgain = false;
    bool resumed = false;
    qint64 serverTimeNs = 0; // the answer's Last-Modified
    bool assembled = false;  // the part was built from the old version and fetched chunks
    // Why the file could not be built from its old version, when it is fetched whole instead.
    std::optional<Error> chunkFailure;
};

DownloadBatch::DownloadBatch(const UpdateEnvironment &environment, const ManifestMap &remote,
                             const ReleaseCheck *signedRelease, HttpClient &http, Events events)
    : m_env(environment), m_remote(remote), m_release(signedRelease), m_http(http),
      m_events(std::move(events)), m_parts(environment.parts())
{
    const Settings::Value server = Settings::load().serverEndpoint();
    m_endpoint = server.value;
    m_endpointFailure = server.failure;
}

// Requests still on their way when a batch ends early (a stop) are abandoned; what they brought
// stays in their parts for the next check.
DownloadBatch::~DownloadBatch()
{
    m_ahead.clear(); // while the client their requests belong to is still there
}

bool DownloadBatch::prepare(const QStringList &keys)
{
    m_keys = keys;
    m_next = 0;
    announceSizes(keys);
    return !stopRequested() && fitsOnDisk(keys);
}

bool DownloadBatch::stopRequested() const
{
    return m_events.stopRequested && m_events.stopRequested();
}

void DownloadBatch::expect(qint64 delta)
{
    if (delta && m_events.expected)
        m_events.expected(delta);
}

// Counts what has arrived for the key whose turn it is.
void DownloadBatch::countReceived(qint64 bytes)
{
    if (bytes > 0 && m_events.received)
        m_events.received(bytes);
}

void DownloadBatch::announceSizes(const QStringList &keys)
{
    qint64 total = 0;
    QStringList urls;
    QList<int> asked; // the index in `keys` of each URL
    for (int i = 0; i < keys.size(); ++i) {
        if (!m_endpointFailure && installpaths::passesConfinement(keys.at(i)) &&
            windowsCanHold(ManifestKey(keys.at(i)))) {
            urls << ManifestKey(keys.at(i)).url(m_endpoint);
            asked << i;
        }
    }
    const QList<HttpClient::Response> answers = m_http.headAll(
        urls, [this] { return stopRequested(); }, m_env.transferOptions());
    QVector<qint64> sizes(keys.size(), 0);
    for (int j = 0; j < answers.size(); ++j)
        if (answers.at(j).ok())
            sizes[asked.at(j)] =
                std::min(contentLength(answers.at(j).header("Content-Length")), kSizeLimit);
    // In a signed release a file is exactly as long as the studio signed it, whatever HEAD
    // says: that length bounds every write of it (the body, its chunks, a kept part), the disk
    // check and the bar.
    if (m_release) {
        for (int i = 0; i < keys.size(); ++i)
            if (const release::Pin *pin = m_release->file(keys.at(i)))
                sizes[i] = pin->length;
    }
    // Summed in list order, as the window is told.
    for (int i = 0; i < keys.size(); ++i) {
        m_announced.insert(keys.at(i), sizes.at(i));
        total = std::min(total + sizes.at(i), kSizeLimit);
    }
    expect(total);
}

// A batch that cannot fit would fail part-way and leave the disk full (see DiskBudget for what
// it takes). The kept parts it will continue already lie on the disk and count only with what
// they lack.
bool DownloadBatch::fitsOnDisk(const QStringList &keys)
{
    DiskBudget budget(m_parts.onInstallationVolume());
    for (const QString &key : keys)
        budget.add(m_announced.value(key, 0), sizeOnDisk(ManifestKey(key).targetPath()),
                   m_parts.keptBytes(key, m_remote.value(key)));
    // The player is told what the update itself takes; the margin is the launcher's own rule.
    const auto fits = [this](ErrorCode code, qint64 needed, qint64 available) {
        if (available < 0 || needed + kDiskMargin <= available)
            return true;
        const qint64 neededMb = (needed + kMegabyte - 1) / kMegabyte;
        if (m_events.wontFit)
            m_events.wontFit(
                {code, QString::number(neededMb), QString::number(available / kMegabyte)});
        return false;
    };
    return fits(ErrorCode::DiskFull, budget.installationNeed(), m_env.installationFreeBytes()) &&
           (!partsElsewhere() ||
            fits(ErrorCode::DiskFullForParts, budget.partsNeed(), bodyFreeBytes()));
}

// Whether the bodies are written on another volume than the installation's.
bool DownloadBatch::partsElsewhere() const
{
    return m_parts.usable() && !m_parts.onInstallationVolume();
}

// The free space where the bodies are written as they arrive.
qint64 DownloadBatch::bodyFreeBytes() const
{
    if (!partsElsewhere())
        return m_env.installationFreeBytes();
    if (m_env.partsFreeSpace)
        return m_env.partsFreeSpace();
    m_parts.ensureDirectory();
    return fileops::freeBytes(m_parts.directory());
}

// Whether `bytes` more can be written and still leave the margin free. The free space is asked
// again whenever what was written since the last look could have used up all but the margin,
// and every few megabytes in any case; in between the batch counts its own writes.
bool DownloadBatch::roomFor(qint64 bytes)
{
    const auto fits = [&] {
        return m_freeAtLook < 0 || m_writtenSinceLook + bytes <= m_freeAtLook - kDiskMargin;
    };
    if (!m_looked || m_writtenSinceLook >= kSpaceLookBytes || !fits()) {
        m_looked = true;
        m_freeAtLook = bodyFreeBytes();
        m_writtenSinceLook = 0;
        if (!fits())
            return false;
    }
    m_writtenSinceLook += bytes;
    return true;
}

bool DownloadBatch::download(const QString &key)
{
    const int at = int(m_keys.indexOf(key, std::max(0, m_next - 1)));
    if (at >= 0)
        m_next = at + 1;
    std::unique_ptr<Transfer> transfer;
    if (!m_ahead.empty() && m_ahead.front()->key.text() == key) {
        transfer = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_window.giveBack(transfer->announced, transfer->takenAhead);
        transfer->takenAhead = 0;
    } else {
        transfer = std::make_unique<Transfer>(key, m_remote.value(key), m_announced.value(key, 0));
    }
    m_current = transfer.get();
    topUp();
    const Status fetched = fetch(*transfer);
    m_current = nullptr;
    release(*transfer);
    if (fetched)
        return true;
    if (m_events.failed)
        m_events.failed(key, fetched.error());
    return false;
}

// Starts the requests of the keys after the current one, up to the window, while the server
// multiplexes (over HTTP/1.1 they could only queue for the one connection). The window stops
// at the first key that cannot go ahead, and grows again when that key's turn has come.
void DownloadBatch::topUp()
{
    if (!m_http.multiplexing())
        return;
    int next = m_next + int(m_ahead.size());
    while (int(m_ahead.size()) < kWindowStreams - 1 && next < m_keys.size() &&
           mayGoAhead(m_keys.at(next))) {
        const QString &key = m_keys.at(next++);
        auto transfer =
            std::make_unique<Transfer>(key, m_remote.value(key), m_announced.value(key, 0));
        if (!transferFor(*transfer))
            break;
        if (!holdsWholeFile(*transfer))
            start(*transfer);
        m_window.promise(transfer->announced);
        m_ahead.push_back(std::move(transfer));
    }
}

// Whether `key` may be fetched before its turn: it would be fetched at its turn (the same
// safety test it meets then), its size is known and small enough for the window, and the volume
// has room for it beside everything still arriving, so going ahead never needs more disk than
// taking the keys one at a time.
bool DownloadBatch::mayGoAhead(const QString &key)
{
    const qint64 size = m_announced.value(key, 0);
    if (!m_window.fits(size) || m_endpointFailure || !m_remote.contains(key))
        return false;
    if (wantsChunks(key, size)) // its chunks are asked for at its turn
        return false;
    qint64 arriving = size;
    for (const std::unique_ptr<Transfer> &transfer : m_ahead)
        arriving += std::max<qint64>(0, transfer->announced - transfer->received);
    if (m_current)
        arriving += std::max<qint64>(0, m_current->announced - m_current->received);
    const qint64 available = bodyFreeBytes();
    if (available >= 0 && arriving + kDiskMargin > available)
        return false;
    // The test comes again at the key's turn, since the installation may change meanwhile; a
    // key refused then has its request dropped with its transfer.
    return windowsCanHold(ManifestKey(key)) &&
           installpaths::isSafeToWrite(ManifestKey(key).targetPath());
}

// A release must install on Windows, so a key Windows could not hold as its own file is refused
// on every platform, before anything of it is written: a name Windows cannot take, or one that
// another key of the remote manifest matches when letter case is ignored (both would be one
// file there, and each download would undo the other's).
Status DownloadBatch::windowsCanHold(const ManifestKey &key)
{
    if (Status portable = key.isPortable(); !portable)
        return portable;
    if (!m_twinsKnown) {
        QStringList keys;
        keys.reserve(int(m_remote.size()));
        for (const ManifestMap::Entry &entry : m_remote)
            keys.append(entry.key);
        m_twins = ManifestKey::caseTwins(keys);
        m_twinsKnown = true;
    }
    if (!m_twins.contains(key.text()))
        return {};
    return Error{ErrorCode::KeyCaseTwin, {}, {}};
}

// Gives the transfer its validator and its sink (writing to the key's kept part, when the part
// store can be used); false when there is no part, which a key ahead of its turn needs.
bool DownloadBatch::transferFor(Transfer &transfer)
{
    if (m_spareValidators.empty()) {
        transfer.validator = std::make_unique<DigestValidator>();
    } else {
        transfer.validator = std::move(m_spareValidators.back());
        m_spareValidators.pop_back();
    }
    const QString part = m_parts.ensureDirectory()
                             ? m_parts.partPath(transfer.key.text(), transfer.expected)
                             : QString();
    transfer.sink =
        std::make_unique<FileSink>(transfer.key.downloadPath(), transfer.key.targetPath(),
                                   *transfer.validator, part, m_parts.onInstallationVolume());
    if (m_release)
        transfer.sink->expectSigned(m_release->file(transfer.key.text()));
    if (transfer.announced > 0)
        transfer.sink->dropKeptBeyond(transfer.announced);
    if (m_env.replaceFile)
        transfer.sink->setReplace(m_env.replaceFile);
    return transfer.sink->keepsPart();
}

void DownloadBatch::release(Transfer &transfer)
{
    transfer.stream.drop();
    transfer.sink.reset();
    if (transfer.validator)
        m_spareValidators.push_back(std::move(transfer.validator));
}

Status DownloadBatch::fetch(Transfer &transfer)
{
    const ManifestKey &key = transfer.key;
    const QString name = key.downloadPath();
    if (!installpaths::passesConfinement(key.text()))
        return Error{ErrorCode::UnsafeKey, name, {}};
    const QString target = key.targetPath();
    Status writable = windowsCanHold(key);
    if (writable)
        writable = installpaths::isSafeToWrite(target);
    if (!writable)
        return Error{ErrorCode::KeyUnwritable, name, {}}.because(writable.error());
    if (m_endpointFailure)
        return Error{ErrorCode::ServerUnusable, {}, {}}.because(*m_endpointFailure);

    if (!transfer.sink) {
        Status chunked = updateFromOldVersion(transfer);
        if (!chunked)
            return chunked;
        transferFor(transfer);
    }
    // A file fetched whole after its chunks failed names both failures when it fails too.
    const auto failed = [&transfer](const Error &error) -> Status {
        if (!transfer.chunkFailure)
            return error;
        return Error{ErrorCode::AfterChunksFailed, {}, {}}.because(error).because(
            *transfer.chunkFailure);
    };
    bool askedAgain = false;
    for (bool firstPass = true;; firstPass = false) {
        Attempt attempt = receive(transfer);
        // A request whose connection went (the server said GOAWAY and closed it, or simply went
        // away) is asked again once, at once, on a new connection, continuing what arrived.
        if (attempt.connectionLost && !askedAgain) {
            askedAgain = true;
            release(transfer);
            transferFor(transfer);
            attempt = receive(transfer);
        }
        FileSink &sink = *transfer.sink;
        // A kept part that the server would not continue is dropped, and the file fetched
        // from its first byte.
        if (attempt.fromZeroAgain) {
            sink.discard();
            attempt = receive(transfer);
        }
        if (!attempt.status)
            return failed(attempt.status.error());

        const Result<QByteArray> digest = sink.finish();
        // The signed length and SHA-256 are checked as the MD5 is: a part that fails them may be
        // what was wrong (an assembly from a lying map, an old file changed on disk, a kept part
        // of another body), and only the file sent whole from its first byte can show that the
        // server's file is not the one the studio signed.
        const bool signedMismatch =
            !digest && digest.error().code == ErrorCode::SignedDigestMismatch;
        if (!digest && !signedMismatch) {
            sink.discard();
            return failed(digest.error());
        }
        if (signedMismatch || !DigestValidator::matches(*digest, transfer.expected)) {
            sink.discard();
            // An assembled file that fails is fetched whole, once: its bytes count again. Every
            // chunk of it matched the map, so the map does not describe the file it names.
            if (transfer.assembled) {
                transfer.assembled = false;
                transfer.chunkFailure = Error{ErrorCode::ChunkMapDamaged, name, {}}.because(
                    {ErrorCode::ChunksMakeOtherFile, {}, {}});
                expect(transfer.announced);
            }
            // The kept part may have been what was wrong: one more try from the first byte.
            if (attempt.resumed && firstPass)
                continue;
            return failed(signedMismatch ? digest.error()
                                         : Error{ErrorCode::DigestMismatch, name, {}});
        }
        // The file keeps the server's time, as downloads commonly do; it also lets the digest
        // cache trust the digest just verified (see DigestCache::Entry::written).
        if (transfer.serverTimeNs)
            sink.setModifiedTime(transfer.serverTimeNs);
        Status placed = placeWhenReleased(sink, name, sink.commit());
        if (placed && m_events.committed)
            m_events.committed(installpaths::relativePath(target), *digest);
        return placed ? placed : failed(placed.error());
    }
}

// A refusal because another program holds the file open passes by itself once that program is
// done (a scanner reads a new file for a moment): the commit is tried again, less and less often,
// while the status tells the player what the batch waits for. After the bound the key fails
// alone, and the batch goes on with the next one.
Status DownloadBatch::placeWhenReleased(FileSink &sink, const QString &name, Status placed)
{
    if (placed || placed.error().code != ErrorCode::PlaceHeld)
        return placed;
    const UpdateEnvironment::HeldFileWait &wait = m_env.heldFileWait;
    // Without a pause of the environment's the wait is real, in short steps, so that a stop is
    // heard within one.
    const auto pauseFor = [this, &wait](int ms) {
        if (wait.pause)
            return wait.pause(ms);
        for (int left = ms; left > 0 && !stopRequested(); left -= 50)
            QThread::msleep(unsigned(std::min(left, 50)));
        return !stopRequested();
    };
    if (m_events.holderWait)
        m_events.holderWait({ErrorCode::WaitingForHolder, name, {}});
    int waited = 0;
    for (int pause = kHeldFirstPauseMs;
         !placed && placed.error().code == ErrorCode::PlaceHeld && waited < wait.limitMs;
         pause = std::min(pause * 2, kHeldLongestPauseMs)) {
        const int ms = std::min(pause, wait.limitMs - waited);
        if (!pauseFor(ms)) {
            placed = Error{ErrorCode::DownloadStopped, {}, {}};
            break;
        }
        waited += ms;
        placed = sink.commit();
    }
    if (m_events.holderWaitOver)
        m_events.holderWaitOver();
    return placed;
}

// Sends one request for the key's body, continuing a kept part when there is one.
void DownloadBatch::start(Transfer &transfer)
{
    transfer.kept = transfer.sink->kept();
    transfer.received = transfer.limit = transfer.uncounted = 0;
    transfer.awaitsTurn = transfer.dropBody = transfer.fromZeroAgain = transfer.resumed = false;
    transfer.failure.reset();
    transfer.serverTimeNs = 0;
    HttpClient::Options options = m_env.transferOptions();
    options.followRedirects = true;
    options.rangeFrom = transfer.kept;
    if (transfer.announced > kLargeBody)
        options.receiveBufferBytes = kLargeBodyBuffer;
    const HttpClient::StreamId id = m_http.startStream(
        transfer.key.url(m_endpoint),
        [this, &transfer](long status, const HttpClient::Headers &headers) {
            return answerStarts(transfer, status, headers);
        },
        [this, &transfer](const char *data, size_t size) {
            return bodyArrives(transfer, data, size);
        },
        options);
    transfer.stream = HttpStream(m_http, id);
}

bool DownloadBatch::answerStarts(Transfer &transfer, long status,
                                 const HttpClient::Headers &headers)
{
    FileSink &sink = *transfer.sink;
    bool resume = false;
    if (transfer.kept > 0) {
        resume = status == 206 && continuesAt(headers, transfer.kept, transfer.announced);
        // Anything but the rest of the kept part or the whole file is of no use.
        if ((status == 206 && !resume) || status == 416) {
            transfer.fromZeroAgain = true;
            return false;
        }
    }
    if (status >= 400)
        return false; // nothing of this answer reaches the disk
    transfer.limit = fileLimit(transfer.announced, resume ? transfer.kept : 0, headers);
    transfer.serverTimeNs = httpDateNs(HttpClient::headerValue(headers, "Last-Modified"));
    // The directories were checked before the request; they are made (or checked again) one
    // level at a time, and the file's own name must still be no link. A key ahead of its turn
    // writes only to its part and does this at its turn, so the installation changes in list
    // order.
    Status ready;
    if (&transfer == m_current) {
        ready = sink.prepare();
        if (ready)
            writeLine(transfer);
    } else {
        transfer.awaitsTurn = true;
    }
    if (ready)
        ready = sink.open(resume);
    if (!ready) {
        transfer.failure = ready.error();
        return false;
    }
    if (resume) {
        transfer.resumed = true;
        transfer.received = transfer.kept;
        count(transfer);
    }
    return true;
}

bool DownloadBatch::bodyArrives(Transfer &transfer, const char *data, size_t size)
{
    if (stopRequested()) {
        transfer.failure = Error{ErrorCode::DownloadStopped, {}, {}};
        return false;
    }
    // Checked before a byte of the piece is written: nothing past the most the file may be
    // reaches the disk.
    if (qint64(size) > transfer.limit - transfer.received) {
        const bool isSigned = m_release != nullptr;
        transfer.failure =
            Error{isSigned ? ErrorCode::SignedLengthExceeded : ErrorCode::BodyOverSize,
                  QString::number(transfer.limit), transfer.key.downloadPath()};
        transfer.dropBody = true;
        return false;
    }
    // A key ahead of its turn writes no more than it announced: bytes beyond that fail it at
    // once, so a lying server cannot fill the disk (or the window) ahead of the current key.
    if (&transfer != m_current) {
        if (!m_window.take(transfer.announced, transfer.received, qint64(size))) {
            transfer.failure = Error{ErrorCode::BodyOverSize, QString::number(transfer.announced),
                                     transfer.key.downloadPath()};
            transfer.dropBody = true;
            return false;
        }
        transfer.takenAhead += qint64(size);
    }
    if (!roomFor(qint64(size))) {
        transfer.failure =
            Error{ErrorCode::DiskNearlyFull, QString::number(kDiskMargin / kMegabyte), {}};
        transfer.dropBody = true;
        return false;
    }
    const Status written = transfer.sink->write(data, size);
    if (!written) {
        transfer.failure = written.error();
        transfer.dropBody = true;
        return false;
    }
    transfer.received += qint64(size);
    count(transfer);
    return true;
}

// Counts what the transfer has received beyond what was counted for its key already (an
// attempt asked again after a broken connection continues from its kept part).
void DownloadBatch::count(Transfer &transfer)
{
    const qint64 bytes = transfer.received - transfer.counted;
    if (bytes <= 0)
        return;
    transfer.counted = transfer.received;
    if (&transfer == m_current)
        countReceived(bytes);
    else
        transfer.uncounted += bytes;
}

void DownloadBatch::writeLine(Transfer &transfer)
{
    if (!transfer.lineWritten)
        diagnostics::line(transfer.key.text());
    transfer.lineWritten = true;
}

// The key's turn has come: what it did ahead of its turn is done now, in the order it would
// have been done at its turn.
void DownloadBatch::takeTurn(Transfer &transfer)
{
    if (transfer.awaitsTurn) {
        transfer.awaitsTurn = false;
        const Status ready = transfer.sink->prepare();
        if (ready) {
            writeLine(transfer);
        } else {
            transfer.stream.drop();
            transfer.failure = ready.error();
            return;
        }
    }
    countReceived(transfer.uncounted);
    transfer.uncounted = 0;
}

// Whether the key's kept part already holds as many bytes as the server announced (a body that
// came whole ahead of its turn before a stop): a range request could only be refused.
bool DownloadBatch::holdsWholeFile(const Transfer &transfer) const
{
    return transfer.announced > 0 && transfer.sink->kept() == transfer.announced;
}

// Takes a whole kept part in place of a request: it is checked as any body is, and the file is
// fetched from its first byte when the part turns out wrong.
DownloadBatch::Attempt DownloadBatch::takeWholePart(Transfer &transfer)
{
    transfer.kept = transfer.sink->kept();
    Attempt attempt;
    attempt.resumed = true;
    Status ready = transfer.sink->prepare();
    if (ready) {
        writeLine(transfer);
        ready = transfer.sink->open(true);
    }
    if (!ready) {
        attempt.status =
            Error{ErrorCode::DownloadStep, transfer.key.downloadPath(), {}}.because(ready.error());
        return attempt;
    }
    transfer.received = transfer.kept;
    // An assembled part was counted as its map and ranges arrived.
    if (transfer.assembled)
        transfer.counted = transfer.received;
    count(transfer);
    return attempt;
}

// One request for the key's body (the one already on its way, or a new one), followed to its
// end. What arrived stays in the sink's file when the transfer breaks off or is stopped; a body
// that cannot be right (too long, not writable) is dropped.
DownloadBatch::Attempt DownloadBatch::receive(Transfer &transfer)
{
    FileSink &sink = *transfer.sink;
    if (!transfer.stream && holdsWholeFile(transfer))
        return takeWholePart(transfer);
    if (!transfer.stream)
        start(transfer);
    takeTurn(transfer);
    HttpClient::Response response;
    if (transfer.stream)
        response = transfer.stream.finish();

    const QString name = transfer.key.downloadPath();
    Attempt attempt;
    attempt.resumed = transfer.resumed;
    attempt.fromZeroAgain = transfer.fromZeroAgain;
    if (transfer.dropBody)
        sink.discard();
    if (attempt.fromZeroAgain)
        return attempt;
    if (transfer.failure)
        attempt.status = Error{ErrorCode::DownloadStep, name, {}}.because(*transfer.failure);
    else if (response.status >= 400)
        attempt.status = Error{ErrorCode::DownloadStatus, QString::number(response.status), name};
    else if (!response.ok())
        attempt.status = Error{ErrorCode::DownloadFailed, name, {}}.because(*response.failure);
    else if (!sink.isOpen())
        attempt.status = Error{ErrorCode::DownloadNoAnswer, name, {}};
    attempt.connectionLost = !transfer.failure && response.failure &&
                             (response.failure->code == ErrorCode::HttpBrokeOff ||
                              response.failure->code == ErrorCode::HttpBrokeOffMidway);
    return attempt;
}

// Chunks. A large file whose old version is installed is brought up to date from it: its chunk
// map (named by the new digest) tells which chunks the old file already has, and only the
// others travel, as ranges of the file. The new file is built in the key's kept part; the
// ordinary path then takes that part as a body that came whole, verifies it against the
// manifest's digest and puts it in place, or fetches the file whole (once) when it fails. When
// the chunks cannot be used (no map, a damaged one, a server that ignores Range, a chunk that
// fails its digest) the ordinary download continues the part from its verified chunks.

// Whether `key` is fetched by its chunks: its new size is at least ChunkMap::kMinFileSize, an
// old version lies at its target, and there is a part to build the new one in.
bool DownloadBatch::wantsChunks(const QString &key, qint64 announced) const
{
    if (announced < ChunkMap::kMinFileSize || !m_parts.usable())
        return false;
    return sizeOnDisk(ManifestKey(key).targetPath()) > 0 &&
           !m_parts.partPath(key, m_remote.value(key)).isEmpty();
}

// Builds the key's part from its old version when the key wants it; an error only when the
// batch was stopped meanwhile. Progress counts the map and the ranges as they arrive, and the
// total is told what the file really moves once that is known.
Status DownloadBatch::updateFromOldVersion(Transfer &transfer)
{
    const QString &key = transfer.key.text();
    if (!wantsChunks(key, transfer.announced) || !m_parts.ensureDirectory())
        return {};
    // Assembly needs the old file and the whole new one side by side, as a download does; the
    // new one grows where the bodies are written.
    const QString part = m_parts.partPath(key, transfer.expected);
    const qint64 available = bodyFreeBytes();
    if (available >= 0 && transfer.announced - sizeOnDisk(part) + kDiskMargin > available)
        return {};

    ChunkedDownload::Hooks hooks;
    hooks.moved = [this](qint64 bytes) { countReceived(bytes); };
    hooks.expect = [this](qint64 delta) { expect(delta); };
    hooks.stop = [this] { return stopRequested(); };
    const QString md5 = transfer.expected;
    ChunkedDownload chunked(m_http, m_env.transferOptions(), transfer.key.url(m_endpoint),
                            m_endpoint + QLatin1Char('/') + ChunkMap::serverPath(md5), md5,
                            transfer.announced, transfer.key.targetPath(), part,
                            transfer.key.downloadPath(), m_serverRanges, hooks);
    const ChunkedDownload::Outcome outcome = chunked.run();
    m_looked = false; // the part grew behind roomFor's count: the free space is asked again
    if (chunked.failure())
        transfer.chunkFailure = chunked.failure();
    switch (outcome) {
    case ChunkedDownload::Outcome::Assembled:
        transfer.assembled = true;
        return {};
    case ChunkedDownload::Outcome::Stopped:
        return Error{ErrorCode::DownloadStep, transfer.key.downloadPath(), {}}.because(
            {ErrorCode::DownloadStopped, {}, {}});
    case ChunkedDownload::Outcome::WholeFile:
        return {};
    }
    return {};
}
