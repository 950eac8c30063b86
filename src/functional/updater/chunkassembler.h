#pragma once

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "functional/updater/chunkmap.h"

// Builds a new version of a file in its kept part from the chunks an old version already has
// and the ranges a server sends for the others.
//
// The part always holds a prefix of the new file made of whole chunks, each verified against
// the map as it is written (the old file's chunks too, since the old file may change on disk
// between the cut and the copy), and never grows past the map's file length, so an assembly that is
// interrupted goes on from the verified chunks, and a whole-file download can continue the part
// from its end. Ranges are added in order; the old file's chunks before each range are copied
// first.
class ChunkAssembler
{
public:
    // A run of neighbouring chunks the old file lacks, asked for in one request.
    struct Range {
        qint64 offset = 0;
        qint64 length = 0;
        int firstChunk = 0; // index in the map
        int endChunk = 0;   // one past the last
    };
    // A run grows to at most this many bytes: the ranges in flight are held in memory until
    // their turn, so several of them keep a slow line full while few bytes are at stake when
    // the launcher is killed; a request's own cost (a few hundred bytes) stays negligible.
    static constexpr qint64 kMaxRangeBytes = qint64(1) << 20;

    ChunkAssembler(const ChunkMap &wanted, const QString &oldPath, const QString &partPath);
    ~ChunkAssembler();
    ChunkAssembler(const ChunkAssembler &) = delete;
    ChunkAssembler &operator=(const ChunkAssembler &) = delete;

    // Keeps the part's leading chunks that still match the map (and cuts off the rest), cuts
    // the old file, and works out the ranges to fetch. ChunkAssemblyFailed or SystemRefused,
    // with the words of why, when the part or the old file cannot be read or written;
    // Cancelled when `stop` says to give up.
    Status plan(const std::function<bool()> &stop = {});

    const std::vector<Range> &ranges() const { return m_ranges; }
    qint64 bytesToFetch() const { return m_toFetch; }
    // The verified bytes the part held when planning began.
    qint64 keptBytes() const { return m_keptAtStart; }
    // The verified bytes at the start of the part now.
    qint64 verifiedBytes() const { return m_written; }

    // Copies the old file's chunks that come before range `index`, then checks the range's
    // chunks against the map and appends them. Ranges are added in the order of ranges(). On
    // a failure the part keeps only what was verified before it.
    Status addRange(int index, const QByteArray &body);
    // Copies the old file's chunks after the last range: the part then holds the new file.
    Status finish();

    // Whether the last failure was an old chunk that no longer held what the cut found: the old
    // file changed on disk while the new one was built from it.
    bool oldFileChanged() const { return m_oldFileChanged; }
    // Whether the last failure was the part's own: it could not be written.
    bool writeFailed() const { return m_writeFailed; }

private:
    Status copyOldUpTo(int endChunk);
    Status append(const char *data, qint64 size);
    Status keepVerifiedPrefix(const std::function<bool()> &stop);

    const ChunkMap &m_wanted;
    QString m_oldPath;
    QString m_partPath;
    QFile m_old;
    QFile m_part;
    std::vector<qint64> m_source; // per chunk of the map: its offset in the old file, or -1
    std::vector<Range> m_ranges;
    qint64 m_toFetch = 0;
    qint64 m_keptAtStart = 0;
    qint64 m_written = 0;
    int m_nextChunk = 0; // the first chunk not yet in the part
    int m_nextRange = 0;
    bool m_oldFileChanged = false;
    bool m_writeFailed = false;
};
