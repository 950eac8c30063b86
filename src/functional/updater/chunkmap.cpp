/*
 * Turns the chunks reported by a Chunker into a ChunkMap, writes that map as bytes, and reads such
 * bytes back under strict checks. ChunkMapBuilder collects chunks through a callback, and
 * ChunkMap::ofFile drives it over a file on disk. In the other direction ChunkMapReader is a small
 * state machine, header then entries then trailer, which ChunkMap::parse feeds with one single
 * piece. The reader writes into the caller's map as it goes, so that map must outlive it and
 * counts as good only once finish() has returned true.
 */
#include "functional/updater/chunkmap.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <limits>

#include "functional/updater/hexdigest.h"
#include "functional/updater/md5.h"
#include "functional/updater/sha256.h"

namespace
{

constexpr char kMagic[8] = {'T', 'V', 'L', 'N', 'M', 'A', 'P', '1'};
// 88 bytes, so the map of an empty file, with no entries, takes 88 + 32 = 120 bytes.
constexpr int kHeaderSize = 8 + 4 * 5 + 8 + 16 + 32 + 4;
constexpr int kEntrySize = 4 + 32;
constexpr int kTrailerSize = 32;
constexpr qint64 kReadBlock = 1 << 20;

// Written byte by byte, lowest first, so the result does not depend on the byte order of the
// machine.
void putU32(QByteArray &out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

void putU64(QByteArray &out, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// Starts at the highest byte and shifts each lower one in: the bytes 00 80 00 00 give 0x8000 =
// 32768. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// bytes already gathered.
quint64 getLe(const char *data, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | quint64(static_cast<unsigned char>(data[i]));
    return value;
}

// What a map's chunk costs in memory while its file is assembled, millions of them at most.
static_assert(sizeof(ChunkMap::Chunk) == 36, "a chunk is its length and its digest");

} // namespace

QString ChunkMap::serverPath(const QString &md5Hex)
{
    return QLatin1String(kDirectory) + QLatin1Char('/') + md5Hex;
}

// A running sum taken before each length is added: lengths 40000, 50000 and 300 give offsets 0,
// 40000 and 90000.
std::vector<qint64> ChunkMap::offsets() const
{
    std::vector<qint64> result;
    result.reserve(chunks.size());
    qint64 at = 0;
    for (const Chunk &chunk : chunks) {
        result.push_back(at);
        at += chunk.length;
    }
    return result;
}

// For 100000 bytes, 100000 / 32768 + 1 = 4: three minimum chunks cover 98304 bytes and a last one
// holds 1696. On an exact multiple the bound is one above what can occur. A negative size counts
// as zero.
qint64 ChunkMap::maxChunks(qint64 fileSize)
{
    return std::max<qint64>(fileSize, 0) / Chunker::kMinSize + 1;
}

qint64 ChunkMap::maxSerializedSize(qint64 fileSize)
{
    return kHeaderSize + maxChunks(fileSize) * kEntrySize + kTrailerSize;
}

QByteArray ChunkMap::serialize() const
{
    QByteArray out;
    out.reserve(kHeaderSize + int(chunks.size()) * kEntrySize + kTrailerSize);
    out.append(kMagic, 8);
    putU32(out, Chunker::kMinSize);
    putU32(out, Chunker::kNormalSize);
    putU32(out, Chunker::kMaxSize);
    putU32(out, Chunker::kBitsBelow);
    putU32(out, Chunker::kBitsAbove);
    putU64(out, quint64(fileSize));
    // Padded or cut to a fixed width, so the fields after it keep their offsets even when the map
    // has no whole-file digests, as one from ofFile() has none; those are then written as zeros.
    out.append(md5.leftJustified(16, '\0', true));
    out.append(sha256.leftJustified(32, '\0', true));
    putU32(out, quint32(chunks.size()));
    for (const Chunk &chunk : chunks) {
        putU32(out, chunk.length);
        out.append(reinterpret_cast<const char *>(chunk.sha256.data()), 32);
    }
    // The argument is computed before the append, so the sum covers the header and the entries but
    // not itself.
    out.append(EvpDigest::of(EvpDigest::Algorithm::Sha256, out));
    return out;
}

Status ChunkMap::parse(const QByteArray &data, const QString &expectedMd5, qint64 expectedSize)
{
    ChunkMapReader reader(this, expectedMd5, expectedSize);
    if (reader.add(data.constData(), size_t(data.size())) && reader.finish())
        return {};
    return Error{ErrorCode::ChunkMapRefused, reader.why(), {}};
}

struct ChunkMapReader::Digest {
    Sha256 sha256;
};

ChunkMapReader::ChunkMapReader(ChunkMap *map, const QString &expectedMd5, qint64 expectedSize)
    : m_map(map), m_expectedMd5(expectedMd5), m_expectedSize(expectedSize),
      m_digest(std::make_unique<Digest>())
{
    // Swapping with an empty vector gives its memory back, where clear() would keep the capacity.
    std::vector<ChunkMap::Chunk>().swap(m_map->chunks);
    m_map->fileSize = 0;
}

ChunkMapReader::~ChunkMapReader() = default;

// Failed is final: add() and finish() return false from then on. The chunks are freed, but the MD5
// and SHA-256 already copied from the header stay in the map.
bool ChunkMapReader::fail(const QString &reason)
{
    m_stage = Stage::Failed;
    m_why = reason;
    std::vector<ChunkMap::Chunk>().swap(m_map->chunks);
    m_pending.clear();
    return false;
}

bool ChunkMapReader::readHeader()
{
    const char *p = m_pending.constData();
    if (std::memcmp(p, kMagic, 8) != 0)
        return fail(QStringLiteral("not a chunk map"));
    p += 8;
    const quint32 expectedParams[5] = {Chunker::kMinSize, Chunker::kNormalSize, Chunker::kMaxSize,
                                       Chunker::kBitsBelow, Chunker::kBitsAbove};
    for (const quint32 param : expectedParams) {
        if (getLe(p, 4) != param)
            return fail(QStringLiteral("cut with other chunk sizes"));
        p += 4;
    }
    const quint64 size = getLe(p, 8);
    p += 8;
    m_map->md5 = QByteArray(p, 16);
    p += 16;
    m_map->sha256 = QByteArray(p, 32);
    p += 32;
    m_count = getLe(p, 4);
    // toHex() yields lower case, so the expected MD5 has to be 32 lower-case digits to match at
    // all.
    if (!hexdigest::isLowerHex(m_expectedMd5, 32) || m_map->md5.toHex() != m_expectedMd5.toLatin1())
        return fail(QStringLiteral("it describes another file"));
    // Tested while still unsigned, since a value of 2^63 or more would turn negative as a qint64.
    if (size > quint64(std::numeric_limits<qint64>::max() / 2))
        return fail(QStringLiteral("its file length is out of range"));
    if (qint64(size) != m_expectedSize)
        return fail(QStringLiteral("it describes a file of %1 bytes, not %2")
                        .arg(size)
                        .arg(m_expectedSize));
    // This has to come before the reserve below, which trusts the count.
    if (m_count > quint64(ChunkMap::maxChunks(m_expectedSize)))
        return fail(QStringLiteral("it holds more chunks than a file of its length can have"));
    m_map->chunks.reserve(size_t(m_count));
    m_pending.clear();
    // The last entry is what normally moves the stage on to Trailer; with no entries, nothing else
    // would.
    m_stage = m_count ? Stage::Entries : Stage::Trailer;
    return true;
}

bool ChunkMapReader::readEntry(const char *entry)
{
    ChunkMap::Chunk chunk;
    chunk.length = quint32(getLe(entry, 4));
    std::memcpy(chunk.sha256.data(), entry + 4, 32);
    // Only the last chunk may be shorter than the minimum: the chunker never cuts sooner.
    const bool last = m_map->chunks.size() + 1 == m_count;
    if (chunk.length == 0 || chunk.length > Chunker::kMaxSize ||
        (!last && chunk.length < Chunker::kMinSize))
        return fail(QStringLiteral("a chunk's length is out of range"));
    // Cannot overflow: the sum so far is at most the expected size, itself at most half the qint64
    // range, and one length adds at most 256 KiB.
    m_offset += chunk.length;
    if (m_offset > m_expectedSize)
        return fail(QStringLiteral("its chunks do not add up to the file's length"));
    m_map->chunks.push_back(chunk);
    if (last)
        m_stage = Stage::Trailer;
    return true;
}

bool ChunkMapReader::add(const char *data, size_t size)
{
    while (size > 0) {
        switch (m_stage) {
        case Stage::Failed:
            return false;
        case Stage::Header: {
            const size_t take = std::min(size, size_t(kHeaderSize - m_pending.size()));
            m_digest->sha256.addData(data, qint64(take));
            m_pending.append(data, int(take));
            data += take;
            size -= take;
            if (m_pending.size() == kHeaderSize && !readHeader())
                return false;
            break;
        }
        case Stage::Entries: {
            // Whole entries straight from the piece; one cut between pieces waits in m_pending.
            if (!m_pending.isEmpty()) {
                // With no entry pending, a piece of 100 bytes gives two whole entries (72 bytes)
                // and leaves 28 here; the next piece then first supplies the missing 8.
                const size_t take = std::min(size, size_t(kEntrySize - m_pending.size()));
                m_digest->sha256.addData(data, qint64(take));
                m_pending.append(data, int(take));
                data += take;
                size -= take;
                if (m_pending.size() < kEntrySize)
                    break;
                // A copy, because both the clear() below and fail() empty m_pending while the
                // entry is still being read.
                const QByteArray entry = m_pending;
                m_pending.clear();
                if (!readEntry(entry.constData()))
                    return false;
                break;
            }
            // Capped by the entries still due, so that trailer bytes arriving in the same piece
            // are neither parsed as entries nor added to the digest they are compared with.
            const size_t left = size_t(m_count - m_map->chunks.size());
            const size_t whole = std::min(size / kEntrySize, left);
            m_digest->sha256.addData(data, qint64(whole) * kEntrySize);
            for (size_t i = 0; i < whole; ++i, data += kEntrySize)
                if (!readEntry(data))
                    return false;
            size -= whole * kEntrySize;
            if (m_stage == Stage::Entries && size < size_t(kEntrySize)) {
                m_digest->sha256.addData(data, qint64(size));
                m_pending.append(data, int(size));
                size = 0;
            }
            break;
        }
        case Stage::Trailer:
            if (m_pending.size() + qint64(size) > kTrailerSize)
                return fail(QStringLiteral("its length does not match its number of chunks"));
            m_pending.append(data, int(size));
            size = 0;
            break;
        }
    }
    return m_stage != Stage::Failed;
}

bool ChunkMapReader::finish()
{
    if (m_stage == Stage::Failed)
        return false;
    if (m_stage != Stage::Trailer || m_pending.size() != kTrailerSize)
        return fail(m_stage == Stage::Header ? QStringLiteral("too short")
                                             : QStringLiteral("cut short"));
    if (m_digest->sha256.digest() != m_pending)
        return fail(QStringLiteral("damaged (its own digest does not match)"));
    // readEntry() already refused a sum that is too large, so only a shortfall is caught here.
    if (m_offset != m_expectedSize)
        return fail(QStringLiteral("its chunks do not add up to the file's length"));
    m_map->fileSize = m_expectedSize;
    // Call finish() once: a second call would find no trailer, fail, and free the chunks.
    m_pending.clear();
    return true;
}

struct ChunkMapBuilder::Digests {
    Md5 md5;
    Sha256 sha;
};

// The callback holds this and fills m_map, which is declared before m_chunker and so exists before
// it.
ChunkMapBuilder::ChunkMapBuilder(bool wholeDigests, Chunker::LengthFilter onlyLengths)
    : m_chunker(
          [this](quint32 length, const Chunker::Digest &sha256) {
              ChunkMap::Chunk chunk;
              chunk.length = length;
              chunk.sha256 = sha256;
              m_map.chunks.push_back(chunk);
              m_map.fileSize += length;
          },
          true, std::move(onlyLengths)),
      m_digests(wholeDigests ? new Digests : nullptr)
{
}

ChunkMapBuilder::~ChunkMapBuilder() = default;

void ChunkMapBuilder::add(const char *data, size_t size)
{
    addToChunks(data, size);
    addToDigests(data, size);
}

// Touches only m_chunker and, through its callback, m_map, while addToDigests() touches only
// m_digests; this separation is what lets the two run at once.
void ChunkMapBuilder::addToChunks(const char *data, size_t size)
{
    m_chunker.add(data, size);
}

void ChunkMapBuilder::addToDigests(const char *data, size_t size)
{
    if (m_digests) {
        m_digests->md5.addData(data, qint64(size));
        m_digests->sha.addData(data, qint64(size));
    }
}

ChunkMap ChunkMapBuilder::finish()
{
    // Must come first: it may still report the last chunk, which belongs in m_map before the map
    // is moved out.
    m_chunker.finish();
    if (m_digests) {
        m_map.md5 = m_digests->md5.digest();
        m_map.sha256 = m_digests->sha.digest();
    }
    ChunkMap done = std::move(m_map);
    m_map = ChunkMap();
    return done;
}

Status ChunkMap::ofFile(const QString &path, ChunkMap *map, const std::function<bool()> &stop,
                        Chunker::LengthFilter onlyLengths)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error{ErrorCode::SystemRefused, file.errorString(), {}};
    ChunkMapBuilder builder(false, std::move(onlyLengths));
    QByteArray block(int(kReadBlock), Qt::Uninitialized);
    for (;;) {
        // Asked before each read, so a stop waits for at most one block of 1 MiB. The caller's map
        // is assigned only after the last read and stays untouched on error or cancellation.
        if (stop && stop())
            return Error{ErrorCode::Cancelled, {}, {}};
        const qint64 got = file.read(block.data(), kReadBlock);
        if (got < 0)
            return Error{ErrorCode::SystemRefused, file.errorString(), {}};
        if (got == 0)
            break;
        builder.add(block.constData(), size_t(got));
    }
    *map = builder.finish();
    return {};
}
