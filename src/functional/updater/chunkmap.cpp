#include "functional/updater/chunkmap.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

namespace
{

constexpr char kMagic[8] = {'T', 'V', 'L', 'N', 'M', 'A', 'P', '1'};
constexpr int kHeaderSize = 8 + 4 * 5 + 8 + 16 + 32 + 4;
constexpr int kEntrySize = 4 + 32;
constexpr int kTrailerSize = 32;
constexpr qint64 kReadBlock = 1 << 20;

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

quint64 getLe(const char *data, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | quint64(static_cast<unsigned char>(data[i]));
    return value;
}

QByteArray digestOf(const char *algorithm, const char *data, size_t size)
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, raw, &length, EVP_get_digestbyname(algorithm), nullptr);
    return QByteArray(reinterpret_cast<const char *>(raw), int(length));
}

bool isHex32(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

} // namespace

QString ChunkMap::serverPath(const QString &md5Hex)
{
    return QLatin1String(kDirectory) + QLatin1Char('/') + md5Hex;
}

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
    out.append(md5.leftJustified(16, '\0', true));
    out.append(sha256.leftJustified(32, '\0', true));
    putU32(out, quint32(chunks.size()));
    for (const Chunk &chunk : chunks) {
        putU32(out, chunk.length);
        out.append(reinterpret_cast<const char *>(chunk.sha256.data()), 32);
    }
    out.append(digestOf("SHA256", out.constData(), size_t(out.size())));
    return out;
}

bool ChunkMap::parse(const QByteArray &data, const QString &expectedMd5, qint64 expectedSize,
                     QString *why)
{
    chunks.clear();
    if (data.size() < kHeaderSize + kTrailerSize)
        return fail(why, QStringLiteral("too short"));
    if (std::memcmp(data.constData(), kMagic, 8) != 0)
        return fail(why, QStringLiteral("not a chunk map"));
    const int body = data.size() - kTrailerSize;
    if (digestOf("SHA256", data.constData(), size_t(body)) != data.mid(body))
        return fail(why, QStringLiteral("damaged (its own digest does not match)"));
    const char *p = data.constData() + 8;
    const quint32 expectedParams[5] = {Chunker::kMinSize, Chunker::kNormalSize, Chunker::kMaxSize,
                                       Chunker::kBitsBelow, Chunker::kBitsAbove};
    for (const quint32 param : expectedParams) {
        if (getLe(p, 4) != param)
            return fail(why, QStringLiteral("cut with other chunk sizes"));
        p += 4;
    }
    const quint64 size = getLe(p, 8);
    p += 8;
    md5 = QByteArray(p, 16);
    p += 16;
    sha256 = QByteArray(p, 32);
    p += 32;
    const quint64 count = getLe(p, 4);
    p += 4;
    if (quint64(body - kHeaderSize) != count * kEntrySize)
        return fail(why, QStringLiteral("its length does not match its number of chunks"));
    if (!isHex32(expectedMd5) || md5.toHex() != expectedMd5.toLatin1())
        return fail(why, QStringLiteral("it describes another file"));
    if (size > quint64(std::numeric_limits<qint64>::max() / 2))
        return fail(why, QStringLiteral("its file length is out of range"));
    if (qint64(size) != expectedSize)
        return fail(
            why,
            QStringLiteral("it describes a file of %1 bytes, not %2").arg(size).arg(expectedSize));
    if (count > quint64(maxChunks(expectedSize)))
        return fail(why, QStringLiteral("it holds more chunks than a file of its length can have"));
    chunks.resize(size_t(count));
    qint64 offset = 0;
    for (Chunk &chunk : chunks) {
        chunk.offset = offset;
        chunk.length = quint32(getLe(p, 4));
        std::memcpy(chunk.sha256.data(), p + 4, 32);
        p += kEntrySize;
        // Only the last chunk may be shorter than the minimum: the chunker never cuts sooner.
        const bool last = &chunk == &chunks.back();
        if (chunk.length == 0 || chunk.length > Chunker::kMaxSize ||
            (!last && chunk.length < Chunker::kMinSize)) {
            chunks.clear();
            return fail(why, QStringLiteral("a chunk's length is out of range"));
        }
        offset += chunk.length;
    }
    if (quint64(offset) != size) {
        chunks.clear();
        return fail(why, QStringLiteral("its chunks do not add up to the file's length"));
    }
    fileSize = qint64(size);
    return true;
}

struct ChunkMapBuilder::Digests {
    EVP_MD_CTX *md5 = EVP_MD_CTX_new();
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    Digests()
    {
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    }
    ~Digests()
    {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha);
    }
};

ChunkMapBuilder::ChunkMapBuilder(bool wholeDigests, Chunker::LengthFilter onlyLengths)
    : m_chunker(
          [this](quint32 length, const Chunker::Digest &sha256) {
              ChunkMap::Chunk chunk;
              chunk.offset = m_map.fileSize;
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

void ChunkMapBuilder::addToChunks(const char *data, size_t size)
{
    m_chunker.add(data, size);
}

void ChunkMapBuilder::addToDigests(const char *data, size_t size)
{
    if (m_digests) {
        EVP_DigestUpdate(m_digests->md5, data, size);
        EVP_DigestUpdate(m_digests->sha, data, size);
    }
}

ChunkMap ChunkMapBuilder::finish()
{
    m_chunker.finish();
    if (m_digests) {
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digests->md5, raw, &length);
        m_map.md5 = QByteArray(reinterpret_cast<const char *>(raw), int(length));
        EVP_DigestFinal_ex(m_digests->sha, raw, &length);
        m_map.sha256 = QByteArray(reinterpret_cast<const char *>(raw), int(length));
    }
    ChunkMap done = std::move(m_map);
    m_map = ChunkMap();
    return done;
}

bool ChunkMap::ofFile(const QString &path, ChunkMap *map, QString *why,
                      const std::function<bool()> &stop, Chunker::LengthFilter onlyLengths)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, file.errorString());
    ChunkMapBuilder builder(false, std::move(onlyLengths));
    QByteArray block(int(kReadBlock), Qt::Uninitialized);
    for (;;) {
        if (stop && stop())
            return fail(why, QStringLiteral("stopped"));
        const qint64 got = file.read(block.data(), kReadBlock);
        if (got < 0)
            return fail(why, file.errorString());
        if (got == 0)
            break;
        builder.add(block.constData(), size_t(got));
    }
    *map = builder.finish();
    return true;
}
