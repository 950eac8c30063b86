#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "net/httpclient.h"

// Brings a large file up to date from the old version the installation holds, through any
// static server: fetches the file's chunk map, cuts the old file the same way, asks for the
// chunks it lacks as one-range requests (neighbouring chunks merged, several requests in flight
// on the client's connection), and has ChunkAssembler build the new file in its kept part.
//
// Anything that goes wrong (no map, a damaged one, a server that ignores Range, a chunk that
// fails its digest, a read or write that fails) ends it with WholeFile: the part then holds
// only verified chunks of the new file, which the ordinary download continues from their end.
// It never tries again itself, so a file costs at most one attempt this way and one whole.
class ChunkMap;

class ChunkedDownload
{
public:
    enum class Outcome {
        Assembled, // the part holds the whole new file (to be verified by its digest)
        WholeFile, // fetch the file whole, continuing the part
        Stopped,   // `stop` said so
    };

    struct Hooks {
        // Bytes that just came over the network (the map's and the ranges').
        std::function<void(qint64 bytes)> moved;
        // The bytes this file will move changed by `delta` (negative once the plan shows what
        // the old file already has; positive when the whole file is fetched after all).
        std::function<void(qint64 delta)> expect;
        std::function<bool()> stop;
    };

    // Requests in flight together, and the bytes they may ask for together: held in memory
    // until their turn, they are what a kill loses, so they are an eighth of the file's ranges
    // (an interrupted update then moves well under 1.2 times the bytes), but never less than
    // keeps a line of 200 Mbit/s and 50 ms full, nor more than kMaxBytesInFlight.
    static constexpr int kStreams = 16;
    static constexpr qint64 kMinBytesInFlight = qint64(2) << 20;
    static constexpr qint64 kMaxBytesInFlight = qint64(32) << 20;

    // What a check has learnt of its server's ranges, shared by its chunked files. Until a
    // server has answered one range as asked, the first goes out alone on a connection of its
    // own (HttpOptions::ownConnection), so that a server that ignores Range costs little more
    // than a socket buffer; once one is refused, no file of the check asks for ranges again.
    enum class ServerRanges { Unknown, Answered, Ignored };

    // `fileUrl` and `mapUrl` are full addresses; `md5` is the digest the manifest gives the new
    // file and `size` the most it may be, and so exactly what its map must describe (the
    // length the studio signed for it in a signed release, else the size the server
    // announced): the map, the plan and the part are bounded by it; `oldPath` is the installed file
    // and `partPath` where the new one is built; `name` is how failures name the file (its
    // download path); `serverRanges` lives as long as the check.
    ChunkedDownload(HttpClient &http, const HttpClient::Options &options, const QString &fileUrl,
                    const QString &mapUrl, const QString &md5, qint64 size, const QString &oldPath,
                    const QString &partPath, const QString &name, ServerRanges &serverRanges,
                    Hooks hooks);

    Outcome run();
    // What went wrong when the last run ended in WholeFile: nothing when the chunks were simply
    // not to be had (no map, too little of the old file in the new one), else ChunkMapDamaged,
    // ChunkRangeWrong, OldVersionChanged, or DownloadStep with the local disk's failure as its
    // cause.
    const std::optional<Error> &failure() const { return m_failure; }
    // The bytes of ranges the last run asked for.
    qint64 rangeBytes() const { return m_rangeBytes; }
    int requests() const { return m_requests; }

private:
    bool fetchMap(ChunkMap *map);
    bool probeRanges(qint64 offset);

    HttpClient &m_http;
    HttpClient::Options m_options;
    QString m_fileUrl, m_mapUrl, m_md5;
    qint64 m_size = 0;
    QString m_oldPath, m_partPath, m_name;
    ServerRanges &m_serverRanges;
    Hooks m_hooks;
    std::optional<Error> m_failure;
    qint64 m_rangeBytes = 0;
    int m_requests = 0;
};
