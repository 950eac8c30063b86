// Runs one download batch through the update worker, with the launcher's window (offscreen)
// handling its signals, and reports the time, throughput, peak memory and how long the GUI
// thread went without running its event loop.
//
//   bench_downloads <installation dir> <md5sum list>
//   bench_downloads <installation dir> --check
//
// The list holds "digest  path" lines as md5sum writes them; each path becomes the manifest
// key "./path". SERVER_ENDPOINT comes from the launcher's settings, as in the launcher. With
// --check the worker runs a whole check as the launcher does (the manifest, the signed release
// when RELEASE_KEYS is set, the sizes, the batch), so the server's answers all count.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <sys/resource.h>

#include "TavroluneLauncher/launcherapp.h"
#include "functional/updater/checkupdatesthread.h"

namespace
{

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

class BatchThread : public CheckUpdatesThread
{
public:
    BatchThread(const QStringList &keys, bool wholeCheck)
        : CheckUpdatesThread(nullptr), m_keys(keys), m_wholeCheck(wholeCheck)
    {
    }
    qint64 startedNs = 0, sizedNs = 0, downloadedNs = 0, endedNs = 0;
    double cpu = 0;         // this thread's CPU time for the batch, the re-hash included
    double cpuStart = 0;    // this thread's CPU time when the batch began
    double cpuDownload = 0; // ... for the downloads alone (up to the re-hash)
    QElapsedTimer clock;

protected:
    void run() override
    {
        startedNs = clock.nsecsElapsed();
        cpuStart = threadCpuSeconds();
        if (m_wholeCheck)
            CheckUpdatesThread::run();
        else
            download_updates(m_keys, false);
        cpu = threadCpuSeconds() - cpuStart;
        endedNs = clock.nsecsElapsed();
        if (!downloadedNs)
            downloadedNs = endedNs;
    }

private:
    QStringList m_keys;
    bool m_wholeCheck;
};

qint64 peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_downloads <installation dir> <md5sum list>|--check\n");
        return 2;
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    app.setProperty("launcherArguments", QStringList{argv[0], QStringLiteral("--noupdate")});

    const bool wholeCheck = qstrcmp(argv[2], "--check") == 0;
    QFile list(QString::fromLocal8Bit(wholeCheck ? "/dev/null" : argv[2]));
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    QStringList keys;
    QList<QPair<QString, QString>> sums;
    qint64 lines = 0;
    for (const QByteArray &line : list.readAll().split('\n')) {
        if (line.size() < 35)
            continue;
        const QString key = QStringLiteral("./") + QString::fromUtf8(line.mid(34));
        keys << key;
        sums << qMakePair(key, QString::fromLatin1(line.left(32)));
        ++lines;
    }
    if (!QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 2;
    }

    LauncherApp window;
    window.show();
    BatchThread worker(keys, wholeCheck);
    for (const auto &s : sums)
        worker.remote_sums.insert(s.first, s.second);
    QObject::connect(&worker, &CheckUpdatesThread::change_progress_bar, &window,
                     &LauncherApp::change_progressbar_state);
    QObject::connect(&worker, &CheckUpdatesThread::change_progress_bar_visibility, &window,
                     &LauncherApp::change_progressbar_visibility);
    QObject::connect(&worker, &CheckUpdatesThread::change_status_text, &window,
                     &LauncherApp::change_status_text);
    bool failed = false;
    QObject::connect(&worker, &CheckUpdatesThread::notice_signal, &window,
                     [&failed](const QString &text) {
                         failed = true;
                         std::fprintf(stderr, "notice: %s\n", qPrintable(text));
                     });
    QObject::connect(&worker, &CheckUpdatesThread::check_failed_signal, &window,
                     [&failed](const QString &text) {
                         failed = true;
                         std::fprintf(stderr, "check failed: %s\n", qPrintable(text));
                     });
    // The re-hash after the batch is not part of the download; note when it begins.
    QObject::connect(
        &worker, &CheckUpdatesThread::change_status_text, &worker,
        [&worker](const QString &text) {
            if (text == QLatin1String("Updating client") && !worker.downloadedNs) {
                worker.downloadedNs = worker.clock.nsecsElapsed();
                worker.cpuDownload = threadCpuSeconds() - worker.cpuStart; // on the worker
            }
        },
        Qt::DirectConnection);

    // The first progress value comes once every size is known: the HEAD requests end there.
    QObject::connect(
        &worker, &CheckUpdatesThread::change_progress_bar, &worker,
        [&worker] {
            if (!worker.sizedNs)
                worker.sizedNs = worker.clock.nsecsElapsed();
        },
        Qt::DirectConnection);

    // How late a 10 ms timer fires tells how responsive the window stays.
    QElapsedTimer tick;
    qint64 worstGapMs = 0;
    qint64 signalsHandled = 0;
    QObject::connect(&worker, &CheckUpdatesThread::change_progress_bar, &window,
                     [&signalsHandled] { ++signalsHandled; });
    QObject::connect(&worker, &CheckUpdatesThread::change_status_text, &window,
                     [&signalsHandled] { ++signalsHandled; });
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { worstGapMs = std::max(worstGapMs, tick.restart() - 10); });
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);

    const double processCpuStart = processCpuSeconds();
    const double guiCpuStart = threadCpuSeconds();
    worker.clock.start();
    tick.start();
    timer.start();
    worker.start();
    app.exec();
    const double processCpu = processCpuSeconds() - processCpuStart;
    const double guiCpu = threadCpuSeconds() - guiCpuStart;

    qint64 bytes = 0;
    for (const QString &key : keys)
        bytes += QFileInfo(key).size();
    const double seconds = double(worker.downloadedNs - worker.startedNs) / 1e9;
    const double sizing = double(worker.sizedNs - worker.startedNs) / 1e9;
    std::printf(
        "files %lld bytes %lld seconds %.3f sizes_s %.3f MB/s %.1f peak_rss_kb %lld "
        "gui_worst_gap_ms %lld window_signals %lld cpu_worker_s %.3f cpu_worker_download_s %.3f "
        "cpu_gui_s %.3f "
        "cpu_other_threads_s %.3f%s\n",
        lines, bytes, seconds, sizing, bytes / 1048576.0 / seconds, peakRssKb(), worstGapMs,
        signalsHandled, worker.cpu, worker.cpuDownload, guiCpu, processCpu - worker.cpu - guiCpu,
        failed ? " FAILED" : "");
    window.close();
    return 0;
}
