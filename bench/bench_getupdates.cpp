// Measures one update check with nothing to do: a tree of N files, a checksums.dat of N
// entries and a remote manifest of the same N entries served from 127.0.0.1. Reports reading
// checksums.dat, get_updates (fetch, parse, prune, empty directories, decision) and, apart, the
// tree walk for empty directories that get_updates contains, for N = 10,000 and 100,000, and the
// walk for unfinished downloads that every check makes before it reads checksums.dat.
// Data is generated below $TMPDIR (default /tmp) and deleted at the end.
//
// Also the remote manifest's parse + compare with the local manifest (what get_updates does
// with them: for each remote entry the confinement test and one lookup), against python's
// json.loads + a dict compare of the same manifests, in the same run.
//
// Usage: bench_getupdates [N ...]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/filesink.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/remotemanifest.h"
#include "net/httpclient.h"

namespace
{
const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

double secondsOf(const std::function<void()> &f, int runs = 3)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        best = std::min(best, t.nsecsElapsed() / 1e9);
    }
    return best;
}

// Python's json.loads of the manifest and a compare with the local dict, best of 5, seconds.
double pythonParseCompare(const QString &manifestPath, const QString &localPath)
{
    const QString script = QStringLiteral(R"(
import json, sys, time
local = {}
for line in open(sys.argv[2], encoding='utf-8'):
    key, digest = line.rstrip('\n').split(': ')
    local[key.replace('\\', '/')] = digest
body = open(sys.argv[1], 'rb').read()
best = 1e9
for _ in range(5):
    t = time.perf_counter()
    remote = json.loads(body)
    changed = [k for k, v in remote.items() if local.get(k) != v]
    best = min(best, time.perf_counter() - t)
print(best)
)");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), script, manifestPath, localPath});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", python.readAllStandardError().constData());
        return 0;
    }
    return python.readAllStandardOutput().trimmed().toDouble();
}

struct Figures {
    double readLocal, getUpdates, walk, parse, fetch, parseCompare, python, leftovers;
    qint64 manifestBytes;
};

Figures measure(int n, const QString &root)
{
    const QString install = root + QStringLiteral("/install-%1").arg(n);
    QDir().mkpath(install);
    QDir::setCurrent(install);

    // The tree: 100 files a directory, two levels deep, plus the launcher.
    QByteArray local;
    std::string remote = "{";
    auto add = [&](const QString &key) {
        local += QString(key).replace('/', '\\').toUtf8() + ": " + kEmptyMd5 + "\n";
        if (remote.size() > 1)
            remote += ',';
        remote += "\"" + key.toStdString() + "\":\"" + kEmptyMd5 + "\"";
    };
    QFile(QStringLiteral("TavroluneLauncher.exe")).open(QIODevice::WriteOnly);
    add(QStringLiteral("./TavroluneLauncher.exe"));
    for (int i = 1; i < n; ++i) {
        const QString dir = QStringLiteral("data/g%1/d%2").arg(i / 10000).arg(i / 100);
        if (i % 100 == 0 || i == 1)
            QDir().mkpath(dir);
        const QString path = dir + QStringLiteral("/asset%1.pak").arg(i);
        QFile(path).open(QIODevice::WriteOnly);
        add(QStringLiteral("./") + path);
    }
    add(QStringLiteral("./checksums.dat")); // listed on both sides, so the check keeps it
    remote += "}";
    {
        QFile f(QStringLiteral("checksums.dat"));
        f.open(QIODevice::WriteOnly);
        f.write(local);
    }

    httplib::Server server;
    server.Get("/updates", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(remote, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tavrolune"),
                           QStringLiteral("TavroluneLauncher"));
        settings.setValue(QStringLiteral("SERVER_ENDPOINT"),
                          QStringLiteral("http://127.0.0.1:%1").arg(port));
    }

    Figures f{};
    f.manifestBytes = qint64(remote.size());
    CheckUpdatesThread worker(nullptr);
    f.readLocal = secondsOf([&] { worker.local_sums = worker.get_checksums(); });
    bool ok = true;
    f.getUpdates = secondsOf([&] {
        worker.failure_reason = QString();
        const auto updates = worker.get_updates();
        ok = ok && !worker.failed() && updates.list.isEmpty();
    });
    if (!ok)
        std::fprintf(stderr, "the check did not come out clean: %s\n",
                     qPrintable(worker.failure_reason));
    f.walk = secondsOf([] { installpaths::removeEmptyDirectories(QStringLiteral(".")); });
    f.leftovers = secondsOf([] { FileSink::removeLeftovers(QStringLiteral(".")); });
    const QByteArray body = QByteArray::fromStdString(remote);
    f.parse = secondsOf([&] { const Result<ManifestMap> map = remotemanifest::parse(body); });
    f.parseCompare = secondsOf(
        [&] {
            const ManifestMap map = remotemanifest::parse(body).value_or({});
            QStringList changed;
            for (const ManifestMap::Entry &entry : map) {
                if (!installpaths::passesConfinement(entry.key))
                    continue;
                const QString *local = worker.local_sums.find(entry.key);
                if (!local || *local != entry.digest)
                    changed.append(entry.key);
            }
            if (!changed.isEmpty())
                std::fprintf(stderr, "unexpected difference\n");
        },
        5);
    {
        QFile manifestFile(QStringLiteral("../manifest-%1.json").arg(n));
        manifestFile.open(QIODevice::WriteOnly);
        manifestFile.write(body);
    }
    f.python = pythonParseCompare(QStringLiteral("../manifest-%1.json").arg(n),
                                  QStringLiteral("checksums.dat"));
    HttpClient client;
    f.fetch = secondsOf([&] {
        HttpClient::Options options;
        options.maxBodyBytes = HttpClient::kManifestBodyCap;
        client.get(QStringLiteral("http://127.0.0.1:%1/updates").arg(port), options);
    });
    server.stop();
    serving.join();
    QDir::setCurrent(root);
    return f;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {10000, 100000};

    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/tavrolune-bench-XXXXXX"));
    // Settings go to a private directory, never to the user's own.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, work.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, work.path() + "/system");

    std::printf("update check with nothing to do, best of 3 (seconds); parse + compare of the "
                "remote manifest against python's json.loads + dict compare, best of 5\n");
    std::printf("%8s %10s %12s %12s %12s %12s %12s %14s %12s %12s %8s %12s\n", "entries",
                "manifest", "read local", "get_updates", "(walk)", "(parse)", "(fetch)",
                "beyond walk", "parse+cmp", "python", "ratio", "leftovers");
    for (int n : sizes) {
        const Figures f = measure(n, work.path());
        std::printf(
            "%8d %8.1f MB %12.3f %12.3f %12.3f %12.3f %12.3f %14.3f %12.4f %12.4f %8.2f %12.3f\n",
            n, f.manifestBytes / 1e6, f.readLocal, f.getUpdates, f.walk, f.parse, f.fetch,
            f.readLocal + f.getUpdates - f.walk, f.parseCompare, f.python,
            f.python > 0 ? f.parseCompare / f.python : 0.0, f.leftovers);
        std::fflush(stdout);
    }
    return 0;
}
