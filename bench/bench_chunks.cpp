// Content-defined chunks on a file of random data (default 1 GiB, --mib M), warm cache:
//   - the speed of cutting the old file on one core: the cut alone, and the cut with each
//     chunk's SHA-256 (what the launcher does to an installed file), with the CPU time;
//   - the chunks' mean size and the map's size;
//   - for each kind of change, the bytes an update moves: the map plus the ranges the launcher
//     asks for (and the number of requests), against the whole file and against fixed chunks
//     of 1 MiB (every 1 MiB block that differs, plus everything after an insertion).
// The files live below $TMPDIR (default /tmp) and are deleted at the end.
//
// Usage: bench_chunks [--mib M]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "functional/updater/chunkassembler.h"
#include "functional/updater/chunker.h"
#include "functional/updater/chunkmap.h"

namespace
{

constexpr qint64 kMiB = 1 << 20;

QByteArray randomBytes(qint64 size, quint64 seed)
{
    QByteArray out(int(size), Qt::Uninitialized);
    quint64 state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (qint64 i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out.data() + i, &state, 8);
    }
    return out;
}

double cpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

ChunkMap mapOf(const QByteArray &data)
{
    ChunkMapBuilder builder;
    for (qint64 at = 0; at < data.size(); at += kMiB)
        builder.add(data.constData() + at, size_t(std::min(kMiB, data.size() - at)));
    return builder.finish();
}

// Fixed 1 MiB blocks: every block of the new file whose bytes differ from the old file's block
// at the same offset is sent again.
qint64 fixedBlockBytes(const QByteArray &before, const QByteArray &after)
{
    qint64 bytes = 0;
    for (qint64 at = 0; at < after.size(); at += kMiB) {
        const qint64 n = std::min(kMiB, after.size() - at);
        if (at + n > before.size() ||
            std::memcmp(before.constData() + at, after.constData() + at, size_t(n)) != 0)
            bytes += n;
    }
    return bytes;
}

void compare(const char *name, const QString &dir, const QByteArray &before,
             const QByteArray &after)
{
    const QString oldPath = dir + QStringLiteral("/old.pak");
    const QString partPath = dir + QStringLiteral("/new.part");
    QFile::remove(partPath);
    const ChunkMap map = mapOf(after);
    const qint64 mapBytes = map.serialize().size();
    ChunkAssembler assembler(map, oldPath, partPath);
    QElapsedTimer timer;
    timer.start();
    const double cpu = cpuSeconds();
    if (const Status planned = assembler.plan(); !planned) {
        std::printf("%s: %s\n", name, qPrintable(planned.error().detail));
        return;
    }
    const double planCpu = cpuSeconds() - cpu;
    const qint64 planMs = timer.elapsed();
    const qint64 wire = mapBytes + assembler.bytesToFetch();
    const qint64 fixed = fixedBlockBytes(before, after);
    std::printf("%-44s %9.2f MiB (%5.2f %%) in %5zu ranges + map | fixed 1 MiB: %8.2f MiB "
                "(%5.2f %%) | plan %lld ms, %.2f s CPU\n",
                name, double(wire) / kMiB, 100.0 * double(wire) / double(after.size()),
                assembler.ranges().size(), double(fixed) / kMiB,
                100.0 * double(fixed) / double(after.size()), planMs, planCpu);
    QFile::remove(partPath);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 mib = 1024;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QLatin1String("--mib"))
            mib = args[i + 1].toLongLong();
    const qint64 size = mib * kMiB;
    QTemporaryDir dir;
    const QByteArray original = randomBytes(size, 1);
    const QString oldPath = dir.filePath(QStringLiteral("old.pak"));
    if (!writeFile(oldPath, original))
        return 1;

    // The cut alone and the cut with SHA-256, from the (cached) file, on this thread only.
    for (const bool hash : {false, true}) {
        QFile file(oldPath);
        file.open(QIODevice::ReadOnly);
        qint64 chunks = 0;
        Chunker chunker([&chunks](quint32, const Chunker::Digest &) { ++chunks; }, hash);
        QByteArray block(int(kMiB), Qt::Uninitialized);
        QElapsedTimer timer;
        timer.start();
        const double cpu = cpuSeconds();
        for (qint64 got; (got = file.read(block.data(), kMiB)) > 0;)
            chunker.add(block.constData(), size_t(got));
        chunker.finish();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        std::printf("cut %s: %lld MiB in %.3f s = %.2f GB/s, %.3f s CPU; %lld chunks, mean %.1f "
                    "KiB\n",
                    hash ? "+ SHA-256" : "alone    ", mib, seconds, double(size) / seconds / 1e9,
                    cpuSeconds() - cpu, chunks, double(size) / double(chunks) / 1024.0);
    }
    {
        const ChunkMap map = mapOf(original);
        std::printf("map: %zu chunks, %.1f KiB\n", map.chunks.size(),
                    double(map.serialize().size()) / 1024.0);
    }

    QByteArray region = original;
    region.replace(int(size / 3), int(10 * kMiB), randomBytes(10 * kMiB, 2));
    compare("one 10 MiB region changed", dir.path(), original, region);

    QByteArray scattered = original;
    const QByteArray patch = randomBytes(4096, 3);
    std::srand(4);
    for (int i = 0; i < 1000; ++i) {
        const qint64 at = (qint64(std::rand()) * 65536 + std::rand()) % (size - 4096);
        scattered.replace(int(at), 4096, patch);
    }
    compare("1,000 scattered 4 KiB changes", dir.path(), original, scattered);

    QByteArray shifted = randomBytes(4096, 5) + original;
    shifted.remove(int(size / 2), 4096);
    compare("4 KiB inserted at 0, 4 KiB removed mid", dir.path(), original, shifted);

    compare("not similar at all", dir.path(), original, randomBytes(size, 6));
    return 0;
}
