#include "functional/updater/downloadthread.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/diagnostics.h"
#include "core/platformqt.h"
#include "core/settings.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/md5.h"
#include "net/httpclient.h"

namespace
{

constexpr qint64 kMegabyte = 1048576;
// The body is counted, hashed and shown in pieces of at most this many bytes.
constexpr size_t kChunk = 2048;
// A body may run this far past the size the server announced before it counts as runaway.
constexpr qint64 kSizeMargin = 64 * kMegabyte;
constexpr qint64 kSizeLimit = std::numeric_limits<qint64>::max() / 4;
constexpr unsigned long kWaitStepMs = 1;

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

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Writes a body to its file and feeds it to an MD5 digest. MD5 is the slowest step of a
// download (it runs at about the speed of a loopback connection), so once a file spans more
// than one block the digest is computed on a second thread over the same blocks while the
// update worker receives and writes the next ones. Memory stays at kBlocks * kBlockSize.
// Blocks are small so that each is still in the cache when it is written and hashed: with
// 1 MiB blocks, copying cold blocks into the page cache cost more than receiving.
class HashingWriter
{
public:
    HashingWriter() : m_blocks(kBlocks) {}
    ~HashingWriter()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        if (m_hasher.joinable())
            m_hasher.join();
    }

    void begin(QFile *file)
    {
        drain();
        m_file = file;
        m_error.clear();
        m_hashedInline = true;
        m_md5.reset();
        m_free.clear();
        for (int i = 0; i < kBlocks; ++i)
            m_free.push_back(i);
        m_current = take();
    }

    bool append(const char *data, size_t size)
    {
        while (size) {
            Block &block = m_blocks[m_current];
            const size_t n = std::min(size, kBlockSize - block.used);
            std::memcpy(block.data.get() + block.used, data, n);
            block.used += n;
            data += n;
            size -= n;
            if (block.used == kBlockSize && !flush())
                return false;
        }
        return true;
    }

    // Writes what is left and gives the digest as 32 lower-case hexadecimal characters.
    bool finish(QByteArray *hexDigest)
    {
        Block &last = m_blocks[m_current];
        if (last.used && !write(last))
            return false;
        if (m_hashedInline) {
            m_md5.addData(last.data.get(), qint64(last.used));
        } else {
            hand(m_current);
            m_current = -1;
            drain();
        }
        *hexDigest = m_md5.hexDigest();
        return true;
    }

    // Waits for the hasher to let go of every block (also after a failed download).
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_queue.empty(); });
    }

    QString error() const { return m_error; }

private:
    static constexpr size_t kBlockSize = 64 << 10;
    static constexpr int kBlocks = 32;

    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0;
    };

    int take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_free.empty(); });
        const int index = m_free.front();
        m_free.pop_front();
        Block &block = m_blocks[index];
        if (!block.data)
            block.data.reset(new char[kBlockSize]);
        block.used = 0;
        return index;
    }

    bool write(const Block &block)
    {
        if (m_file->write(block.data.get(), qint64(block.used)) == qint64(block.used))
            return true;
        m_error = m_file->errorString();
        return false;
    }

    void hand(int index)
    {
        if (!m_hasher.joinable())
            m_hasher = std::thread([this] { hashLoop(); });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(index);
        }
        m_cv.notify_all();
    }

    bool flush()
    {
        if (!write(m_blocks[m_current]))
            return false;
        m_hashedInline = false;
        hand(m_current);
        m_current = take();
        return true;
    }

    void hashLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            const int index = m_queue.front();
            lock.unlock();
            const Block &block = m_blocks[index];
            m_md5.addData(block.data.get(), qint64(block.used));
            lock.lock();
            m_queue.pop_front();
            m_free.push_back(index);
            m_cv.notify_all();
        }
    }

    Md5 m_md5; // fed by the update worker or the hasher, never both at once
    std::vector<Block> m_blocks;
    QFile *m_file = nullptr;
    QString m_error;
    int m_current = -1;
    bool m_hashedInline = true;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<int> m_free;
    std::deque<int> m_queue;
    bool m_quit = false;
    std::thread m_hasher;
};

// A temporary file beside the target; removed unless it has been moved into place.
class TemporaryFile
{
public:
    ~TemporaryFile() { discard(); }

    bool create(const QString &directory, QString *why)
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString name =
                QStringLiteral("%1/.download-%2.part")
                    .arg(directory)
                    .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
            file.setFileName(name);
            // NewOnly never opens an existing file nor follows a link planted at the name.
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                return true;
        }
        *why =
            QStringLiteral("could not create a file in %1 (%2)").arg(directory, file.errorString());
        file.setFileName(QString());
        return false;
    }

    void release() { file.setFileName(QString()); }

    void discard()
    {
        if (file.fileName().isEmpty())
            return;
        file.close();
        file.remove();
        file.setFileName(QString());
    }

    QFile file;
};

} // namespace

// State of one batch, shared by download_updates and the DownloadThread runs it makes.
struct DownloadBatch {
    // The check's client when the batch runs inside a check, so the connection that brought
    // the remote manifest carries on through every HEAD and GET; a client of the batch's own
    // otherwise.
    std::unique_ptr<HttpClient> ownHttp;
    HttpClient *http;
    QString endpoint;
    QString endpointError;
    QHash<QString, qint64> announced; // HEAD sizes by key
    HashingWriter writer;

    // What the window was last sent in this batch. A chunk of 2048 bytes is far smaller
    // than a step of either number, so sending only changes keeps the window's queue short
    // while the window goes through exactly the same states.
    bool statusSent = false;
    qint64 sentCurrentMb = 0, sentTotalMb = 0;
    bool progressSent = false;
    int sentValue = 0, sentMaximum = 0;

    int failed = 0;
    QString firstProblem;
    bool launcherFailed = false;

    explicit DownloadBatch(HttpClient *checkHttp)
        : ownHttp(checkHttp ? nullptr : std::make_unique<HttpClient>()),
          http(checkHttp ? checkHttp : ownHttp.get())
    {
        const Settings::Value server = Settings::load().serverEndpoint();
        endpoint = server.value;
        endpointError = server.error;
    }

    void sendStatus(CheckUpdatesThread *worker)
    {
        const qint64 current = worker->current_size / kMegabyte;
        const qint64 total = worker->total_size / kMegabyte;
        if (statusSent && current == sentCurrentMb && total == sentTotalMb)
            return;
        statusSent = true;
        sentCurrentMb = current;
        sentTotalMb = total;
        emit worker->change_status_text(
            QStringLiteral("Downloading updates %1 / %2 MB").arg(current).arg(total));
    }

    void sendProgress(CheckUpdatesThread *worker, int value, int maximum)
    {
        if (progressSent && value == sentValue && maximum == sentMaximum)
            return;
        progressSent = true;
        sentValue = value;
        sentMaximum = maximum;
        emit worker->change_progress_bar(value, maximum);
    }

    // The per-chunk progress: percent of the batch, cut toward zero. While no size is known
    // the bar stays as the batch began it, at (0, 0), which the window shows as busy; more
    // bytes than announced hold it at 100.
    void sendChunkProgress(CheckUpdatesThread *worker)
    {
        if (worker->total_size <= 0) {
            sendProgress(worker, 0, 0);
            return;
        }
        const double percent = double(worker->current_size) / double(worker->total_size) * 100.0;
        sendProgress(worker, int(std::min(100.0, std::max(0.0, std::trunc(percent)))), 100);
    }
};

DownloadThread::DownloadThread(CheckUpdatesThread *parent) : parent_thread(parent) {}

QString DownloadThread::downloadPath(const QString &key)
{
    QString path = key.startsWith(QLatin1String("./")) ? key.mid(2) : key;
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QByteArray DownloadThread::encodedPath(const QString &key)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = downloadPath(key).toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

QString DownloadThread::url(const QString &endpoint, const QString &key)
{
    return endpoint + QStringLiteral("/build/") + QString::fromLatin1(encodedPath(key));
}

QString DownloadThread::targetPath(const QString &key)
{
    if (key == CheckUpdatesThread::kLauncherKey)
        return CheckUpdatesThread::kLauncherBackupKey;
    return QString(key).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

bool DownloadThread::run(const QString &link)
{
    // Called on its own (outside download_updates) a download makes a batch of one.
    std::unique_ptr<DownloadBatch> own;
    DownloadBatch *batch = parent_thread->batch;
    if (!batch) {
        own = std::make_unique<DownloadBatch>(parent_thread->m_http.get());
        batch = own.get();
    }

    QString problem;
    const bool accepted = fetch(*batch, link, &problem);
    if (!accepted) {
        ++batch->failed;
        if (batch->firstProblem.isEmpty())
            batch->firstProblem = problem;
        if (link == CheckUpdatesThread::kLauncherKey)
            batch->launcherFailed = true;
    }
    emit stopsignal(QStringLiteral("finished"));
    return accepted;
}

bool DownloadThread::fetch(DownloadBatch &batch, const QString &link, QString *problem)
{
    const QString name = downloadPath(link);
    if (!installpaths::passesConfinement(link)) {
        *problem = QStringLiteral("%1 would lie outside the installation").arg(name);
        return false;
    }
    const QString target = targetPath(link);
    QString why;
    if (!installpaths::isSafeToWrite(target, &why)) {
        *problem = QStringLiteral("%1 cannot be written safely: %2").arg(name, why);
        return false;
    }
    if (!batch.endpointError.isEmpty()) {
        *problem = batch.endpointError;
        return false;
    }

    const int slash = target.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash > 0 ? target.left(slash) : QStringLiteral(".");
    const qint64 announced = batch.announced.value(link, 0);
    CheckUpdatesThread *worker = parent_thread;

    TemporaryFile temp;
    QString localProblem;
    qint64 received = 0;
    qint64 limit = 0;
    QByteArray head;
    bool opened = false;

    auto onStart = [&](long status, const HttpClient::Headers &headers) {
        if (status >= 400)
            return false; // nothing of this answer reaches the disk
        // A body may not run far past what was announced; with no size at all it may not
        // take more than the disk has.
        qint64 expected = announced;
        if (expected <= 0)
            for (const auto &h : headers)
                if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                    expected = contentLength(h.second);
        if (expected > 0) {
            limit = expected + std::max(expected, kSizeMargin);
        } else {
            const QStorageInfo storage(QDir::currentPath());
            limit = storage.isValid() && storage.bytesAvailable() > 0 ? storage.bytesAvailable()
                                                                      : kSizeLimit;
        }
        // The directories were checked before the request; they are made (or checked again)
        // one level at a time, and the file's own name must still be no link.
        QString reason;
        if (!installpaths::makeDirectories(directory, &reason) ||
            !installpaths::isPlainFileOrAbsent(target)) {
            localProblem =
                reason.isEmpty() ? QStringLiteral("%1 is in the way").arg(target) : reason;
            return false;
        }
        diagnostics::line(link);
        if (!temp.create(directory, &reason)) {
            localProblem = reason;
            return false;
        }
        batch.writer.begin(&temp.file);
        opened = true;
        return true;
    };

    auto sink = [&](const char *data, size_t size) {
        if (worker->isInterruptionRequested()) {
            localProblem = QStringLiteral("the download was stopped");
            return false;
        }
        if (head.size() < 4)
            head.append(data, int(std::min<size_t>(size, 4 - head.size())));
        if (!batch.writer.append(data, size)) {
            localProblem =
                QStringLiteral("could not write %1 (%2)").arg(name, batch.writer.error());
            return false;
        }
        for (size_t offset = 0; offset < size; offset += kChunk) {
            const qint64 n = qint64(std::min(kChunk, size - offset));
            worker->current_size += n;
            received += n;
            batch.sendStatus(worker);
            batch.sendChunkProgress(worker);
        }
        if (received > limit) {
            localProblem = QStringLiteral("the server sent far more than the %1 bytes it "
                                          "announced for %2")
                               .arg(announced)
                               .arg(name);
            return false;
        }
        return true;
    };

    HttpClient::Options options;
    options.followRedirects = true;
    const HttpClient::Response response =
        batch.http->getStream(url(batch.endpoint, link), onStart, sink, options);

    if (opened)
        batch.writer.drain();
    if (!localProblem.isEmpty()) {
        *problem = QStringLiteral("%1: %2").arg(name, localProblem);
        return false;
    }
    if (response.status >= 400) {
        *problem = QStringLiteral("the server answered %1 for %2").arg(response.status).arg(name);
        return false;
    }
    if (!response.ok() || !opened) {
        *problem = response.ok() ? QStringLiteral("no answer for %1").arg(name)
                                 : QStringLiteral("%1 (%2)").arg(response.error, name);
        return false;
    }

    QByteArray digest;
    if (!batch.writer.finish(&digest)) {
        *problem = QStringLiteral("could not write %1 (%2)").arg(name, batch.writer.error());
        return false;
    }
    temp.file.close();
    const QString expected = worker->remote_sums.value(link);
    if (expected.isNull() || QString::fromLatin1(digest) != expected) {
        *problem = QStringLiteral("%1 arrived damaged (its checksum does not match)").arg(name);
        return false;
    }
    QString error;
    if (!installpaths::isPlainFileOrAbsent(target)) {
        *problem =
            QStringLiteral("could not put %1 in place (something else took its place)").arg(name);
        return false;
    }
    if (!fileops::adoptPermissions(temp.file.fileName(), target, head, &error) ||
        !fileops::replaceFile(temp.file.fileName(), target, &error)) {
        *problem = QStringLiteral("could not put %1 in place (%2)").arg(name, error);
        return false;
    }
    temp.release();
    return true;
}

void CheckUpdatesThread::download_updates(const QStringList &updates_list, bool update_launcher)
{
    DownloadBatch own(m_http.get());
    batch = &own;
    struct Reset {
        CheckUpdatesThread *worker;
        ~Reset() { worker->batch = nullptr; }
    } reset{this};

    emit change_progress_bar_visibility(true);

    total_size = 0;
    for (const QString &key : updates_list) {
        if (isInterruptionRequested())
            return;
        qint64 size = 0;
        if (own.endpointError.isEmpty() && installpaths::passesConfinement(key)) {
            const HttpClient::Response answer =
                own.http->head(DownloadThread::url(own.endpoint, key));
            if (answer.ok())
                size = std::min(contentLength(answer.header("Content-Length")), kSizeLimit);
        }
        own.announced.insert(key, size);
        total_size = std::min(total_size + size, kSizeLimit);
    }

    // A batch that cannot fit would fail part-way and leave the disk full.
    const QStorageInfo storage(QDir::currentPath());
    if (storage.isValid() && storage.bytesAvailable() >= 0 &&
        total_size > storage.bytesAvailable()) {
        const auto mb = [](qint64 bytes) { return (bytes + kMegabyte - 1) / kMegabyte; };
        emit notice_signal(QStringLiteral("There is not enough free disk space for the update: "
                                          "it needs %1 MB and %2 MB are free. Free some space, "
                                          "then press Check For Updates.")
                               .arg(mb(total_size))
                               .arg(storage.bytesAvailable() / kMegabyte));
        return;
    }

    current_size = 0;
    // The bar's maximum is an int; a larger batch starts on the percent scale of its chunks.
    own.sendProgress(this, 0, total_size > INT_MAX ? 100 : int(total_size));
    own.sendStatus(this);

    bool launcherAccepted = false;
    for (const QString &key : updates_list) {
        // Waits while more than max_threads finished downloads still have their
        // decrease_threads call queued on the GUI thread. The count is looked at again every
        // millisecond rather than once a second: with many small files the GUI thread often
        // lags a few files behind, and a whole second per lag made a batch of 2,000 small
        // files take many times longer than its transfers.
        while (current_threads.loadAcquire() > max_threads) {
            QThread::msleep(kWaitStepMs);
            if (isInterruptionRequested())
                return;
        }
        if (isInterruptionRequested())
            return;
        current_threads.ref();
        DownloadThread download(this);
        connect(&download, &DownloadThread::stopsignal, this,
                &CheckUpdatesThread::decrease_threads);
        const bool accepted = download.run(key);
        if (accepted && key == CheckUpdatesThread::kLauncherKey)
            launcherAccepted = true;
    }
    if (isInterruptionRequested())
        return;

    collect_checksums();

    if (own.failed) {
        QString text;
        if (own.launcherFailed && updates_list.size() == 1)
            text = QStringLiteral("The new version of the launcher could not be downloaded: "
                                  "%1. The launcher goes on with the version it has; the next "
                                  "check for updates tries again.")
                       .arg(own.firstProblem);
        else if (own.failed == 1)
            text = QStringLiteral("1 file could not be updated: %1. It will be downloaded "
                                  "again at the next check for updates.")
                       .arg(own.firstProblem);
        else
            text = QStringLiteral("%1 files could not be updated (the first: %2). They will "
                                  "be downloaded again at the next check for updates.")
                       .arg(own.failed)
                       .arg(own.firstProblem);
        emit notice_signal(text);
    }

    if (update_launcher && launcherAccepted)
        emit launcher_updated_signal(QStringLiteral("go"));
}

void CheckUpdatesThread::decrease_threads()
{
    current_threads.fetchAndSubOrdered(1);
}
