// What checking signed releases costs:
//
// 1. Verifying a statement: the Ed25519 signature over the statement's exact bytes, its parse,
//    and the SHA-256 of the manifest it pins (for manifests of 2,000, 10,000 and 100,000 keys).
// 2. The digests of a download: 1 GiB fed through the download's digest validator in the
//    blocks a file sink hands it, MD5 alone against MD5 with SHA-256 beside it; and each digest
//    alone on one thread, for scale.
// 3. An update check with nothing to do over N files (default 10,000), served from 127.0.0.1,
//    with RELEASE_KEYS unset and set (two more small requests and the verification).
// 4. The download phase of a check that fetches one file of M MiB (default 1024) from
//    127.0.0.1 through the update worker, with RELEASE_KEYS unset and set (the file table, and
//    SHA-256 beside MD5), taken in turns.
//
// Usage: bench_release [--files N] [--mib M] [--runs R] [--only verify|digests|check|download]

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <time.h>

#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/ed25519.h"
#include "functional/updater/md5.h"
#include "functional/updater/releasestatement.h"
#include "functional/updater/remotemanifest.h"
#include "functional/updater/sha256.h"

namespace
{
// CPU seconds of this thread or of the whole process: on a busy machine a better measure of
// what the work costs than the time it took.
double cpuNow(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs f and keeps the lowest CPU time of the calling thread. Work that f hands to other threads
// is not counted, so code that spreads its work is timed with best() or with the process clock
// instead.
double bestCpu(const std::function<void()> &f, int runs)
{
    // The start value only has to exceed a real measurement. With runs at 0 or below the loop is
    // skipped and 1e9 itself is returned.
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = cpuNow(CLOCK_THREAD_CPUTIME_ID);
        f();
        fastest = std::min(fastest, cpuNow(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    return fastest;
}

// The wall-clock counterpart of bestCpu. The minimum is kept rather than the mean, because other
// load on the machine can only lengthen a run.
double best(const std::function<void()> &f, int runs)
{
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        fastest = std::min(fastest, t.nsecsElapsed() / 1e9);
    }
    return fastest;
}

// Builds a JSON manifest with the launcher first and keys - 1 invented files after it. For i = 100
// the entry is ./data/dir3/file-100.pak, with a digest of 32 times 'e' (100 % 97 = 3, 100 % 6 =
// 4). The letters stay within a to f, so each digest has the form of an MD5 in hex. The launcher
// entry is written even when keys is 0.
QByteArray manifestOf(int keys, const QByteArray &launcherMd5)
{
    QByteArray out = "{\n  \"./TavroluneLauncher.exe\": \"" + launcherMd5 + "\"";
    for (int i = 1; i < keys; ++i)
        out += ",\n  \"./data/dir" + QByteArray::number(i % 97) + "/file-" + QByteArray::number(i) +
               ".pak\": \"" + QByteArray(32, 'a' + char(i % 6)) + "\"";
    return out + "\n}\n";
}

// The statement's exact bytes and the signature text made over them. The two belong together: a
// statement serialized anew or edited needs a new signature.
struct Signed {
    QByteArray statement, signatures;
};

// Makes a statement that pins the manifest, expires 90 days from now and carries one signature.
// Its file table pin is that of an empty JSON object, so it suits the checks that fetch no file;
// the download benchmark builds its own statement with a real table.
Signed sign(const ed25519::PrivateKey &key, const QByteArray &manifest, qint64 version)
{
    release::Statement s;
    s.version = version;
    s.expires = QDateTime::currentSecsSinceEpoch() + 90 * 86400;
    s.updates = release::Pin::of(manifest);
    s.files = release::Pin::of("{}\n");
    Signed out;
    // Serialized once and then signed from the stored copy, so that the signed bytes and the bytes
    // handed out are the same.
    out.statement = s.serialize();
    out.signatures = release::formatSignatures({{key.publicKey(), key.sign(out.statement)}});
    return out;
}

void verifyStatement(int runs)
{
    const ed25519::PrivateKey key = ed25519::PrivateKey::generate();
    // The signing key stands second, behind a key that signed nothing, so the list holds more than
    // the one key that matches.
    const QList<QByteArray> trusted{ed25519::PrivateKey::generate().publicKey(), key.publicKey()};
    std::printf("verifying a statement (signature, parse, SHA-256 of the manifest), best of "
                "%d x 200:\n",
                runs);
    for (const int keys : {2000, 10000, 100000}) {
        const QByteArray manifest = manifestOf(keys, QByteArray(32, '0'));
        const Signed s = sign(key, manifest, 7);
        bool ok = true;
        const double seconds = best(
            [&] {
                // verify stands to the left of && so that it runs on each pass. With ok first, one
                // refusal would skip the remaining calls and the measured time would shrink to
                // almost nothing.
                for (int i = 0; i < 200; ++i)
                    ok = release::verify(s.statement, s.signatures, manifest,
                                         release::Trust{trusted, {}, 7, 400 * 86400},
                                         QDateTime::currentSecsSinceEpoch())
                             .ok() &&
                         ok;
            },
            runs);
        // A second series of the same calls, this time on the thread's CPU clock. The results are
        // dropped here, since the series above has already set ok.
        const double cpu = bestCpu(
            [&] {
                for (int i = 0; i < 200; ++i)
                    release::verify(s.statement, s.signatures, manifest,
                                    release::Trust{trusted, {}, 7, 400 * 86400},
                                    QDateTime::currentSecsSinceEpoch());
            },
            runs);
        // Each run makes 200 checks, so a best run of 0.02 s is printed as 0.02 / 200 * 1e6 = 100
        // us per check.
        std::printf("  manifest of %6d keys (%7.2f MiB): %8.1f us per check (%8.1f us of CPU)%s\n",
                    keys, manifest.size() / 1048576.0, seconds / 200 * 1e6, cpu / 200 * 1e6,
                    ok ? "" : "  (REFUSED?)");
    }
    // The signature covers the statement and not the manifest itself, so a manifest with just the
    // launcher entry is enough here.
    const QByteArray small = manifestOf(1, QByteArray(32, '0'));
    const Signed s = sign(key, small, 1);
    // Parsed ahead of the timed loops, which leaves only the Ed25519 work in them. first() needs a
    // list that is not empty; sign() writes one signature.
    const QList<release::Signature> parsed = release::parseSignatures(s.signatures);
    const double signature = best(
        [&] {
            for (int i = 0; i < 1000; ++i)
                ed25519::verify(parsed.first().publicKey, s.statement, parsed.first().signature);
        },
        runs);
    const double signatureCpu = bestCpu(
        [&] {
            for (int i = 0; i < 1000; ++i)
                ed25519::verify(parsed.first().publicKey, s.statement, parsed.first().signature);
        },
        runs);
    std::printf("  the Ed25519 signature alone (%d-byte statement): %.1f us (%.1f us of CPU)\n",
                int(s.statement.size()), signature / 1000 * 1e6, signatureCpu / 1000 * 1e6);
}

// Compares the validator with and without SHA-256 by wall time, then runs each hash class directly
// on this thread. The shift turns MiB into bytes: 1024 becomes 1,073,741,824. The loops feed whole
// blocks, so a total that is no multiple of the block size is rounded up.
void digests(qint64 mib, int runs)
{
    const qint64 total = mib << 20;
    std::unique_ptr<char[]> source(new char[DigestValidator::kBlockSize]);
    for (size_t i = 0; i < DigestValidator::kBlockSize; ++i)
        source[i] = char(i * 131 + 7);
    DigestValidator validator;
    auto run = [&](bool sha) {
        // feed is given the unique_ptr itself and not a bare pointer, so block.get() is asked for
        // again on each round. An address kept from before a call must not be relied on.
        std::unique_ptr<char[]> block(new char[DigestValidator::kBlockSize]);
        validator.begin(sha);
        for (qint64 done = 0; done < total; done += qint64(DigestValidator::kBlockSize)) {
            // The sink copies each piece into its block before handing it over.
            std::memcpy(block.get(), source.get(), DigestValidator::kBlockSize);
            validator.feed(block, DigestValidator::kBlockSize);
        }
        // Whole blocks were fed, so there are no tail bytes to pass. The call stays inside the
        // timed run so that its cost is counted too.
        validator.finish(nullptr, 0);
    };
    const double md5Only = best([&] { run(false); }, runs);
    const double both = best([&] { run(true); }, runs);
    std::printf("digests of %lld MiB through the download's validator, best of %d:\n",
                static_cast<long long>(mib), runs);
    std::printf("  MD5 alone:          %6.3f s (%6.0f MiB/s)\n", md5Only, mib / md5Only);
    // The percentage is the extra time over MD5 alone: 2.5 s against 3.0 s gives +20.0 %.
    std::printf("  MD5 and SHA-256:    %6.3f s (%6.0f MiB/s), %+.1f %%\n", both, mib / both,
                (both / md5Only - 1) * 100);
    // Both objects serve several runs. That relies on hexDigest leaving them ready for a new
    // message, as the MD5 of the launcher in the download benchmark does too.
    Md5 md5;
    Sha256 sha;
    const double md5Thread = best(
        [&] {
            for (qint64 done = 0; done < total; done += qint64(DigestValidator::kBlockSize))
                md5.addData(source.get(), qint64(DigestValidator::kBlockSize));
            md5.hexDigest();
        },
        runs);
    const double shaThread = best(
        [&] {
            for (qint64 done = 0; done < total; done += qint64(DigestValidator::kBlockSize))
                sha.addData(source.get(), qint64(DigestValidator::kBlockSize));
            sha.hexDigest();
        },
        runs);
    std::printf("  one thread, MD5:     %6.0f MiB/s; SHA-256: %6.0f MiB/s\n", mib / md5Thread,
                mib / shaThread);
}

// Sets up an installation in a temporary directory, serves a manifest that matches it from a local
// server, and times get_updates with the keys setting empty and then filled. The current
// directory, the environment and the QSettings paths are changed for the whole process and stay
// changed afterwards; the download benchmark sets its own.
void checkWithAndWithoutKeys(int files, int runs)
{
    QTemporaryDir work;
    const QString install = work.path() + "/install";
    QDir().mkpath(install);
    QDir::setCurrent(install);
    qputenv("XDG_DATA_HOME", (work.path() + "/data").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (work.path() + "/cache").toLocal8Bit());
    // setPath affects only QSettings objects created later, so this comes before the first one. It
    // keeps the benchmark away from the user's real settings.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, work.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, work.path() + "/system");

    const QByteArray launcher = "a launcher build";
    {
        // The inner scope closes the file, so its bytes are written out before a check can look at
        // it.
        QFile f("TavroluneLauncher.exe");
        f.open(QIODevice::WriteOnly);
        f.write(launcher);
    }
    Md5 md5;
    md5.addData(launcher.constData(), launcher.size());
    const QByteArray manifest = manifestOf(files, md5.hexDigest());
    const ed25519::PrivateKey key = ed25519::PrivateKey::generate();
    const Signed s = sign(key, manifest, 1);

    httplib::Server server;
    // As nginx does on kept-alive connections: small answers are not held back for an ACK.
    server.set_tcp_nodelay(true);
    auto serveBytes = [&server](const char *path, const QByteArray &bytes) {
        // The handler captures its own copy of the bytes, so it does not depend on how long the
        // caller's QByteArray lives while the server thread answers.
        const std::string body = bytes.toStdString();
        server.Get(path, [body](const httplib::Request &, httplib::Response &res) {
            res.set_content(body, "application/octet-stream");
        });
    };
    serveBytes("/updates", manifest);
    serveBytes("/release", s.statement);
    serveBytes("/release.sig", s.signatures);
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread of its own. The port
    // is already bound by then and known to the code below.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // This worker is never started as a thread: get_updates is called directly on the current one,
    // and the same object serves all runs.
    CheckUpdatesThread worker(nullptr);
    double checkCpu = 0;
    // The local sums are taken from the very manifest that is served, so both sides agree although
    // the invented .pak files do not exist on disk.
    worker.local_sums = remotemanifest::parse(manifest).value_or({});
    // Returns the best wall time and leaves the best CPU time in checkCpu, which the next call
    // overwrites. The QSettings object lives in an inner scope because its destructor writes the
    // values out, and that has to happen before the worker reads them.
    auto timeCheck = [&](const QString &keys) {
        {
            QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                               QStringLiteral("Tavrolune"), QStringLiteral("TavroluneLauncher"));
            settings.setValue(QStringLiteral("SERVER_ENDPOINT"),
                              QStringLiteral("http://127.0.0.1:%1").arg(port));
            settings.setValue(QStringLiteral("RELEASE_KEYS"), keys);
        }
        bool ok = true;
        checkCpu = 1e9;
        const double seconds = best(
            [&] {
                // The process clock takes in the server thread and any thread the check uses. Its
                // minimum is kept apart from that of the wall time, so the two may come from
                // different runs.
                const double start = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
                worker.failure_reason = QString();
                const auto updates = worker.get_updates();
                // ok gathers the outcome of all runs, while failure_reason is cleared before each
                // one and so holds the text of the last.
                ok = ok && !worker.failed() && updates.list.isEmpty();
                checkCpu = std::min(checkCpu, cpuNow(CLOCK_PROCESS_CPUTIME_ID) - start);
            },
            runs);
        if (!ok)
            std::fprintf(stderr, "the check did not come out clean: %s\n",
                         qPrintable(worker.failure_reason));
        return seconds;
    };
    // Each get_updates opens a connection of its own, as each check does.
    const double without = timeCheck(QString());
    // Copied at once, because the second timeCheck call resets checkCpu.
    const double cpuWithout = checkCpu;
    const double with = timeCheck(release::keyText(key.publicKey()));
    const double cpuWith = checkCpu;
    std::printf("an update check with nothing to do over %d files (%.2f MiB manifest), best of "
                "%d:\n",
                files, manifest.size() / 1048576.0, runs);
    std::printf("  without RELEASE_KEYS: %7.2f ms\n", without * 1e3);
    std::printf("  with RELEASE_KEYS:    %7.2f ms (%+.2f ms: statement, signatures, verify)\n",
                with * 1e3, (with - without) * 1e3);
    std::printf("  CPU of the whole process (server included): %.2f ms without, %.2f ms with "
                "(%+.2f ms)\n",
                cpuWithout * 1e3, cpuWith * 1e3, (cpuWith - cpuWithout) * 1e3);
    // stop makes listen_after_bind return, and only then can join finish. The thread must be
    // joined before it goes out of scope, or std::thread ends the process.
    server.stop();
    serving.join();
}

// A body of `bytes` bytes repeating `pattern`, as a server would send a file.
void feedPattern(const QByteArray &pattern, qint64 bytes,
                 const std::function<void(const char *, qint64)> &add)
{
    // The last piece is cut to what remains: 2.5 MiB with a 1 MiB pattern is added as 1, 1 and 0.5
    // MiB. The pattern must not be empty, since the loop advances by its size.
    for (qint64 done = 0; done < bytes; done += pattern.size())
        add(pattern.constData(), std::min<qint64>(pattern.size(), bytes - done));
}

// Times whole checks that have exactly one file to fetch. Manifest, file table and signed
// statement are all made from the same generated content, so that a check with keys can match the
// download against its pins.
void downloadWithAndWithoutKeys(qint64 mib, int runs)
{
    QTemporaryDir work;
    const QString install = work.path() + "/install";
    QDir().mkpath(install);
    QDir::setCurrent(install);
    qputenv("XDG_DATA_HOME", (work.path() + "/data").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (work.path() + "/cache").toLocal8Bit());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, work.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, work.path() + "/system");

    const qint64 size = mib << 20;
    QByteArray pattern(1 << 20, Qt::Uninitialized);
    // The product is unsigned and wraps at 32 bits, which is well defined, and the cast keeps the
    // low byte of the shifted value. For i = 1 that byte is 187.
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char((i * 2654435761u) >> 13);
    Md5 md5;
    Sha256 sha;
    // Hashes the same byte sequence that the server later sends, without ever holding the whole
    // file in memory.
    feedPattern(pattern, size, [&](const char *data, qint64 n) {
        md5.addData(data, n);
        sha.addData(data, n);
    });
    const QByteArray bigMd5 = md5.hexDigest(), bigSha = sha.hexDigest();
    const QByteArray launcher = "a launcher build";
    // The object has just given the digest of the big file and is used again here. Were anything
    // of that file left in it, the launcher's entry would not match the launcher on disk.
    md5.addData(launcher.constData(), launcher.size());
    const QByteArray launcherMd5 = md5.hexDigest();
    {
        QFile f("TavroluneLauncher.exe");
        f.open(QIODevice::WriteOnly);
        f.write(launcher);
    }
    const QByteArray manifest = "{\n  \"./TavroluneLauncher.exe\": \"" + launcherMd5 +
                                "\",\n  \"./big.bin\": \"" + bigMd5 + "\"\n}\n";
    const QByteArray table = release::formatFiles(
        {{"./TavroluneLauncher.exe", release::Pin::of(launcher)}, {"./big.bin", {size, bigSha}}});
    const ed25519::PrivateKey key = ed25519::PrivateKey::generate();
    release::Statement statement;
    statement.version = 1;
    statement.expires = QDateTime::currentSecsSinceEpoch() + 86400;
    statement.updates = release::Pin::of(manifest);
    // Pins the real table served at /release-files. This is why sign(), which pins an empty one,
    // is not used here.
    statement.files = release::Pin::of(table);
    const QByteArray text = statement.serialize();

    httplib::Server server;
    // As nginx does on kept-alive connections: small answers are not held back for an ACK.
    server.set_tcp_nodelay(true);
    auto serveBytes = [&server](const char *path, const QByteArray &bytes) {
        const std::string body = bytes.toStdString();
        server.Get(path, [body](const httplib::Request &, httplib::Response &res) {
            res.set_content(body, "application/octet-stream");
        });
    };
    serveBytes("/updates", manifest);
    serveBytes("/release", text);
    serveBytes("/release.sig", release::formatSignatures({{key.publicKey(), key.sign(text)}}));
    serveBytes("/release-files", table);
    // Size and pattern are captured by reference, so they must outlive the server thread, which is
    // joined before this function returns.
    server.Get("/build/big.bin", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(size_t(size), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink &sink) {
                                     // Finds the offset within the repeating pattern and sends no
                                     // further than its end. At offset 1,048,000 with 4,096 bytes
                                     // wanted, 576 are left in the pattern and 576 are sent;
                                     // httplib then calls again with the offset moved on.
                                     const size_t at = offset % size_t(pattern.size());
                                     const size_t n = std::min(length, size_t(pattern.size()) - at);
                                     return sink.write(pattern.constData() + at, n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    double cpu = 0;
    // Runs one full check and returns its wall time, leaving its CPU time in cpu for the caller to
    // read before the next call.
    auto timeCheck = [&](const QString &keys) {
        {
            QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                               QStringLiteral("Tavrolune"), QStringLiteral("TavroluneLauncher"));
            settings.setValue(QStringLiteral("SERVER_ENDPOINT"),
                              QStringLiteral("http://127.0.0.1:%1").arg(port));
            settings.setValue(QStringLiteral("RELEASE_KEYS"), keys);
        }
        // Each check has to start from the same state. The big file is deleted and checksums.dat
        // is rewritten with the launcher alone, so nothing an earlier check stored can spare the
        // download.
        QFile::remove("big.bin");
        QFile checksums("checksums.dat");
        checksums.open(QIODevice::WriteOnly | QIODevice::Truncate);
        checksums.write("./TavroluneLauncher.exe: " + launcherMd5 + "\n");
        checksums.close();
        // A new worker for each check, so no sums or failure text carry over. Here it does run as
        // a thread, and wait returns when its run has ended.
        CheckUpdatesThread worker(nullptr);
        QElapsedTimer t;
        const double cpuStart = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
        t.start();
        worker.start();
        worker.wait();
        const double seconds = t.nsecsElapsed() / 1e9;
        cpu = cpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        // QFileInfo reports size 0 for a missing file, so that case is caught as well. The message
        // goes to stderr and the time still counts.
        if (worker.failed() || QFileInfo("big.bin").size() != size)
            std::fprintf(stderr, "the download did not come out whole: %s\n",
                         qPrintable(worker.failure_reason));
        return seconds;
    };
    double without = 1e9, with = 1e9, cpuWithout = 1e9, cpuWith = 1e9;
    // The two kinds alternate, so that a slow drift of the machine, such as heat or other load,
    // falls on both alike.
    for (int i = 0; i < runs; ++i) {
        without = std::min(without, timeCheck(QString()));
        cpuWithout = std::min(cpuWithout, cpu);
        with = std::min(with, timeCheck(release::keyText(key.publicKey())));
        cpuWith = std::min(cpuWith, cpu);
    }
    std::printf("a check that downloads one file of %lld MiB from 127.0.0.1, best of %d:\n",
                static_cast<long long>(mib), runs);
    std::printf("  without RELEASE_KEYS (MD5):        %6.3f s (%5.0f MiB/s)\n", without,
                mib / without);
    std::printf("  with RELEASE_KEYS (MD5 + SHA-256): %6.3f s (%5.0f MiB/s), %+.1f %%\n", with,
                mib / with, (with / without - 1) * 100);
    std::printf("  CPU of the whole process (server included): %.3f s without, %.3f s with "
                "(%+.1f %%)\n",
                cpuWithout, cpuWith, (cpuWith / cpuWithout - 1) * 100);
    QFile::remove("big.bin");
    server.stop();
    serving.join();
}
} // namespace

// Options are read as pairs of name and value. A last option without a value is ignored, an
// unknown one is skipped together with its value, and a number that cannot be read becomes 0.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 10000, runs = 5;
    qint64 mib = 1024;
    QString only; // verify, digests, check or download
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--files"))
            files = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--mib"))
            mib = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--only"))
            only = args[i + 1];
    }
    // Without --only every part runs; with a name that matches none, no part does.
    const auto part = [&only](const char *name) { return only.isEmpty() || only == name; };
    if (part("verify"))
        verifyStatement(runs);
    // Flushed between parts so that finished results show up before the next long measurement,
    // even when stdout is a pipe.
    std::fflush(stdout);
    // The parts that move whole gigabytes get half the runs, but at least one: 5 becomes 2, and 1
    // stays 1.
    if (part("digests"))
        digests(mib, std::max(1, runs / 2));
    std::fflush(stdout);
    if (part("check"))
        checkWithAndWithoutKeys(files, runs);
    std::fflush(stdout);
    if (part("download"))
        downloadWithAndWithoutKeys(mib, std::max(1, runs / 2));
    return 0;
}
