// Measures collect_checksums against md5sum on the same files, warm cache:
//   - a tree of 20,000 files of 1-64 KiB in nested directories (about 650 MB), against
//     `find . -type f -print0 | xargs -0 md5sum`;
//   - one 1 GiB file, against `md5sum FILE`;
// and the peak memory of a collection over a small file and over the 1 GiB file.
// Data is generated below $TMPDIR (default /tmp) and deleted at the end.
//
// Usage: bench_checksums [--files N] [--big-mib M] [--runs R]
// (Internally the program runs itself as "bench_checksums --collect DIR" to measure one
// collection in a fresh process.)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "functional/updater/checksums.h"
#include "functional/updater/checkupdatesthread.h"

// Generates random data in a temporary directory, then times md5sum pipelines and copies of this
// same program as child processes. Each child goes through runProcess, which turns its exit and
// resource usage into a Run; main gathers these in vectors and reduces times and processor times
// to their best value and memory to its peak. The working directory is the shared input: children
// inherit it, and the collection and breakdown modes work on whatever directory main has entered.
// A child that reports failure through its exit status ends the whole benchmark, so a failed run
// never enters the figures.
extern char **environ;

namespace
{

struct Run {
    double seconds = 0;
    double cpuSeconds = 0; // user + system, its own children included
    // For a child that waits for its own children, this is the largest single process among them,
    // not their sum.
    long maxRssKib = 0;
};

// Runs argv, waits, returns its wall time and peak resident memory.
Run runProcess(const std::vector<std::string> &args, const QString &dir)
{
    // The pointers refer into the strings of args, so args must stay unchanged until the spawn
    // returns.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const QString previous = QDir::currentPath();
    // The spawn call takes no directory, so the whole process moves there and the child inherits
    // it; the previous directory is restored once the child has ended.
    QDir::setCurrent(dir);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    struct rusage usage {
    };
    // wait4 gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up
    // the earlier runs as well.
    wait4(pid, &status, 0, &usage);
    Run r;
    // Read after the wait, so process start and exit count for both contenders.
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.maxRssKib = usage.ru_maxrss;
    // Whole seconds and microseconds are summed apart: 1 s + 250,000 us user and 0 s + 500,000 us
    // system give 1 + 0.75 = 1.75 s.
    r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    QDir::setCurrent(previous);
    // The exit code means something only after a normal exit, so death by a signal is tested first
    // and also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return r;
}

void writeRandomFile(const QString &path, qint64 size, std::mt19937_64 &rng)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::vector<quint64> block(1 << 17); // 1 MiB
    while (size > 0) {
        // Refilled for each block, so a large file does not repeat its first MiB. A short file
        // also draws a full block, which moves the generator on for the files after it.
        for (auto &w : block)
            w = rng();
        // The last block is cut to what remains: 1.5 MiB is written as 1,048,576 and then 524,288
        // bytes. A size of zero leaves an empty file.
        const qint64 n = std::min<qint64>(size, qint64(block.size() * sizeof(quint64)));
        f.write(reinterpret_cast<const char *>(block.data()), n);
        size -= n;
    }
}

// 20 top directories x 20 subdirectories, files spread over both levels.
qint64 makeTree(const QString &root, int files, std::mt19937_64 &rng)
{
    // Both bounds are included, so the mean is 33,280 bytes.
    std::uniform_int_distribution<qint64> size(1024, 64 * 1024);
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        // The leaf number picks both directory levels: i = 437 gives leaf 37, hence
        // d01/e17/file437.pak, while i = 40 is a multiple of 10 and stays in d02.
        const int leaf = i % 400;
        QString dir = root + QStringLiteral("/d%1").arg(leaf / 20, 2, 10, QLatin1Char('0'));
        if (i % 10 != 0) // most files one level deeper
            dir += QStringLiteral("/e%1").arg(leaf % 20, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        const qint64 n = size(rng);
        writeRandomFile(dir + QStringLiteral("/file%1.pak").arg(i), n, rng);
        total += n;
    }
    return total;
}

// One collection over the working directory, on a worker thread like the launcher's, with its
// signals queued to this (the GUI) thread.
int collectHere()
{
    // This thread object is never started; its collect_checksums is called from the thread created
    // below.
    CheckUpdatesThread worker(nullptr);
    QObject receiver;
    int progress = 0;
    QObject::connect(
        &worker, &CheckUpdatesThread::change_progress_bar, &receiver, [&](int, int) { ++progress; },
        Qt::QueuedConnection);
    ManifestMap sums;
    QThread *thread = QThread::create([&] { sums = worker.collect_checksums(); });
    // The signal comes from the other thread and is queued to the application object, so a
    // collection that ends before exec begins still stops the loop.
    QObject::connect(thread, &QThread::finished, qApp, &QCoreApplication::quit);
    thread->start();
    qApp->exec();
    // finished is emitted shortly before the thread really ends; waiting makes it valid to read
    // sums and delete the thread.
    thread->wait();
    delete thread;
    QCoreApplication::processEvents();
    if (worker.failed()) {
        std::fprintf(stderr, "collection failed: %s\n", qPrintable(worker.failure_reason));
        return 1;
    }
    // An empty result counts as failure, so a run that hashed nothing cannot pass as a fast one.
    return sums.isEmpty() ? 1 : 0;
}

// Where a collection's time goes, step by step, over the working directory.
int breakdownHere()
{
    QElapsedTimer t;
    t.start();
    const QStringList paths = checksums::walkFiles();
    const double walk = t.nsecsElapsed() / 1e9;
    t.restart();
    QThreadPool *pool = QThreadPool::globalInstance();
    const int poolSize = pool->maxThreadCount();
    // Set on the global pool for the first pass only; the saved size is put back before the
    // second.
    pool->setMaxThreadCount(1);
    const auto one = checksums::hashFiles(paths, {}, CancelToken());
    const double hashOne = t.nsecsElapsed() / 1e9;
    pool->setMaxThreadCount(poolSize);
    t.restart();
    const auto all = checksums::hashFiles(paths, {}, CancelToken());
    const double hashAll = t.nsecsElapsed() / 1e9;
    t.restart();
    const QString name = QStringLiteral("bench-lines.tmp");
    // Each line opens, appends and closes the file anew, so the figure includes that cost per
    // path. Digests are matched to paths by index.
    for (int i = 0; i < paths.size(); ++i) {
        QFile out(name);
        out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        out.write(checksums::formatLine(paths.at(i), QString::fromLatin1(all->at(i).digest)));
    }
    const double write = t.nsecsElapsed() / 1e9;
    QFile::remove(name);
    std::printf("%d files: walk %.3f s, hash on one thread %.3f s, on all %.3f s, "
                "checksums.dat lines %.3f s\n",
                int(paths.size()), walk, hashOne, hashAll, write);
    return one && one->size() == paths.size() ? 0 : 1;
}

double best(const std::vector<double> &v)
{
    // Needs at least one value, which main ensures by raising runs to 1 or more.
    return *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--collect")) {
        QDir::setCurrent(args.at(2));
        return collectHere();
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("--breakdown")) {
        QDir::setCurrent(args.at(2));
        return breakdownHere();
    }
    int files = 20000, bigMib = 1024, runs = 3;
    // Options come in pairs: a last option without a value and unknown pairs are skipped.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--big-mib"))
            bigMib = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--runs"))
            runs = qMax(1, args.at(i + 1).toInt());
    }

    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/tavrolune-bench-XXXXXX"));
    const QString tree = work.path() + QStringLiteral("/tree");
    const QString big = work.path() + QStringLiteral("/big");
    const QString small = work.path() + QStringLiteral("/small");
    QDir().mkpath(tree);
    QDir().mkpath(big);
    QDir().mkpath(small);
    // The fixed seed and the fixed order of the three generation steps below give the same data on
    // each run with the same options.
    std::mt19937_64 rng(1436);
    std::printf("generating %d files and a %d MiB file in %s ...\n", files, bigMib,
                qPrintable(work.path()));
    std::fflush(stdout);
    const qint64 treeBytes = makeTree(tree, files, rng);
    // Widened before the shift, since 2048 << 20 would overflow an int.
    const qint64 bigBytes = qint64(bigMib) << 20;
    writeRandomFile(big + QStringLiteral("/game.pak"), bigBytes, rng);
    writeRandomFile(small + QStringLiteral("/tiny.pak"), 1 << 20, rng);

    // An absolute path, because runProcess changes the directory before it starts the child.
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::vector<std::string> sh{"sh", "-c",
                                      "find . -type f -print0 | xargs -0 md5sum >/dev/null"};
    const std::vector<std::string> md5big{"sh", "-c", "md5sum game.pak >/dev/null"};
    auto collect = [&](const QString &dir) {
        // Removed before the run so that no earlier list is present, and again after it so that
        // the next md5sum pass over the tree does not hash it too.
        QFile::remove(dir + QStringLiteral("/checksums.dat"));
        const Run r = runProcess({self, "--collect", dir.toStdString()}, dir);
        QFile::remove(dir + QStringLiteral("/checksums.dat"));
        return r;
    };

    // Warm the cache once, then alternate the contenders.
    runProcess(sh, tree);
    runProcess(md5big, big);
    std::vector<double> treeMd5sum, treeOurs, bigMd5sum, bigOurs, treeMd5sumCpu, treeOursCpu;
    long bigRss = 0, smallRss = 0, treeRss = 0;
    for (int r = 0; r < runs; ++r) {
        const Run m = runProcess(sh, tree);
        treeMd5sum.push_back(m.seconds);
        treeMd5sumCpu.push_back(m.cpuSeconds);
        const Run t = collect(tree);
        treeOurs.push_back(t.seconds);
        treeOursCpu.push_back(t.cpuSeconds);
        treeRss = std::max(treeRss, t.maxRssKib);
        bigMd5sum.push_back(runProcess(md5big, big).seconds);
        const Run b = collect(big);
        bigOurs.push_back(b.seconds);
        bigRss = std::max(bigRss, b.maxRssKib);
    }
    smallRss = collect(small).maxRssKib;

    // Decimal megabytes, so a 1024 MiB file is shown as 1074 MB.
    const double mb = 1e6;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\ncollect_checksums, best of %d, warm cache, %d cores, load average %.2f (the "
                "collection hashes on every core: run on an idle machine)\n",
                runs, QThread::idealThreadCount(), load[0]);
    std::printf("tree: %d files, %.0f MB\n", files, treeBytes / mb);
    std::printf("  find | xargs md5sum  %7.3f s  %6.0f MB/s\n", best(treeMd5sum),
                treeBytes / mb / best(treeMd5sum));
    std::printf("  collect_checksums    %7.3f s  %6.0f MB/s  time ratio %.2f (goal <= 0.55)\n",
                best(treeOurs), treeBytes / mb / best(treeOurs), best(treeOurs) / best(treeMd5sum));
    std::printf("  processor time: find | xargs md5sum %.3f s, collect_checksums %.3f s (all "
                "threads)\n",
                best(treeMd5sumCpu), best(treeOursCpu));
    std::printf("one file: %.0f MB\n", bigBytes / mb);
    std::printf("  md5sum               %7.3f s  %6.0f MB/s\n", best(bigMd5sum),
                bigBytes / mb / best(bigMd5sum));
    // Both sides hash the same bytes, so the throughput ratio is the inverse of the time ratio:
    // 2.0 s for md5sum against 1.6 s here gives 1.25.
    std::printf("  collect_checksums    %7.3f s  %6.0f MB/s  throughput ratio %.2f (goal >= "
                "0.95)\n",
                best(bigOurs), bigBytes / mb / best(bigOurs), best(bigMd5sum) / best(bigOurs));
    std::printf("peak memory of a collection (whole process): 1 MiB file %ld KiB, %d MiB file "
                "%ld KiB, tree %ld KiB\n",
                smallRss, bigMib, bigRss, treeRss);
    return 0;
}
