#include "functional/updater/checksums.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "functional/updater/md5.h"

namespace checksums
{

QString fileName()
{
    return QStringLiteral("checksums.dat");
}

ManifestMap parse(const QByteArray &content)
{
    ManifestMap map;
    const QLatin1String separator(": ");
    const char *data = content.constData();
    const int size = content.size();
    int start = 0;
    while (start < size) {
        int end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        const QString line = QString::fromLocal8Bit(data + start, end - start);
        // One separator, and only one.
        const int at = line.indexOf(separator);
        if (at >= 0 && line.indexOf(separator, at + separator.size()) < 0) {
            QString key = line.left(at);
            key.replace(QLatin1Char('\\'), QLatin1Char('/'));
            map.insert(key, line.mid(at + separator.size()));
        }
        if (end < size && data[end] == '\r' && end + 1 < size && data[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return map;
}

QByteArray formatLine(const QString &key, const QString &digest)
{
    QString line = key;
    line.replace(QLatin1Char('/'), QLatin1Char('\\'));
    line += QLatin1String(": ") + digest;
#ifdef Q_OS_WIN
    line += QLatin1String("\r\n");
#else
    line += QLatin1Char('\n');
#endif
    return line.toLocal8Bit();
}

namespace
{
void walkInto(const QString &dir, QStringList &files)
{
    QStringList subdirs;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString path = dir + QLatin1Char('/') + it.fileName();
        if (info.isDir()) {
            if (!info.isSymLink())
                subdirs.append(path);
        } else if (info.isFile()) {
            files.append(path);
        }
    }
    for (const QString &sub : qAsConst(subdirs))
        walkInto(sub, files);
}
} // namespace

QStringList walkFiles()
{
    QStringList files;
    walkInto(QStringLiteral("."), files);
    return files;
}

QList<QByteArray> hashFiles(const QStringList &paths, const HashDone &done, const ShouldStop &stop,
                            QString *error, int threads)
{
    const int n = paths.size();
    if (threads <= 0)
        threads = qBound(1, QThread::idealThreadCount(), 4);
    threads = qMin(threads, qMax(1, n));

    // Every thread, the calling one included, takes the next file as it becomes free. The
    // calling thread hands the results on in list order whenever it is between files, so
    // progress and the written file keep the walk's order; it sleeps only when nothing is left
    // to take, which keeps wake-ups (and their cost on small files) rare.
    std::vector<QByteArray> digests(static_cast<size_t>(n));
    std::vector<QString> errors(static_cast<size_t>(n));
    std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[static_cast<size_t>(n)]);
    for (int i = 0; i < n; ++i)
        state[i].store(0, std::memory_order_relaxed); // 0 pending, 1 hashed, 2 failed
    std::atomic<int> next{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> waiting{false};
    std::mutex mutex;
    std::condition_variable ready;

    auto takeNext = [&] {
        const int i = quit.load() ? n : next.fetch_add(1);
        return i < n ? i : -1;
    };
    auto hashOne = [&](int i, const std::function<bool()> &abort) {
        QString why;
        digests[i] = md5OfFile(paths.at(i), &why, abort);
        const bool ok = !digests[i].isNull();
        if (!ok)
            errors[i] = why;
        state[i].store(ok ? 1 : 2);
        if (waiting.load()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
            }
            ready.notify_one();
        }
    };
    const std::function<bool()> helperAbort = [&] { return quit.load(); };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back([&] {
            for (int i = takeNext(); i >= 0; i = takeNext())
                hashOne(i, helperAbort);
        });

    const std::function<bool()> ownAbort = [&] { return stop && stop(); };
    QList<QByteArray> result;
    result.reserve(n);
    QString failure;
    bool stopped = false;
    int reported = 0;
    while (reported < n) {
        if (stop && stop()) {
            stopped = true;
            break;
        }
        while (reported < n && state[reported].load() == 1 && !stopped) {
            if (stop && stop()) {
                stopped = true;
                break;
            }
            result.append(digests[reported]);
            if (done)
                done(reported);
            ++reported;
        }
        if (stopped)
            break;
        if (reported < n && state[reported].load() == 2) {
            failure =
                QStringLiteral("Could not read %1: %2").arg(paths.at(reported), errors[reported]);
            break;
        }
        if (reported == n)
            break;
        const int mine = takeNext();
        if (mine >= 0) {
            hashOne(mine, ownAbort);
            continue;
        }
        // Nothing left to take: wait for the helpers' files, waking now and then to notice a
        // stop while a big file is being hashed.
        waiting = true;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (state[reported].load() == 0)
                ready.wait_for(lock, std::chrono::milliseconds(50));
        }
        waiting = false;
    }
    quit = true;
    for (auto &t : helpers)
        t.join();

    if (!failure.isEmpty() || stopped) {
        if (error)
            *error = failure;
        return {};
    }
    return result;
}

} // namespace checksums
