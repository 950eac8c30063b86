#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

#include "core/result.h"
#include "functional/updater/chunker.h"

// The content-defined chunks of one file as published: each chunk's offset, length and
// SHA-256, and the whole file's length, MD5 and SHA-256. A launcher that holds an older version
// of the file cuts that one the same way and asks the server only for the chunks it lacks.
//
// On the server a map lies at kDirectory/<the file's MD5 in hexadecimal>: named by the content
// it describes, so it never changes once written, is shared by every release that carries the
// same file, and may be cached for ever. It is not a manifest key, so a launcher that knows
// nothing of maps never asks for one.
//
// Its form is binary and little-endian, about 36 bytes per chunk:
//
//   8   "TVLNMAP1"
//   4×5 the chunker's minimum, normal and maximum size and its two mask widths
//   8   the file's length
//   16  the file's MD5
//   32  the file's SHA-256
//   4   the number of chunks N
//   N × (4 length, 32 SHA-256)
//   32  SHA-256 of every byte before it
//
// so a damaged or truncated map, or one cut by another chunker, is told apart from a good one
// before anything is done with it.
class ChunkMap
{
public:
    static constexpr const char *kDirectory = "chunkmaps";
    // Files smaller than this are always fetched whole: a map would save too little to pay for
    // its own request.
    static constexpr qint64 kMinFileSize = qint64(16) << 20;

    // 36 bytes: a map may hold millions of chunks, each kept while the file is assembled, so a
    // chunk's offset is not stored but follows from the lengths before it (offsets()).
    struct Chunk {
        quint32 length = 0;
        Chunker::Digest sha256{};
    };

    qint64 fileSize = 0;
    QByteArray md5;    // 16 bytes
    QByteArray sha256; // 32 bytes
    std::vector<Chunk> chunks;

    // Where each chunk begins in the file.
    std::vector<qint64> offsets() const;

    // The map's path below the server's root for a file of the given MD5 (hexadecimal).
    static QString serverPath(const QString &md5Hex);

    // The map in its published form.
    QByteArray serialize() const;
    // Reads a published map; ChunkMapRefused, saying why, when it is damaged, cut by another
    // chunker, or describes a file other than the one whose MD5 (hexadecimal) is `expectedMd5` and
    // whose length is `expectedSize`. A map holding more chunks than a file of that length can have
    // is refused before anything is allocated for its chunks, so the memory a map takes follows
    // the length the launcher expects, never the number a server writes into it.
    Status parse(const QByteArray &data, const QString &expectedMd5, qint64 expectedSize);

    // The most chunks a file of `fileSize` bytes can have: every chunk but the last is at least
    // the chunker's minimum size.
    static qint64 maxChunks(qint64 fileSize);

    // The largest map a file of `fileSize` bytes can have, so a download of one can be bounded.
    static qint64 maxSerializedSize(qint64 fileSize);

    // Cuts a file on disk (one read); SystemRefused with Qt's words when it cannot be read,
    // Cancelled when `stop` says to give up. Only the chunks are filled in (not the whole
    // file's digests); with
    // `onlyLengths`, only chunks of the lengths it accepts get their SHA-256 (see Chunker).
    static Status ofFile(const QString &path, ChunkMap *map, const std::function<bool()> &stop = {},
                         Chunker::LengthFilter onlyLengths = {});
};

// Reads a published map piece by piece as it arrives, so its text is never held whole: only its
// chunks are kept, allocated once the header says how many there are and that a file of the
// expected length can have that many. The map's own digest is checked at the end; until then
// nothing is done with the chunks.
class ChunkMapReader
{
public:
    // Fills `map`, for a file of the given MD5 (hexadecimal) and length.
    ChunkMapReader(ChunkMap *map, const QString &expectedMd5, qint64 expectedSize);
    ~ChunkMapReader();
    ChunkMapReader(const ChunkMapReader &) = delete;
    ChunkMapReader &operator=(const ChunkMapReader &) = delete;
    // False (with why()) as soon as what has arrived cannot begin a good map; the map's chunks
    // are then freed.
    bool add(const char *data, size_t size);
    // Whether the whole map arrived and is good; false (with why()) otherwise.
    bool finish();
    const QString &why() const { return m_why; }

private:
    bool fail(const QString &reason);
    bool readHeader();
    bool readEntry(const char *entry);

    enum class Stage { Header, Entries, Trailer, Failed };
    ChunkMap *m_map;
    QString m_expectedMd5;
    qint64 m_expectedSize;
    struct Digest;
    std::unique_ptr<Digest> m_digest; // of every byte before the trailer
    Stage m_stage = Stage::Header;
    QByteArray m_pending; // the header, an entry cut between two pieces, or the trailer
    quint64 m_count = 0;
    qint64 m_offset = 0;
    QString m_why;
};

// Builds the map of a stream fed in pieces: its chunks, its length and both digests.
class ChunkMapBuilder
{
public:
    explicit ChunkMapBuilder(bool wholeDigests = true, Chunker::LengthFilter onlyLengths = {});
    ~ChunkMapBuilder();
    ChunkMapBuilder(const ChunkMapBuilder &) = delete;
    ChunkMapBuilder &operator=(const ChunkMapBuilder &) = delete;
    void add(const char *data, size_t size);
    // The two halves of add(): the chunks, and the whole file's digests. For the same bytes they
    // may run on two threads at once; each half takes the pieces in order.
    void addToChunks(const char *data, size_t size);
    void addToDigests(const char *data, size_t size);
    ChunkMap finish();

private:
    struct Digests;
    ChunkMap m_map;
    Chunker m_chunker;
    std::unique_ptr<Digests> m_digests;
};
