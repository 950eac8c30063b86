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
                                 ServerRanges &serverRanges, Hooks hooks)
    : m_http(http), m_options(options), m_fileUrl(fileUrl), m_mapUrl(mapUrl), m_md5(md5),
      m_size(size), m_oldPath(oldPath), m_partPath(partPath), m_serverRanges(serverRanges),
      m_hooks(std::move(hooks))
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
    if (refused) {
        m_why = QStringLiteral("no map (HTTP %1)").arg(answer.status);
        return false;
    }
    if (tooLarge) {
        m_why = QStringLiteral("larger than any map of a file of %1 bytes").arg(m_size);
        m_failure = Failure::Map;
        return false;
    }
    if (bad || (answer.ok() && !reader.finish())) {
        m_why = reader.why();
        m_failure = Failure::Map;
        return false;
    }
    if (!answer.ok()) {
        m_why = QStringLiteral("the map did not arrive: %1").arg(answer.error);
        return false;
    }
    return true;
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
        m_why = QStringLiteral("the server does not answer ranges (HTTP %1)").arg(answer.status);
        m_failure = Failure::Range;
        return false;
    }
    if (!answer.ok()) {
        m_why = QStringLiteral("a range did not arrive: %1").arg(answer.error);
        m_failure = Failure::Range;
        return false;
    }
    m_serverRanges = ServerRanges::Answered;
    return true;
}

ChunkedDownload::Outcome ChunkedDownload::run()
{
    m_why.clear();
    m_failure = Failure::None;
    m_rangeBytes = 0;
    m_requests = 0;
    const auto stopped = [this] { return m_hooks.stop && m_hooks.stop(); };
    // Said once for the check, by the file whose range was refused.
    if (m_serverRanges == ServerRanges::Ignored) {
        m_why = QStringLiteral("the server does not answer ranges");
        return Outcome::WholeFile;
    }

    ChunkMap map;
    if (!fetchMap(&map))
        return stopped() ? Outcome::Stopped : Outcome::WholeFile;

    ChunkAssembler assembler(map, m_oldPath, m_partPath);
    if (!assembler.plan(&m_why, m_hooks.stop)) {
        if (!stopped())
            m_failure = Failure::Disk;
        return stopped() ? Outcome::Stopped : Outcome::WholeFile;
    }
    const qint64 rest = m_size - assembler.keptBytes();
    if (assembler.bytesToFetch() * 100 > rest * kWorthPercent) {
        m_why = QStringLiteral("the old file has too little of the new one");
        return Outcome::WholeFile;
    }
    const std::vector<ChunkAssembler::Range> &ranges = assembler.ranges();
    if (!ranges.empty() && m_serverRanges == ServerRanges::Unknown &&
        !probeRanges(ranges.front().offset)) {
        if (!stopped())
            return Outcome::WholeFile;
        m_failure = Failure::None;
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
    const auto giveUp = [&](const QString &why, Failure failure) {
        for (const std::unique_ptr<Pending> &pending : inFlight)
            m_http.dropStream(pending->id);
        if (m_why.isEmpty())
            m_why = why;
        if (stopped())
            return Outcome::Stopped;
        m_failure = assembler.oldFileChanged() ? Failure::OldFileChanged
                    : assembler.writeFailed()  ? Failure::Disk
                                               : failure;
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
            if (whole(*done) && assembler.addRange(done->index, done->body, &m_why)) {
                for (const std::unique_ptr<Pending> &pending : inFlight)
                    if (!whole(*pending) ||
                        !assembler.addRange(pending->index, pending->body, &m_why))
                        break;
            }
            return giveUp(QStringLiteral("stopped"), Failure::None);
        }
        if (done->refused) {
            m_serverRanges = ServerRanges::Ignored;
            return giveUp(
                QStringLiteral("the server does not answer ranges (HTTP %1)").arg(answer.status),
                Failure::Range);
        }
        if (!answer.ok())
            return giveUp(QStringLiteral("a range did not arrive: %1").arg(answer.error),
                          Failure::Range);
        if (!assembler.addRange(done->index, done->body, &m_why))
            return giveUp(m_why, Failure::Range);
    }
    if (!assembler.finish(&m_why))
        return giveUp(m_why, Failure::Disk);
    return Outcome::Assembled;
}
