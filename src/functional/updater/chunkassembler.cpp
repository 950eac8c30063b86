#include "functional/updater/chunkassembler.h"

#include <QByteArray>

#include <cstring>
#include <unordered_map>

#include <openssl/evp.h>

namespace
{

constexpr qint64 kCopyBlock = 1 << 20;

Error fail(const QString &reason)
{
    return {ErrorCode::ChunkAssemblyFailed, reason, {}};
}

Chunker::Digest sha256Of(const char *data, size_t size)
{
    Chunker::Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The first eight bytes of a digest: unique enough to index by, the whole digest is compared.
quint64 digestKey(const Chunker::Digest &digest)
{
    quint64 key = 0;
    std::memcpy(&key, digest.data(), sizeof key);
    return key;
}

} // namespace

ChunkAssembler::ChunkAssembler(const ChunkMap &wanted, const QString &oldPath,
                               const QString &partPath)
    : m_wanted(wanted), m_oldPath(oldPath), m_partPath(partPath)
{
}

ChunkAssembler::~ChunkAssembler() = default;

Status ChunkAssembler::plan(const std::function<bool()> &stop)
{
    m_ranges.clear();
    m_toFetch = 0;
    m_oldFileChanged = false;
    m_writeFailed = false;
    if (Status kept = keepVerifiedPrefix(stop); !kept)
        return kept;
    m_keptAtStart = m_written;

    // Only an old chunk of a length the map holds can be one of its chunks: the others are cut
    // but not hashed, which spares most of the work on a file that changed much.
    std::vector<bool> lengths(size_t(Chunker::kMaxSize) + 1, false);
    for (size_t i = size_t(m_nextChunk); i < m_wanted.chunks.size(); ++i)
        lengths[m_wanted.chunks[i].length] = true;
    ChunkMap old;
    if (Status cut = ChunkMap::ofFile(m_oldPath, &old, stop,
                                      [&lengths](quint32 length) { return lengths[length]; });
        !cut)
        return cut;
    const std::vector<qint64> oldOffsets = old.offsets();
    std::unordered_map<quint64, size_t> byDigest;
    byDigest.reserve(old.chunks.size());
    for (size_t i = 0; i < old.chunks.size(); ++i)
        if (lengths[old.chunks[i].length])
            byDigest.emplace(digestKey(old.chunks[i].sha256), i);

    const std::vector<ChunkMap::Chunk> &chunks = m_wanted.chunks;
    m_source.assign(chunks.size(), -1);
    for (size_t i = size_t(m_nextChunk); i < chunks.size(); ++i) {
        const auto found = byDigest.find(digestKey(chunks[i].sha256));
        if (found == byDigest.end())
            continue;
        const ChunkMap::Chunk &have = old.chunks[found->second];
        if (have.sha256 == chunks[i].sha256 && have.length == chunks[i].length)
            m_source[i] = oldOffsets[found->second];
    }
    // The part holds exactly the chunks before m_nextChunk: the next one begins at its end.
    qint64 offset = m_written;
    for (int i = m_nextChunk; i < int(chunks.size()); offset += chunks[size_t(i)].length, ++i) {
        if (m_source[size_t(i)] >= 0)
            continue;
        const ChunkMap::Chunk &chunk = chunks[size_t(i)];
        if (!m_ranges.empty() && m_ranges.back().endChunk == i &&
            m_ranges.back().length + chunk.length <= kMaxRangeBytes) {
            m_ranges.back().length += chunk.length;
            m_ranges.back().endChunk = i + 1;
        } else {
            m_ranges.push_back({offset, chunk.length, i, i + 1});
        }
        m_toFetch += chunk.length;
    }
    if (!m_old.isOpen()) {
        m_old.setFileName(m_oldPath);
        if (!m_old.open(QIODevice::ReadOnly))
            return fail(m_old.errorString());
    }
    return {};
}

// The part's chunks are read back and checked in order; the first that does not match the map
// (or is cut short) ends what is kept, and the part is cut back to it.
Status ChunkAssembler::keepVerifiedPrefix(const std::function<bool()> &stop)
{
    m_part.close();
    m_part.setFileName(m_partPath);
    m_written = 0;
    m_nextChunk = 0;
    m_nextRange = 0;
    if (m_part.exists()) {
        if (!m_part.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            return fail(m_part.errorString());
        const qint64 size = m_part.size();
        QByteArray block;
        for (const ChunkMap::Chunk &chunk : m_wanted.chunks) {
            if (m_written + chunk.length > size || (stop && stop()))
                break;
            block.resize(int(chunk.length));
            if (m_part.read(block.data(), chunk.length) != chunk.length ||
                sha256Of(block.constData(), chunk.length) != chunk.sha256)
                break;
            m_written += chunk.length;
            ++m_nextChunk;
        }
        if (!m_part.resize(m_written) || !m_part.seek(m_written))
            return fail(m_part.errorString());
        return {};
    }
    if (!m_part.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return fail(m_part.errorString());
    return {};
}

Status ChunkAssembler::append(const char *data, qint64 size)
{
    // The map's file length is the most the file may be (the caller holds it to the signed or
    // announced length): nothing past it reaches the disk, whatever the chunks say.
    if (size > m_wanted.fileSize - m_written)
        return fail(QStringLiteral("the chunks run past the file's length of %1 bytes")
                        .arg(m_wanted.fileSize));
    if (m_part.write(data, size) != size) {
        // What was written of it is not verified: the part keeps only what came before.
        m_writeFailed = true;
        m_part.resize(m_written);
        m_part.seek(m_written);
        return fail(m_part.errorString());
    }
    m_written += size;
    return {};
}

// Copies the old file's chunks from the next one up to `endChunk`, one read for each run of
// chunks that also lie one after another in the old file.
Status ChunkAssembler::copyOldUpTo(int endChunk)
{
    QByteArray block;
    while (m_nextChunk < endChunk) {
        const qint64 from = m_source[size_t(m_nextChunk)];
        if (from < 0)
            return fail(QStringLiteral("a chunk is neither in the old file nor fetched"));
        qint64 length = 0;
        int end = m_nextChunk;
        while (end < endChunk && m_source[size_t(end)] == from + length &&
               length + m_wanted.chunks[size_t(end)].length <= kCopyBlock) {
            length += m_wanted.chunks[size_t(end)].length;
            ++end;
        }
        if (end == m_nextChunk) { // one chunk larger than a copy block cannot happen; be safe
            length = m_wanted.chunks[size_t(end)].length;
            ++end;
        }
        block.resize(int(length));
        if (!m_old.seek(from) || m_old.read(block.data(), length) != length) {
            m_oldFileChanged = true;
            return fail(QStringLiteral("the old file changed or cannot be read: %1")
                            .arg(m_old.errorString()));
        }
        // Each chunk is checked again as it is copied: the old file may have been written
        // since it was cut, and the part holds nothing that is not verified.
        qint64 at = 0;
        for (int i = m_nextChunk; i < end; ++i) {
            const ChunkMap::Chunk &chunk = m_wanted.chunks[size_t(i)];
            if (sha256Of(block.constData() + at, chunk.length) != chunk.sha256) {
                m_oldFileChanged = true;
                return fail(QStringLiteral("the old file changed at byte %1").arg(from + at));
            }
            if (Status appended = append(block.constData() + at, chunk.length); !appended)
                return appended;
            at += chunk.length;
            ++m_nextChunk;
        }
    }
    return {};
}

Status ChunkAssembler::addRange(int index, const QByteArray &body)
{
    if (index != m_nextRange || index >= int(m_ranges.size()))
        return fail(QStringLiteral("ranges added out of order"));
    const Range &range = m_ranges[size_t(index)];
    if (body.size() != range.length)
        return fail(QStringLiteral("the server sent %1 bytes for a range of %2")
                        .arg(body.size())
                        .arg(range.length));
    if (Status copied = copyOldUpTo(range.firstChunk); !copied)
        return copied;
    qint64 at = 0;
    for (int i = range.firstChunk; i < range.endChunk; ++i) {
        const ChunkMap::Chunk &chunk = m_wanted.chunks[size_t(i)];
        if (sha256Of(body.constData() + at, chunk.length) != chunk.sha256)
            return fail(
                QStringLiteral("a chunk at byte %1 does not match the map").arg(range.offset + at));
        if (Status appended = append(body.constData() + at, chunk.length); !appended)
            return appended;
        at += chunk.length;
        ++m_nextChunk;
    }
    ++m_nextRange;
    return {};
}

Status ChunkAssembler::finish()
{
    if (m_nextRange != int(m_ranges.size()))
        return fail(QStringLiteral("ranges are missing"));
    if (Status copied = copyOldUpTo(int(m_wanted.chunks.size())); !copied)
        return copied;
    m_part.close();
    m_old.close();
    return {};
}
