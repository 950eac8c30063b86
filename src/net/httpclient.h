#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"

// A small blocking HTTP client for the worker threads and the GUI thread. Every request has
// a connect limit and a stall limit; bodies read into memory have a size cap; TLS certificates
// are always verified (the system's CAs, plus those of the PEM bundle named by SSL_CERT_FILE).
// One client keeps its connections alive across requests, so a batch should reuse one client.
// A client is used by one thread at a time.
// The limits, stated once. Tests may shorten them per request through the options.
constexpr int kHttpStallSeconds = 30;           // no byte received for this long fails
constexpr qint64 kHttpDefaultBodyCap = 1 << 20; // JSON answers

struct HttpOptions {
    bool followRedirects = false;
    QByteArray authorization;                  // value of the Authorization header, when set
    qint64 maxBodyBytes = kHttpDefaultBodyCap; // for bodies read into memory
    int stallSeconds = kHttpStallSeconds;
    int totalTimeoutSeconds = 0; // 0: no overall limit beyond the stall limit
    qint64 rangeFrom = 0;        // > 0: ask for the body from this byte on (Range: bytes=N-)
};

class HttpClient
{
public:
    static constexpr int kConnectTimeoutSeconds = 15;
    static constexpr int kMaxRedirects = 5;
    static constexpr qint64 kManifestBodyCap = 64 << 20;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    using Options = HttpOptions;

    struct Response {
        long status = 0; // 0 when no answer arrived
        Headers headers; // of the final answer
        QByteArray body; // empty for streamed requests
        // The transport failure (none when an answer arrived whole), and the same in the
        // player's words (messages::text), for callers that only pass it on.
        std::optional<Error> failure;
        QString error;

        bool ok() const { return !failure; }
        // The value of a header of the final answer (case-insensitive name), or a null array.
        QByteArray header(const QByteArray &name) const;
    };

    // Called once the final answer's header block is complete, before any body byte; returning
    // false abandons the request (the answer's status is still reported).
    using ResponseStart = std::function<bool(long status, const Headers &headers)>;
    // Called with each piece of the body in order; returning false abandons the request.
    using BodySink = std::function<bool(const char *data, size_t size)>;

    HttpClient();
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

    // Cancels this client's request in progress (from any thread) and the ones after it, until
    // resetCancel().
    void cancel();
    void resetCancel();
    // Cancels every request of every client, for good: used when the program shuts down.
    static void cancelAll();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
