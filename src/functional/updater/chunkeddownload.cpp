#include "functional/updater/chunkeddownload.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "functional/updater/chunkassembler.h"
#include "functional/updater/chunkmap.h"

namespace
{

// The ranges are worth asking for only when they leave out a tenth of the file or more;
// otherwise the file comes whole, in one request, as it would without a map.
constexpr int kWorthPercent = 90;

// Whether a 206 answer's Content-Range is exactly the range asked for, of a file of `size`.
bool isRange(const HttpClient::Headers &headers, qint64 offset, qint64 length, qint64 size)
{
    const QByteArray range = HttpClient::headerValue(headers, "Content-Range").trimmed();
    const QByteArray expected =
        "bytes " + QByteArray::number(offset) + '-' + QByteArray::number(offset + length - 1) + '/';
    if (!range.startsWith(expected))
        return false;
    const QByteArray total = range.mid(expected.size());
    return total == "*" || total == QByteArray::number(size);
}

} // namespace

ChunkedDownload::ChunkedDownload(HttpClient &http, const HttpClient::Options &options,
                                 const QString &fileUrl, const QString &mapUrl, const QString &md5,
                                 qint64 size, const QString &oldPath, const QString &partPath,
                                 const QString &name, ServerRanges &serverRanges, Hooks hooks)
    : m_http(http), m_options(options), m_fileUrl(fileUrl), m_mapUrl(mapUrl), m_md5(md5),
      m_size(size), m_oldPath(oldPath), m_partPath(partPath), m_name(name),
      m_serverRanges(serverRanges), m_hooks(std::move(hooks))
{
    if (!m_hooks.moved)
        m_hooks.moved = [](qint64) {};
    if (!m_hooks.expect)
        m_hooks.expect = [](qint64) {};
    m_options.followRedirects = true;
    m_options.rangeFrom = 0;
    m_options.rangeLength = 0;
}

bool ChunkedDownload::fetchMap(ChunkMap *map)
{
    // The map is read as it arrives: its text is never held whole, only its chunks.
    ChunkMapReader reader(map, m_md5, m_size);
    const qint64 cap = ChunkMap::maxSerializedSize(m_size);
    qint64 received = 0;
    bool refused = false;
    bool tooLarge = false;
    bool bad = false;
    const HttpClient::StreamId id = m_http.startStream(
        m_mapUrl,
        [&refused](long status, const HttpClient::Headers &) {
            refused = status != 200;
            return !refused;
        },
        [this, &reader, cap, &received, &tooLarge, &bad](const char *data, size_t size) {
            received += qint64(size);
            if (received > cap) {
                tooLarge = true;
                return false;
            }
            m_hooks.expect(qint64(size));
            m_hooks.moved(qint64(size));
            // A map that cannot be good is dropped at once, its header often being enough.
            bad = !reader.add(data, size);
            return !bad;
        },
        m_options);
    ++m_requests;
    const HttpClient::Response answer = m_http.finishStream(id, m_hooks.stop);
    // No map (refused, or it did not arrive) is no failure: the file simply comes whole.
    if (refused)
        return false;
    if (tooLarge) {
        m_failure = Error{ErrorCode::ChunkMapDamaged, m_name,
                          QStringLiteral("larger than any map of a file of %1 bytes").arg(m_size)};
        return false;
    }
    if (bad || (answer.ok() && !reader.finish())) {
        m_failure = Error{ErrorCode::ChunkMapDamaged, m_name, {}}.because(
            {ErrorCode::ChunkMapRefused, reader.why(), {}});
        return false;
    }
    return answer.ok();
}

// Asks for one byte at `offset` on a connection of its own: whether the server answers ranges
// as asked. A server that ignores Range answers with the whole file, and its answer is dropped
// at the header block with that connection, whose small buffers are all it could fill.
bool ChunkedDownload::probeRanges(qint64 offset)
{
    HttpClient::Options options = m_options;
    options.ownConnection = true;
    options.rangeFrom = offset;
    options.rangeLength = 1;
    bool refused = false;
    qint64 received = 0;
    const HttpClient::StreamId id = m_http.startStream(
        m_fileUrl,
        [this, offset, &refused](long status, const HttpClient::Headers &headers) {
            refused = status != 206 || !isRange(headers, offset, 1, m_size);
            return !refused;
        },
        [this, &received](const char *, size_t size) {
            received += qint64(size);
            if (received > 1)
                return false;
            m_hooks.expect(qint64(size));
            m_hooks.moved(qint64(size));
            return true;
        },
        options);
    ++m_requests;
    const HttpClient::Response answer = m_http.finishStream(id, m_hooks.stop);
    if (refused) {
        m_serverRanges = ServerRanges::Ignored;
        m_failure =
            Error{ErrorCode::ChunkRangeWrong, m_name,
                  QStringLiteral("the server does not answer ranges (HTTP %1)").arg(answer.status)};
        return false;
    }
    if (!answer.ok()) {
        m_failure = Error{ErrorCode::ChunkRangeWrong, m_name, {}}.because(
            Error{ErrorCode::RangeNotArrived, {}, {}}.because(*answer.failure));
        return false;
    }
    m_serverRanges = ServerRanges::Answered;
    return true;
}

ChunkedDownload::Outcome ChunkedDownload::run()
{
    m_failure.reset();
    m_rangeBytes = 0;
    m_requests = 0;
    const auto stopped = [this] { return m_hooks.stop && m_hooks.stop(); };
    // Said once for the check, by the file whose range was refused.
    if (m_serverRanges == ServerRanges::Ignored)
        return Outcome::WholeFile;

    ChunkMap map;
    if (!fetchMap(&map))
        return stopped() ? Outcome::Stopped : Outcome::WholeFile;

    ChunkAssembler assembler(map, m_oldPath, m_partPath);
    if (const Status planned = assembler.plan(m_hooks.stop); !planned) {
        if (stopped())
            return Outcome::Stopped;
        m_failure = Error{ErrorCode::DownloadStep, m_name, {}}.because(planned.error());
        return Outcome::WholeFile;
    }
    // Too little of the old file in the new one: no failure, the file simply comes whole.
    const qint64 rest = m_size - assembler.keptBytes();
    if (assembler.bytesToFetch() * 100 > rest * kWorthPercent)
        return Outcome::WholeFile;
    const std::vector<ChunkAssembler::Range> &ranges = assembler.ranges();
    if (!ranges.empty() && m_serverRanges == ServerRanges::Unknown &&
        !probeRanges(ranges.front().offset)) {
        if (!stopped())
            return Outcome::WholeFile;
        m_failure.reset();
        return Outcome::Stopped;
    }
    // From here the file moves the ranges' bytes instead of its whole size.
    const qint64 planned = assembler.bytesToFetch();
    m_hooks.expect(planned - m_size);

    struct Pending {
        int index = 0;
        HttpClient::StreamId id = 0;
        QByteArray body;
        bool refused = false;
    };
    std::deque<std::unique_ptr<Pending>> inFlight;
    const qint64 maxInFlight = std::clamp(planned / 8, kMinBytesInFlight, kMaxBytesInFlight);
    qint64 bytesInFlight = 0;
    qint64 arrived = 0;
    size_t next = 0;
    // `failure` names the range or the disk; the assembler knows better when the old file
    // changed under it or the part could not be written, whatever step found it.
    const auto giveUp = [&](const Error &failure) {
        for (const std::unique_ptr<Pending> &pending : inFlight)
            m_http.dropStream(pending->id);
        if (stopped())
            return Outcome::Stopped;
        if (assembler.oldFileChanged())
            m_failure = Error{ErrorCode::OldVersionChanged, m_name, {}};
        else if (assembler.writeFailed() && failure.code != ErrorCode::DownloadStep &&
                 !failure.causes.empty())
            m_failure = Error{ErrorCode::DownloadStep, m_name, {}}.because(failure.causes.front());
        else
            m_failure = failure;
        // The ranges still to come will not: the whole file's rest comes instead.
        m_hooks.expect(m_size - (planned - arrived));
        return Outcome::WholeFile;
    };

    for (;;) {
        while (next < ranges.size() && int(inFlight.size()) < kStreams &&
               (inFlight.empty() || bytesInFlight + ranges[next].length <= maxInFlight)) {
            const ChunkAssembler::Range &range = ranges[next];
            auto pending = std::make_unique<Pending>();
            Pending *p = pending.get();
            p->index = int(next);
            p->body.reserve(int(range.length));
            HttpClient::Options options = m_options;
            options.rangeFrom = range.offset;
            options.rangeLength = range.length;
            p->id = m_http.startStream(
                m_fileUrl,
                [this, p, &range](long status, const HttpClient::Headers &headers) {
                    // A server that sends the whole file, or another range, is not used further.
                    p->refused =
                        status != 206 || !isRange(headers, range.offset, range.length, m_size);
                    return !p->refused;
                },
                [this, p, &range, &arrived](const char *data, size_t size) {
                    if (p->body.size() + qint64(size) > range.length)
                        return false;
                    p->body.append(data, int(size));
                    arrived += qint64(size);
                    m_hooks.moved(qint64(size));
                    return true;
                },
                options);
            ++m_requests;
            m_rangeBytes += range.length;
            bytesInFlight += range.length;
            inFlight.push_back(std::move(pending));
            ++next;
        }
        if (inFlight.empty())
            break;
        Pending &head = *inFlight.front();
        const HttpClient::Response answer = m_http.finishStream(head.id, m_hooks.stop);
        const std::unique_ptr<Pending> done = std::move(inFlight.front());
        inFlight.pop_front();
        bytesInFlight -= ranges[size_t(done->index)].length;
        // A stop keeps every range that had come whole, in order, so none of them travels
        // again.
        if (stopped()) {
            const auto whole = [&ranges](const Pending &p) {
                return !p.refused && p.body.size() == ranges[size_t(p.index)].length;
            };
            if (whole(*done) && assembler.addRange(done->index, done->body)) {
                for (const std::unique_ptr<Pending> &pending : inFlight)
                    if (!whole(*pending) || !assembler.addRange(pending->index, pending->body))
                        break;
            }
            return giveUp({ErrorCode::DownloadStopped, {}, {}});
        }
        if (done->refused) {
            m_serverRanges = ServerRanges::Ignored;
            return giveUp(
                {ErrorCode::ChunkRangeWrong, m_name,
                 QStringLiteral("the server does not answer ranges (HTTP %1)").arg(answer.status)});
        }
        if (!answer.ok())
            return giveUp(Error{ErrorCode::ChunkRangeWrong, m_name, {}}.because(
                Error{ErrorCode::RangeNotArrived, {}, {}}.because(*answer.failure)));
        if (const Status added = assembler.addRange(done->index, done->body); !added)
            return giveUp(Error{ErrorCode::ChunkRangeWrong, m_name, {}}.because(added.error()));
    }
    if (const Status finished = assembler.finish(); !finished)
        return giveUp(Error{ErrorCode::DownloadStep, m_name, {}}.because(finished.error()));
    return Outcome::Assembled;
}
