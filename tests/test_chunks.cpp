#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <set>

#include "functional/updater/chunkassembler.h"
#include "functional/updater/chunker.h"
#include "functional/updater/chunkmap.h"
#include "support/testenv.h"

// Content-defined chunks: where the chunker cuts, the map's published form, and the assembly
// of a new file from an old one and the ranges a server sends.
class TestChunks : public QObject
{
    Q_OBJECT
private slots:
    void stableUnderEdits_data();
    void stableUnderEdits();
    void cutIndependentOfPieces();
    void cutsStayFixed();
    void mapRoundTrip();
    void mapReadAsItArrives_data();
    void mapReadAsItArrives();
    void damagedMap_data();
    void damagedMap();
    void assemble_data();
    void assemble();
    void resumeAfterInterruption();
    void badRange_data();
    void badRange();
};

namespace
{

constexpr qint64 kMiB = 1 << 20;

ChunkMap mapOf(const QByteArray &data, size_t piece = size_t(1) << 20)
{
    ChunkMapBuilder builder;
    for (qint64 at = 0; at < data.size(); at += qint64(piece))
        builder.add(data.constData() + at,
                    size_t(std::min<qint64>(qint64(piece), data.size() - at)));
    return builder.finish();
}

// The share of the new file's bytes that lie in chunks the old file has too.
double keptShare(const ChunkMap &before, const ChunkMap &after)
{
    std::set<Chunker::Digest> old;
    for (const ChunkMap::Chunk &chunk : before.chunks)
        old.insert(chunk.sha256);
    qint64 kept = 0;
    for (const ChunkMap::Chunk &chunk : after.chunks)
        if (old.count(chunk.sha256))
            kept += chunk.length;
    return double(kept) / double(after.fileSize);
}

enum class Edit {
    InsertAtStart,
    RemoveMiddle,
    InsertAndRemove,
    OneByteInserted,
    Region,
    Scattered
};

QByteArray edited(const QByteArray &original, Edit edit, qint64 regionBytes = kMiB)
{
    QByteArray data = original;
    const qint64 size = data.size();
    switch (edit) {
    case Edit::InsertAtStart:
        data.prepend(randomBytes(4096, 77));
        break;
    case Edit::RemoveMiddle:
        data.remove(int(size / 2), 4096);
        break;
    case Edit::InsertAndRemove:
        data.prepend(randomBytes(4096, 77));
        data.remove(int(size / 2), 4096);
        break;
    case Edit::OneByteInserted:
        data.insert(int(size / 3), 'x');
        break;
    case Edit::Region:
        data.replace(int(size / 4), int(regionBytes), randomBytes(regionBytes, 78));
        break;
    case Edit::Scattered: {
        // 100 changes of 4 KiB spread evenly over the file.
        const QByteArray patch = randomBytes(4096, 79);
        for (int i = 0; i < 100; ++i)
            data.replace(int(size / 100 * i + 1234), 4096, patch);
        break;
    }
    }
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Rewrites a map's own digest after a change, so that only the check of the content can
// catch the change.
QByteArray resigned(QByteArray map)
{
    map.chop(32);
    return map + QCryptographicHash::hash(map, QCryptographicHash::Sha256);
}

// Why a step failed, for a check's message.
QString whyOf(const Status &status)
{
    return status ? QString() : status.error().detail;
}
// Whether two maps list the same chunks, in the same order.
bool sameChunks(const ChunkMap &a, const ChunkMap &b)
{
    if (a.chunks.size() != b.chunks.size() || a.offsets() != b.offsets())
        return false;
    for (size_t i = 0; i < a.chunks.size(); ++i)
        if (a.chunks[i].length != b.chunks[i].length || a.chunks[i].sha256 != b.chunks[i].sha256)
            return false;
    return true;
}

} // namespace

void TestChunks::stableUnderEdits_data()
{
    QTest::addColumn<int>("edit");
    QTest::addColumn<double>("minKept");
    // A file of 32 MiB has about 500 chunks; an edit costs the chunks it touches and at most
    // one on either side. Fixed-size chunks would keep nothing after an insertion.
    QTest::newRow("4 KiB inserted at the start") << int(Edit::InsertAtStart) << 0.99;
    QTest::newRow("4 KiB removed in the middle") << int(Edit::RemoveMiddle) << 0.99;
    QTest::newRow("inserted at the start, removed in the middle")
        << int(Edit::InsertAndRemove) << 0.98;
    QTest::newRow("one byte inserted") << int(Edit::OneByteInserted) << 0.99;
    QTest::newRow("1 MiB overwritten") << int(Edit::Region) << 0.95;
    QTest::newRow("100 scattered 4 KiB changes") << int(Edit::Scattered) << 0.65;
}

void TestChunks::stableUnderEdits()
{
    QFETCH(int, edit);
    QFETCH(double, minKept);
    const QByteArray original = randomBytes(32 * kMiB, 1);
    const ChunkMap before = mapOf(original);
    const ChunkMap after = mapOf(edited(original, Edit(edit)));
    const double kept = keptShare(before, after);
    QVERIFY2(kept >= minKept, qPrintable(QStringLiteral("kept %1").arg(kept)));
}

// The boundaries depend on the content only: the same bytes fed in other pieces (single bytes,
// odd sizes, the whole at once) give the same chunks, each within the size bounds, with a mean
// near the normal size.
void TestChunks::cutIndependentOfPieces()
{
    const QByteArray data = randomBytes(8 * kMiB + 12345, 2);
    const ChunkMap whole = mapOf(data, size_t(data.size()));
    for (const size_t piece : {size_t(1), size_t(4093), size_t(65536), size_t(300000)}) {
        const ChunkMap pieces = mapOf(data, piece);
        QCOMPARE(pieces.chunks.size(), whole.chunks.size());
        for (size_t i = 0; i < whole.chunks.size(); ++i) {
            QCOMPARE(pieces.chunks[i].length, whole.chunks[i].length);
            QVERIFY(pieces.chunks[i].sha256 == whole.chunks[i].sha256);
        }
    }
    qint64 total = 0;
    const std::vector<qint64> offsets = whole.offsets();
    for (size_t i = 0; i < whole.chunks.size(); ++i) {
        const ChunkMap::Chunk &chunk = whole.chunks[i];
        QCOMPARE(offsets[i], total);
        total += chunk.length;
        QVERIFY(chunk.length <= Chunker::kMaxSize);
        if (i + 1 < whole.chunks.size())
            QVERIFY(chunk.length >= Chunker::kMinSize);
        const QByteArray bytes = data.mid(int(offsets[i]), int(chunk.length));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(chunk.sha256.data()), 32),
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    }
    QCOMPARE(total, qint64(data.size()));
    const double mean = double(total) / double(whole.chunks.size());
    QVERIFY2(mean > 48 * 1024 && mean < 96 * 1024, qPrintable(QString::number(mean)));

    // Cut from a file with only some lengths hashed: the same boundaries, the digests of the
    // chunks of accepted lengths, and none of the others.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    QVERIFY(writeFile(path, data));
    ChunkMap filtered;
    QVERIFY(ChunkMap::ofFile(path, &filtered, {}, [](quint32 length) { return length % 2 == 0; }));
    QCOMPARE(filtered.chunks.size(), whole.chunks.size());
    int hashed = 0;
    for (size_t i = 0; i < whole.chunks.size(); ++i) {
        QCOMPARE(filtered.chunks[i].length, whole.chunks[i].length);
        if (whole.chunks[i].length % 2 == 0) {
            QVERIFY(filtered.chunks[i].sha256 == whole.chunks[i].sha256);
            ++hashed;
        } else {
            QVERIFY(filtered.chunks[i].sha256 == Chunker::Digest{});
        }
    }
    QVERIFY(hashed > 0 && hashed < int(whole.chunks.size()));

    // A run of one byte value never meets the mask: chunks stop at the maximum size.
    const ChunkMap flat = mapOf(QByteArray(int(Chunker::kMaxSize * 2 + 5), '\0'));
    QCOMPARE(flat.chunks.size(), size_t(3));
    QCOMPARE(flat.chunks[0].length, Chunker::kMaxSize);
    QCOMPARE(flat.chunks[2].length, quint32(5));
}

// Publisher and launcher of different versions must cut alike: the boundaries of a fixed
// input are pinned, so a change to the table, its seed or the sizes shows here.
void TestChunks::cutsStayFixed()
{
    const ChunkMap map = mapOf(randomBytes(kMiB, 3));
    QStringList lengths;
    for (const ChunkMap::Chunk &chunk : map.chunks)
        lengths << QString::number(chunk.length);
    QCOMPARE(lengths.join(QLatin1Char(',')),
             QStringLiteral("92704,94327,56089,99296,66690,49362,78893,49771,52753,55795,53406,"
                            "63500,69588,52250,64940,49212"));
}

void TestChunks::mapRoundTrip()
{
    const QByteArray data = randomBytes(3 * kMiB + 7, 4);
    const ChunkMap built = mapOf(data);
    QCOMPARE(built.fileSize, qint64(data.size()));
    QCOMPARE(built.md5, QCryptographicHash::hash(data, QCryptographicHash::Md5));
    QCOMPARE(built.sha256, QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    const QByteArray published = built.serialize();
    QCOMPARE(qint64(published.size()), qint64(120 + 36 * built.chunks.size()));
    QVERIFY(published.size() <= ChunkMap::maxSerializedSize(data.size()));

    ChunkMap read;
    const Status parsed = read.parse(published, md5Hex(data), data.size());
    QVERIFY2(parsed, qPrintable(parsed ? QString() : parsed.error().detail));
    QCOMPARE(read.fileSize, built.fileSize);
    QCOMPARE(read.md5, built.md5);
    QCOMPARE(read.sha256, built.sha256);
    QVERIFY(sameChunks(read, built));
    QCOMPARE(ChunkMap::serverPath(md5Hex(data)), QStringLiteral("chunkmaps/") + md5Hex(data));
}

// The launcher reads a map as it arrives, in pieces of any size, and keeps only its chunks.
void TestChunks::mapReadAsItArrives_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("bytes one at a time") << 1;
    QTest::newRow("one less than an entry") << 35;
    QTest::newRow("an entry") << 36;
    QTest::newRow("one more than an entry") << 37;
    QTest::newRow("a network read") << 16384;
}

void TestChunks::mapReadAsItArrives()
{
    QFETCH(int, piece);
    const QByteArray data = randomBytes(3 * kMiB + 7, 4);
    const ChunkMap built = mapOf(data);
    const QByteArray published = built.serialize();
    ChunkMap read;
    ChunkMapReader reader(&read, md5Hex(data), data.size());
    for (int at = 0; at < published.size(); at += piece)
        QVERIFY2(
            reader.add(published.constData() + at, size_t(std::min(piece, published.size() - at))),
            qPrintable(reader.why()));
    QVERIFY2(reader.finish(), qPrintable(reader.why()));
    QCOMPARE(read.fileSize, built.fileSize);
    QCOMPARE(read.sha256, built.sha256);
    QVERIFY(sameChunks(read, built));

    // A map of another file, or of another length, is refused on its header alone: nothing of
    // its chunks is read or kept.
    const int header = 92;
    ChunkMap other;
    ChunkMapReader ofOtherFile(&other, md5Hex(data + 'x'), data.size());
    QVERIFY(!ofOtherFile.add(published.constData(), header));
    ChunkMapReader ofOtherLength(&other, md5Hex(data), data.size() * 100);
    QVERIFY(!ofOtherLength.add(published.constData(), header));
    QVERIFY(other.chunks.empty());
    // Cut short, or with bytes past its end, it is refused too.
    ChunkMapReader cut(&other, md5Hex(data), data.size());
    QVERIFY(cut.add(published.constData(), size_t(published.size() - 1)));
    QVERIFY(!cut.finish());
    QVERIFY(other.chunks.empty());
    ChunkMapReader longer(&other, md5Hex(data), data.size());
    const QByteArray extra = published + 'x';
    QVERIFY(!longer.add(extra.constData(), size_t(extra.size())) || !longer.finish());
}

void TestChunks::damagedMap_data()
{
    const QByteArray data = randomBytes(kMiB, 5);
    const QByteArray good = mapOf(data).serialize();
    const QString md5 = md5Hex(data);
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<QString>("expectedMd5");
    QTest::addColumn<qint64>("expectedSize"); // -1: the data's own

    QTest::newRow("empty") << QByteArray() << md5 << qint64(-1);
    QTest::newRow("cut short") << good.left(good.size() - 40) << md5 << qint64(-1);
    QByteArray flipped = good;
    flipped[150] = char(flipped[150] ^ 1);
    QTest::newRow("a byte flipped") << flipped << md5 << qint64(-1);
    QTest::newRow("of another file") << good << md5Hex(data + 'x') << qint64(-1);
    QTest::newRow("no digest expected") << good << QString() << qint64(-1);
    QByteArray magic = good;
    magic[0] = 'X';
    QTest::newRow("another magic") << resigned(magic) << md5 << qint64(-1);
    QByteArray sizes = good;
    sizes[8] = char(sizes[8] + 1); // the minimum size
    QTest::newRow("cut with other sizes") << resigned(sizes) << md5 << qint64(-1);
    QByteArray length = good;
    length[28] = char(length[28] + 1); // the file's length
    QTest::newRow("chunks do not add up") << resigned(length) << md5 << qint64(-1);
    QByteArray zero = good;
    std::memset(zero.data() + 88, 0, 4); // the first chunk's length
    QTest::newRow("a chunk of no bytes") << resigned(zero) << md5 << qint64(-1);
    QByteArray count = good;
    count[84] = char(count[84] + 1); // the number of chunks
    QTest::newRow("more chunks announced than held") << resigned(count) << md5 << qint64(-1);
    QByteArray huge = good;
    huge[91] = char(0x7f); // the first chunk's length, past the maximum
    QTest::newRow("a chunk past the maximum") << resigned(huge) << md5 << qint64(-1);
    // The launcher expects a file of another length (the one the studio signed, or that the
    // server announced): a map of any other length is of no use, however well formed.
    QTest::newRow("another length than expected") << good << md5 << qint64(data.size() + 1);
    QTest::newRow("a length above the expected one") << good << md5 << qint64(data.size() / 2);
    // Well formed and of the right length, but cut into more, smaller chunks than the chunker
    // ever makes: the count alone is refused before its chunks are read.
    ChunkMap tiny = mapOf(data);
    tiny.chunks.clear();
    for (qint64 at = 0; at < data.size(); at += 1024) {
        ChunkMap::Chunk chunk;
        chunk.length = 1024;
        tiny.chunks.push_back(chunk);
    }
    QTest::newRow("more chunks than the length allows") << tiny.serialize() << md5 << qint64(-1);
    // As many chunks as the length allows, but one in the middle shorter than the minimum.
    ChunkMap shortOne = mapOf(data);
    QVERIFY(shortOne.chunks.size() >= 3);
    const quint32 moved = shortOne.chunks[1].length - (Chunker::kMinSize - 1);
    shortOne.chunks[1].length -= moved;
    shortOne.chunks[2].length += moved; // still within the maximum
    QTest::newRow("a chunk below the minimum") << shortOne.serialize() << md5 << qint64(-1);
}

void TestChunks::damagedMap()
{
    QFETCH(QByteArray, map);
    QFETCH(QString, expectedMd5);
    QFETCH(qint64, expectedSize);
    ChunkMap read;
    const Status parsed = read.parse(map, expectedMd5, expectedSize < 0 ? kMiB : expectedSize);
    QVERIFY(!parsed);
    QVERIFY(!parsed.error().detail.isEmpty());
    QVERIFY(read.chunks.empty());

    // The same as it arrives from the network, in pieces that cut its entries.
    ChunkMap streamed;
    ChunkMapReader reader(&streamed, expectedMd5, expectedSize < 0 ? kMiB : expectedSize);
    bool good = true;
    for (int at = 0; good && at < map.size(); at += 37)
        good = reader.add(map.constData() + at, size_t(std::min(37, map.size() - at)));
    QVERIFY(!good || !reader.finish());
    QVERIFY(!reader.why().isEmpty());
    QVERIFY(streamed.chunks.empty());
}

void TestChunks::assemble_data()
{
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    QTest::addColumn<double>("maxFetchShare");
    const QByteArray base = randomBytes(24 * kMiB, 6);
    QTest::newRow("1 MiB overwritten") << base << edited(base, Edit::Region) << 0.06;
    QTest::newRow("inserted at the start, removed in the middle")
        << base << edited(base, Edit::InsertAndRemove) << 0.03;
    QTest::newRow("scattered changes") << base << edited(base, Edit::Scattered) << 0.40;
    QTest::newRow("nothing in common") << randomBytes(24 * kMiB, 7) << base << 1.0;
    QTest::newRow("identical") << base << base << 0.0;
    QTest::newRow("old file empty") << QByteArray() << base << 1.0;
    QTest::newRow("new file is the old one cut short")
        << base << base.left(20 * int(kMiB) + 5) << 0.01;
    QTest::newRow("new file grew") << base << base + randomBytes(3 * kMiB, 8) << 0.14;
}

// The part ends up holding exactly the new file, and only the chunks the old file lacks are
// asked for.
void TestChunks::assemble()
{
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(double, maxFetchShare);
    QTemporaryDir dir;
    const QString oldPath = dir.filePath(QStringLiteral("old.pak"));
    const QString partPath = dir.filePath(QStringLiteral("new.part"));
    QVERIFY(writeFile(oldPath, oldData));
    const ChunkMap map = mapOf(newData);

    ChunkAssembler assembler(map, oldPath, partPath);
    const Status planned = assembler.plan();
    QVERIFY2(planned, qPrintable(whyOf(planned)));
    QCOMPARE(assembler.keptBytes(), qint64(0));
    qint64 asked = 0;
    for (size_t i = 0; i < assembler.ranges().size(); ++i) {
        const ChunkAssembler::Range &range = assembler.ranges()[i];
        QVERIFY(range.length <= ChunkAssembler::kMaxRangeBytes);
        asked += range.length;
        const Status added =
            assembler.addRange(int(i), newData.mid(int(range.offset), int(range.length)));
        QVERIFY2(added, qPrintable(whyOf(added)));
    }
    QCOMPARE(asked, assembler.bytesToFetch());
    const Status finished = assembler.finish();
    QVERIFY2(finished, qPrintable(whyOf(finished)));
    QVERIFY(readFile(partPath) == newData);
    QVERIFY2(asked <= qint64(maxFetchShare * double(newData.size())),
             qPrintable(QStringLiteral("asked for %1 of %2").arg(asked).arg(newData.size())));
    QCOMPARE(readFile(oldPath), oldData); // the old file is only read
}

// An assembly stopped part-way (the process killed: the last write torn) goes on from the
// part's verified chunks and asks only for the ranges after them.
void TestChunks::resumeAfterInterruption()
{
    const QByteArray base = randomBytes(24 * kMiB, 9);
    QByteArray newData = base;
    const QByteArray patch = randomBytes(64 * 1024, 10);
    for (int i = 1; i <= 8; ++i)
        newData.replace(i * 2 * int(kMiB), patch.size(), patch);
    QTemporaryDir dir;
    const QString oldPath = dir.filePath(QStringLiteral("old.pak"));
    const QString partPath = dir.filePath(QStringLiteral("new.part"));
    QVERIFY(writeFile(oldPath, base));
    const ChunkMap map = mapOf(newData);

    qint64 firstFetch = 0;
    qint64 verified = 0;
    {
        ChunkAssembler first(map, oldPath, partPath);
        QVERIFY(first.plan());
        firstFetch = first.bytesToFetch();
        QVERIFY(first.ranges().size() >= 6);
        for (int i = 0; i < 4; ++i) {
            const ChunkAssembler::Range &range = first.ranges()[size_t(i)];
            QVERIFY(first.addRange(i, newData.mid(int(range.offset), int(range.length))));
        }
        verified = first.verifiedBytes();
    }
    // Half a chunk of the next write reached the disk before the kill.
    {
        QFile part(partPath);
        QVERIFY(part.open(QIODevice::Append));
        part.write(newData.mid(int(verified), 20000));
        part.write(randomBytes(5000, 11));
    }

    ChunkAssembler second(map, oldPath, partPath);
    const Status planned = second.plan();
    QVERIFY2(planned, qPrintable(whyOf(planned)));
    QCOMPARE(second.keptBytes(), verified);
    qint64 secondFetch = 0;
    for (size_t i = 0; i < second.ranges().size(); ++i) {
        const ChunkAssembler::Range &range = second.ranges()[i];
        QVERIFY(range.offset >= verified);
        secondFetch += range.length;
        QVERIFY(second.addRange(int(i), newData.mid(int(range.offset), int(range.length))));
    }
    QVERIFY(second.finish());
    QVERIFY(readFile(partPath) == newData);
    QVERIFY(secondFetch < firstFetch);
}

void TestChunks::badRange_data()
{
    QTest::addColumn<int>("change"); // 0 a byte flipped, 1 one byte short, 2 one byte more
    QTest::newRow("a byte flipped") << 0;
    QTest::newRow("one byte short") << 1;
    QTest::newRow("one byte more") << 2;
}

// A range that does not match the map is refused from its first bad chunk on: the part keeps
// exactly the verified chunks before that one, which a whole-file download can then continue.
void TestChunks::badRange()
{
    QFETCH(int, change);
    const QByteArray base = randomBytes(20 * kMiB, 12);
    QByteArray newData = base;
    newData.replace(int(5 * kMiB), 4096, randomBytes(4096, 13));
    newData.replace(int(15 * kMiB), 4096, randomBytes(4096, 14));
    QTemporaryDir dir;
    const QString oldPath = dir.filePath(QStringLiteral("old.pak"));
    const QString partPath = dir.filePath(QStringLiteral("new.part"));
    QVERIFY(writeFile(oldPath, base));
    const ChunkMap map = mapOf(newData);
    ChunkAssembler assembler(map, oldPath, partPath);
    QVERIFY(assembler.plan());
    QCOMPARE(assembler.ranges().size(), size_t(2));
    const ChunkAssembler::Range &first = assembler.ranges()[0];
    QVERIFY(assembler.addRange(0, newData.mid(int(first.offset), int(first.length))));
    const qint64 verified = assembler.verifiedBytes();
    QCOMPARE(verified, first.offset + first.length);

    const ChunkAssembler::Range &second = assembler.ranges()[1];
    QByteArray body = newData.mid(int(second.offset), int(second.length));
    if (change == 0)
        body[int(body.size() / 2)] = char(body[int(body.size() / 2)] ^ 0x40);
    else if (change == 1)
        body.chop(1);
    else
        body.append('x');
    const Status refused = assembler.addRange(1, body);
    QVERIFY(!refused);
    QVERIFY(!refused.error().detail.isEmpty());
    QVERIFY(assembler.verifiedBytes() < second.offset + second.length);
    QVERIFY(assembler.verifiedBytes() >= verified);
    const QByteArray part = readFile(partPath);
    QCOMPARE(qint64(part.size()), assembler.verifiedBytes());
    QVERIFY(part == newData.left(part.size()));
}

QTEST_GUILESS_MAIN(TestChunks)
#include "test_chunks.moc"
