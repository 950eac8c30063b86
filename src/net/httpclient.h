#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "core/canceltoken.h"
#include "core/result.h"

// A small blocking HTTP client for the worker threads and the GUI thread. Every request has
// a connect limit and a stall limit; bodies read into memory have a size cap; TLS certificates
// are always verified (the system's CAs, plus those of the PEM bundle named by SSL_CERT_FILE).
// One client keeps its connections alive across requests, so a batch should reuse one client.
// A client is used by one thread at a time. It stops when its own cancel() is called or when
// the token it was made with is cancelled by whoever owns the work it serves.
// The limits, stated once. Tests may shorten them per request through the options.
constexpr int kHttpStallSeconds = 30;           // no byte received for this long fails
constexpr qint64 kHttpDefaultBodyCap = 1 << 20; // JSON answers
// A server that sends a byte now and then never trips the stall limit, so every request must
// also keep an average rate: fewer than this many bytes per second over a window of this many
// seconds fails. 1 KiB/s is far below any connection a game can be downloaded over, and a
// window of 30 s rides out the short pauses a busy server or network makes.
constexpr qint64 kHttpMinBytesPerSecond = 1024;
constexpr int kHttpMinRateSeconds = 30;

struct HttpOptions {
    bool followRedirects = false;
    QByteArray authorization;                  // value of the Authorization header, when set
    qint64 maxBodyBytes = kHttpDefaultBodyCap; // for bodies read into memory
    int stallSeconds = kHttpStallSeconds;
    int totalTimeoutSeconds = 0; // 0: no overall limit beyond the stall and rate limits
    qint64 minBytesPerSecond = kHttpMinBytesPerSecond; // 0: no rate limit
    int minRateSeconds = kHttpMinRateSeconds;
    qint64 rangeFrom = 0; // > 0: ask for the body from this byte on (Range: bytes=N-)
    // > 0: ask only for this many bytes from rangeFrom (which may then be 0) on
    // (Range: bytes=N-M, one range, so no multipart answer).
    qint64 rangeLength = 0;
    // > 0: the size of the request's receive buffer. A large body passes through fewer, larger
    // pieces (fewer system calls and callbacks), at this much memory per request in flight.
    int receiveBufferBytes = 0;
    // Over a connection of the request's own, HTTP/1.1, with a small socket receive buffer,
    // closed when the request ends. An answer refused at its header block then costs at most
    // what that buffer and the server's send buffer hold: over a shared connection the server
    // may have sent megabytes by then (over HTTP/2 all the stream's window lets through, until
    // it hears of the refusal). For a request whose answer may well be refused, such as the
    // first range asked of a server.
    bool ownConnection = false;
};

class HttpClient
{
public:
    static constexpr int kConnectTimeoutSeconds = 15;
    static constexpr int kMaxRedirects = 5;
    // The most requests one connection carries at once, and so the most HEADs in flight.
    static constexpr int kMaxStreams = 128;
    static constexpr qint64 kManifestBodyCap = 64 << 20;
    // The remote manifest is one modest answer the window waits on: a minute is ample for it on
    // a slow line, and the player is told why rather than left on "Checking for update".
    static constexpr int kManifestTimeoutSeconds = 60;
    // The socket receive buffer of a request on its own connection (see HttpOptions).
    static constexpr int kOwnConnectionBufferBytes = 4 << 10;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    using Options = HttpOptions;

    // The value of the first header called `name` (case-insensitive), or a null array.
    static QByteArray headerValue(const Headers &headers, const QByteArray &name);

    struct Response {
        long status = 0; // 0 when no answer arrived
        Headers headers; // of the final answer
        QByteArray body; // empty for streamed requests
        // The transport failure (none when an answer arrived whole): a caller that passes it on
        // names it as the cause of its own error.
        std::optional<Error> failure;

        bool ok() const { return !failure; }
        // The value of a header of the final answer (case-insensitive name), or a null array.
        QByteArray header(const QByteArray &name) const { return headerValue(headers, name); }
    };

    // Called once the final answer's header block is complete, before any body byte; returning
    // false abandons the request (the answer's status is still reported).
    using ResponseStart = std::function<bool(long status, const Headers &headers)>;
    // Called with each piece of the body in order; returning false abandons the request.
    using BodySink = std::function<bool(const char *data, size_t size)>;

    explicit HttpClient(CancelToken token = CancelToken());
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    Response get(const QString &url, const Options &options = Options());
    Response head(const QString &url, const Options &options = Options());
    // HEAD requests sent together (as streams of one HTTP/2 connection when the server offers
    // it); the answers in the order of `urls`. `stop` is asked now and then whether to give up.
    QList<Response> headAll(const QStringList &urls, const std::function<bool()> &stop = {},
                            const Options &options = Options());
    Response postForm(const QString &url, const QByteArray &formBody,
                      const Options &options = Options());
    // GET with the body handed to the sink as it arrives instead of being kept.
    Response getStream(const QString &url, const ResponseStart &onStart, const BodySink &sink,
                       const Options &options = Options());

    // Streamed GETs in flight together (as streams of one HTTP/2 connection when the server
    // offers it). startStream() sends the request and returns at once; finishStream() runs
    // every request of the client until that one has ended, so the callbacks of any of them may
    // be called meanwhile, always on the calling thread; a stall, a trickle, a cancel or `stop`
    // ends all of them. dropStream() abandons a request without calling its callbacks again.
    using StreamId = quint64;
    StreamId startStream(const QString &url, ResponseStart onStart, BodySink sink,
                         const Options &options = Options());
    Response finishStream(StreamId id, const std::function<bool()> &stop = {});
    void dropStream(StreamId id);
    // Whether the last request that ended went over a connection that carries several requests
    // at once; requests started together over any other connection only queue for it.
    bool multiplexing() const;

    // The most bytes per second all of this client's requests together receive (0: no cap), from
    // the next request on. A request the cap holds back waits paused, its server waiting on the
    // full receive window; the stall and rate limits do not count that time against the server.
    void setRateCap(qint64 bytesPerSecond);

    // Cancels this client's request in progress (from any thread) and the ones after it, until
    // resetCancel(). A cancelled token is never reset: the work it belongs to is over.
    void cancel();
    void resetCancel();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// One streamed request of a client, owned: the request is dropped when its owner goes or
// starts another, unless it was finished first, so its callbacks can never run after whatever
// they write into is gone, however the owner's work ends. The client must outlive it.
class HttpStream
{
public:
    HttpStream() = default;
    HttpStream(HttpClient &client, HttpClient::StreamId id) : m_client(&client), m_id(id) {}
    ~HttpStream() { drop(); }
    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;
    HttpStream(HttpStream &&other) noexcept;
    HttpStream &operator=(HttpStream &&other) noexcept;

    // Whether a request is held (started, and neither finished nor dropped).
    explicit operator bool() const { return m_id != 0; }
    // Runs the client until the request has ended (see HttpClient::finishStream).
    HttpClient::Response finish(const std::function<bool()> &stop = {});
    // Abandons the request; its callbacks are not called again.
    void drop();

private:
    HttpClient *m_client = nullptr;
    HttpClient::StreamId m_id = 0;
};
