#include "net/httpclient.h"

#include "net/ratelimiter.h"

#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>
#ifndef _WIN32 // on Windows curl.h brings winsock2.h
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace
{

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the CAs of the bundle named by SSL_CERT_FILE to the system's, so private deployments
// and tests can trust their own CA without losing the public ones. The same on Windows, where
// the system's CAs come from its certificate store.
CURLcode addExtraCas(CURL *, void *sslctx, void *)
{
    const char *bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) {
        X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslctx));
        X509_STORE_load_file(store, bundle);
    }
    return CURLE_OK;
}

// What the server of a connection of its own can send before a refusal reaches it: the window
// the connection offers, and what the server's system takes into its send buffer meanwhile.
// Both are set before the connection is made. The receive buffer is the window, and setting it
// keeps the system from growing it. The send buffer a server's system starts a connection with
// is some ten segments' worth, so the segments are asked to be of an ordinary network's size:
// over loopback or a link of large frames they would be 64 KiB each, and the server could take
// megabytes of an answer that is then dropped.
constexpr int kOwnConnectionSegmentBytes = 1200;

int smallBuffers(void *, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int bytes = HttpClient::kOwnConnectionBufferBytes;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                   sizeof bytes);
#ifdef TCP_MAXSEG
        const int segment = kOwnConnectionSegmentBytes;
        setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, reinterpret_cast<const char *>(&segment),
                   sizeof segment);
#endif
    }
    return CURL_SOCKOPT_OK;
}

// Loopback hosts never go through a proxy, whatever the environment says.
QByteArray noProxyList()
{
    QByteArray list = qgetenv("no_proxy");
    if (list.isEmpty())
        list = qgetenv("NO_PROXY");
    if (!list.isEmpty())
        list += ',';
    return list + "localhost,127.0.0.1,::1";
}

QString hostOf(const QString &url)
{
    return QUrl(url).host();
}

// What every request sets: the address, TLS verified against the system's CAs and
// SSL_CERT_FILE's, no proxy for loopback, the limits, the range and the redirect rules. curl
// copies every string it is given here.
void setCommonOptions(CURL *curl, const QUrl &parsed, const HttpOptions &options)
{
    const QByteArray urlBytes = parsed.toEncoded();
    const QByteArray noProxy = noProxyList();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraCas);
#ifdef Q_OS_WIN
    // The Windows build of curl carries no CA bundle: OpenSSL is given the certificates that
    // Windows trusts, from the system's store, and SSL_CERT_FILE's through the hook above.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.constData());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(HttpClient::kConnectTimeoutSeconds));
    if (options.totalTimeoutSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(options.totalTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "TavroluneLauncher");
    if (options.receiveBufferBytes > 0)
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(options.receiveBufferBytes));
    QByteArray range;
    if (options.rangeLength > 0)
        range = QByteArray::number(options.rangeFrom) + '-' +
                QByteArray::number(options.rangeFrom + options.rangeLength - 1);
    else if (options.rangeFrom > 0)
        range = QByteArray::number(options.rangeFrom) + '-';
    if (!range.isEmpty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
    if (options.followRedirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(HttpClient::kMaxRedirects));
        // Never from https down to http, and never to another scheme.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                         parsed.scheme() == QLatin1String("https") ? "https" : "http,https");
    }
}

using Clock = std::chrono::steady_clock;
// The longest a request waits on the network before it looks at its cancel token again: a
// token is cancelled from another thread, which cannot wake the wait.
constexpr long long kCancelLookMs = 100;

// The minimum average rate of a request: over each window, at least the rate times the window's
// length in bytes must move, or the request is too slow. Windows follow one another, so a
// trickle is caught within two windows of its start whatever came before it.
class RateWatch
{
public:
    void start(const HttpOptions &options, qint64 moved, Clock::time_point now)
    {
        m_minBytesPerSecond = options.minBytesPerSecond;
        m_window = std::chrono::seconds(qMax(1, options.minRateSeconds));
        m_windowStart = now;
        m_movedAtStart = moved;
    }
    // Whether the window that has just run out carried too little; `moved` counts every byte
    // of the request so far.
    bool tooSlow(qint64 moved, Clock::time_point now)
    {
        if (m_minBytesPerSecond <= 0 || now - m_windowStart < m_window)
            return false;
        const qint64 needed = m_minBytesPerSecond *
                              std::chrono::duration_cast<std::chrono::seconds>(m_window).count();
        if (moved - m_movedAtStart < needed)
            return true;
        m_windowStart = now;
        m_movedAtStart = moved;
        return false;
    }
    QString minRate() const { return QString::number(m_minBytesPerSecond); }

private:
    qint64 m_minBytesPerSecond = 0;
    std::chrono::milliseconds m_window{0};
    Clock::time_point m_windowStart;
    qint64 m_movedAtStart = 0;
};

} // namespace

QByteArray HttpClient::headerValue(const Headers &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

// Every request, alone or one of several in flight, runs as a transfer of the client's multi
// handle: the connections (and over HTTP/2 their streams) belong to the multi handle, so
// requests in turn and requests together share them alike. The limits watch the whole set:
// while any request moves bytes the connection is alive, and a stall or a trickle ends every
// request still open, since they share the one connection.
struct HttpClient::Impl {
    struct Transfer {
        Impl *owner = nullptr;
        CURL *easy = nullptr;
        QString url;
        HttpOptions options;
        Response response;
        ResponseStart onStart;
        BodySink sink;
        curl_slist *headers = nullptr;
        bool started = false;
        bool overCap = false;
        bool sinkRefused = false;
        bool done = false;
        bool heldByCap = false;  // paused until the client's receive budget refills
        bool repeatable = false; // a GET or a HEAD, which may be sent again
        bool sentAgain = false;
        // Under a cap, the overall limit (totalTimeoutSeconds) runs on the limits' clock from
        // here rather than in curl, which would count the time the cap held the request.
        std::optional<Clock::time_point> deadline;
        curl_off_t lastDown = 0, lastUp = 0;

        // Records the final answer's status and reports its start once; false when the caller
        // refused the answer.
        bool takeFinalAnswer(long status)
        {
            response.status = status;
            if (onStart && !started) {
                started = true;
                if (!onStart(status, response.headers)) {
                    sinkRefused = true;
                    return false;
                }
            }
            return true;
        }
    };

    CURLM *multi = nullptr;
    std::atomic<bool> cancelled{false};
    CancelToken token;
    std::map<StreamId, std::unique_ptr<Transfer>> transfers;
    StreamId nextId = 1;
    int open = 0;
    std::vector<CURL *> idleHandles; // ended transfers' handles, reset and used again
    bool lastMultiplexed = false;

    // The set's limits (see RateWatch and the stall limit in HttpOptions). Measured here
    // rather than with curl's low-speed check, which averages over several seconds and so
    // notices a stall after a fast start only late.
    Clock::time_point lastActivity;
    qint64 moved = 0; // bytes received (header and body) and sent by every transfer
    RateWatch rate;
    // The receive budget all transfers share (HttpClient::setRateCap), and which of the
    // transfers it holds gets the next turn when it refills.
    RateLimiter budget;
    size_t nextTurn = 0;

    bool stopRequested() const { return cancelled.load() || token.isCancelled(); }

    // The clock the limits judge the server by: it stands still while the client's own cap
    // holds the transfers back, so a capped download is never taken for a stalled or slow one.
    Clock::time_point limitsNow() { return Clock::now() - budget.heldBack(); }

    void touch(qint64 bytes)
    {
        lastActivity = limitsNow();
        moved += bytes;
    }

    static size_t onHeader(char *data, size_t size, size_t n, void *user)
    {
        auto *t = static_cast<Transfer *>(user);
        const size_t len = size * n;
        t->owner->touch(qint64(len));
        // Paid for but never held back: a header block is small, and the body waits for it.
        t->owner->budget.take(qint64(len));
        const QByteArray line(data, static_cast<int>(len));
        if (line.startsWith("HTTP/")) {
            t->response.headers.clear(); // a new answer (after a redirect or a 100)
            return len;
        }
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            const bool redirect =
                status >= 300 && status < 400 && !t->response.header("Location").isEmpty();
            if (status < 200 || (t->options.followRedirects && redirect))
                return len; // an interim answer; the final one follows
            return t->takeFinalAnswer(status) ? len : 0;
        }
        const int colon = trimmed.indexOf(':');
        if (colon > 0)
            t->response.headers.append(
                {trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
        return len;
    }

    static size_t onBody(char *data, size_t size, size_t n, void *user)
    {
        auto *t = static_cast<Transfer *>(user);
        const size_t len = size * n;
        // With the budget spent, curl keeps the piece and hands it on again once drive()
        // resumes the transfer; the server meanwhile waits on the full receive window.
        if (!t->owner->budget.mayReceive()) {
            t->heldByCap = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->owner->budget.take(qint64(len));
        t->owner->touch(qint64(len));
        // curl hands on the body only of the answer it keeps, so an answer taken above for a
        // redirect that curl does not follow (a Location header it reads differently) is the
        // final one after all: its start is reported before any of its bytes.
        if (!t->response.status) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            if (!t->takeFinalAnswer(status))
                return 0;
        }
        if (t->sink) {
            if (!t->sink(data, len)) {
                t->sinkRefused = true;
                return 0;
            }
            return len;
        }
        if (t->response.body.size() + static_cast<qint64>(len) > t->options.maxBodyBytes) {
            t->overCap = true;
            return 0;
        }
        t->response.body.append(data, static_cast<int>(len));
        return len;
    }

    static int onProgress(void *user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
    {
        auto *t = static_cast<Transfer *>(user);
        if (down != t->lastDown || up != t->lastUp) {
            t->owner->touch(qint64(up - t->lastUp)); // received bytes were counted as they came
            t->lastDown = down;
            t->lastUp = up;
        }
        return t->owner->stopRequested() ? 1 : 0;
    }

    StreamId start(const QString &url, const char *method, const QByteArray *body,
                   const HttpOptions &options, ResponseStart onStart, BodySink sink)
    {
        const StreamId id = nextId++;
        auto owned = std::make_unique<Transfer>();
        Transfer &t = *owned;
        transfers.emplace(id, std::move(owned));
        t.owner = this;
        t.url = url;
        t.options = options;
        t.onStart = std::move(onStart);
        t.sink = std::move(sink);
        if (stopRequested())
            return finished(t, Error{ErrorCode::Cancelled, {}, {}}), id;
        const QUrl parsed(url);
        const QString scheme = parsed.scheme();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
            return finished(t, Error{ErrorCode::HttpBadAddress, url, {}}), id;

        if (idleHandles.empty()) {
            t.easy = curl_easy_init();
        } else {
            t.easy = idleHandles.back();
            idleHandles.pop_back();
            curl_easy_reset(t.easy);
        }
        setCommonOptions(t.easy, parsed, options);
        if (budget.capped()) {
            // Pieces no larger than the budget's burst, so the flow stays even.
            const qint64 buffer = options.receiveBufferBytes > 0 ? options.receiveBufferBytes
                                                                 : qint64(CURL_MAX_WRITE_SIZE);
            curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE,
                             long(std::min(buffer, budget.burstBytes())));
            if (options.totalTimeoutSeconds > 0) {
                curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 0L);
                t.deadline = limitsNow() + std::chrono::seconds(options.totalTimeoutSeconds);
            }
        }
        if (options.ownConnection) {
            // Where the client keeps one connection per server (see the constructor), a shared
            // one that is idle is closed to make room for this one, and a busy one is waited for.
            curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
            curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(t.easy, CURLOPT_SOCKOPTFUNCTION, &smallBuffers);
        } else {
            // Waits for a connection that can carry several streams rather than opening another.
            curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, 1L);
        }
        curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(t.easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(t.easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(t.easy, CURLOPT_NOPROGRESS, 0L);

        if (!options.authorization.isEmpty())
            t.headers = curl_slist_append(
                t.headers,
                ("Authorization: " + options.authorization).constData()); // copied by curl_slist
        t.repeatable = qstrcmp(method, "GET") == 0 || qstrcmp(method, "HEAD") == 0;
        if (qstrcmp(method, "HEAD") == 0) {
            curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
        } else if (qstrcmp(method, "POST") == 0) {
            curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
            curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE, long(body ? body->size() : 0));
            curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, body ? body->constData() : "");
            t.headers = curl_slist_append(t.headers, "Expect:");
            // An empty body goes without a type (curl would add the form type by itself).
            t.headers =
                curl_slist_append(t.headers, body && !body->isEmpty()
                                                 ? "Content-Type: application/x-www-form-urlencoded"
                                                 : "Content-Type:");
        }
        if (t.headers)
            curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);

        if (curl_multi_add_handle(multi, t.easy) != CURLM_OK)
            return finished(t, describeCode(CURLE_FAILED_INIT, hostOf(url), 0)), id;
        // A request that starts an idle client starts the limits' clock.
        if (open++ == 0) {
            lastActivity = limitsNow();
            rate.start(options, moved, lastActivity);
        }
        return id;
    }

    // A request that an HTTP/2 connection dropped before any answer to it began (a GOAWAY that
    // crossed it on the way, a connection the server closed as the stream opened) is sent once
    // more, on a new connection: nothing of it reached the caller, and a GET or a HEAD may be
    // repeated. Whether it was.
    bool sendAgain(Transfer &t, CURLcode code)
    {
        if (t.sentAgain || !t.repeatable || t.response.status != 0 || stopRequested() ||
            (code != CURLE_HTTP2 && code != CURLE_HTTP2_STREAM))
            return false;
        t.sentAgain = true;
        curl_multi_remove_handle(multi, t.easy);
        t.response.headers.clear();
        curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
        return curl_multi_add_handle(multi, t.easy) == CURLM_OK;
    }

    // Ends a transfer: its handle goes back for reuse, and `failure` (when any) is its result.
    void finished(Transfer &t, const std::optional<Error> &failure)
    {
        if (t.easy) {
            long version = 0;
            curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
            // A request on its own connection says nothing of the shared one.
            if (version && !t.options.ownConnection &&
                lastMultiplexed != (version >= CURL_HTTP_VERSION_2_0)) {
                lastMultiplexed = version >= CURL_HTTP_VERSION_2_0;
                // A server that multiplexes may say GOAWAY: its connection then takes no new
                // request but still carries the streams it took, maybe a long answer, and the
                // requests it did not take must go out at once on a second connection rather
                // than wait for the first to end. Requests wait for a stream rather than open
                // another connection otherwise (CURLOPT_PIPEWAIT). Over HTTP/1.1 a second
                // connection would only be a second handshake for requests that can queue.
                curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, lastMultiplexed ? 2L : 1L);
            }
            curl_multi_remove_handle(multi, t.easy);
            t.heldByCap = false;
            idleHandles.push_back(t.easy);
            t.easy = nullptr;
            --open;
        }
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
        t.done = true;
        if (failure) {
            if (!t.sinkRefused)
                t.response.body.clear();
            setFailure(t.response, *failure);
        }
    }

    // Fails every request still open in the same way (the connection they share is gone or
    // the work is stopped).
    // `target` is the one being waited for, already out of the table.
    void failOpen(Transfer &target, const Error &error)
    {
        finished(target, error);
        for (auto &entry : transfers)
            if (!entry.second->done)
                finished(*entry.second, error);
    }

    void takeEnded()
    {
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Transfer *t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = msg->data.result;
            if (code != CURLE_OK && sendAgain(*t, code))
                continue;
            std::optional<Error> failure;
            if (code != CURLE_OK)
                failure = describe(*t, code);
            finished(*t, failure);
            // Each answer that arrives starts a new window of the rate limit, so many small
            // answers in turn on a slow line pass, and a trickle does not.
            lastActivity = limitsNow();
            rate.start(t->options, moved, lastActivity);
        }
    }

    // The transfers the budget holds back, `target` (out of the table while it is driven)
    // first.
    std::vector<Transfer *> heldByCap(Transfer &target)
    {
        std::vector<Transfer *> held;
        if (target.heldByCap)
            held.push_back(&target);
        for (auto &entry : transfers)
            if (entry.second->heldByCap)
                held.push_back(entry.second.get());
        return held;
    }

    // Resumes the transfers the budget held, once it has refilled. A resumed transfer is handed
    // the piece it was held on at once and may spend the budget again, so the turn to go first
    // moves on by one each time: no transfer is starved by another that always comes first.
    void resumeHeld(Transfer &target)
    {
        if (!budget.capped() || !budget.mayReceive())
            return;
        const std::vector<Transfer *> held = heldByCap(target);
        if (held.empty())
            return;
        const size_t first = nextTurn++ % held.size();
        for (size_t i = 0; i < held.size() && budget.mayReceive(); ++i) {
            Transfer *t = held[(first + i) % held.size()];
            t->heldByCap = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
    }

    // Ends, each on its own, the requests whose overall limit has passed on the limits' clock
    // (see Transfer::deadline); whether `target` was one of them.
    bool outOfTime(Transfer &target, Clock::time_point now)
    {
        const auto over = [now](const Transfer &t) {
            return !t.done && t.deadline && now >= *t.deadline;
        };
        for (auto &entry : transfers)
            if (over(*entry.second))
                finished(*entry.second,
                         Error{ErrorCode::HttpTimedOut, hostOf(entry.second->url), {}});
        if (!over(target))
            return false;
        finished(target, Error{ErrorCode::HttpTimedOut, hostOf(target.url), {}});
        return true;
    }

    // Runs every open transfer until `target` has ended, or until a cancel, `stop`, a stall or
    // a trickle ends them all. The limits are the target's.
    void drive(Transfer &target, const std::function<bool()> &stop)
    {
        const auto stallLimit =
            std::chrono::milliseconds(std::chrono::seconds(qMax(1, target.options.stallSeconds)));
        const QString host = hostOf(target.url);
        const auto stopping = [&] { return stopRequested() || (stop && stop()); };
        while (!target.done) {
            resumeHeld(target);
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                failOpen(target, describeCode(CURLE_FAILED_INIT, host, 0));
                break;
            }
            takeEnded();
            if (target.done)
                break;
            if (stopping()) {
                failOpen(target, {ErrorCode::Cancelled, {}, {}});
                break;
            }
            const auto limitsClock = limitsNow();
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(limitsClock - lastActivity);
            if (quiet >= stallLimit) {
                failOpen(target, {ErrorCode::HttpStalled, host,
                                  QString::number(stallLimit.count() / 1000)});
                break;
            }
            if (rate.tooSlow(moved, limitsClock)) {
                failOpen(target, {ErrorCode::HttpTooSlow, host, rate.minRate()});
                break;
            }
            if (outOfTime(target, limitsClock))
                break;
            // Woken by network activity, curl's own timers or curl_multi_wakeup.
            // A transfer held by the budget is resumed as soon as it refills.
            auto wait = std::min<long long>(kCancelLookMs, (stallLimit - quiet).count() + 1);
            if (budget.capped() && !heldByCap(target).empty()) {
                const auto refill =
                    std::chrono::ceil<std::chrono::milliseconds>(budget.untilAvailable());
                wait = std::min<long long>(wait, refill.count());
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }

    Response finish(StreamId id, const std::function<bool()> &stop = {})
    {
        const auto it = transfers.find(id);
        if (it == transfers.end()) {
            Response none;
            setFailure(none, {ErrorCode::Cancelled, {}, {}});
            return none;
        }
        const std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        drive(*t, stop);
        return std::move(t->response);
    }

    void drop(StreamId id)
    {
        const auto it = transfers.find(id);
        if (it == transfers.end())
            return;
        if (!it->second->done)
            finished(*it->second, Error{ErrorCode::Cancelled, {}, {}});
        transfers.erase(it);
    }

    Response perform(const QString &url, const char *method, const QByteArray *body,
                     const Options &options, ResponseStart onStart = {}, BodySink sink = {})
    {
        return finish(start(url, method, body, options, std::move(onStart), std::move(sink)));
    }

    static void setFailure(Response &response, const Error &error) { response.failure = error; }

    static Error describe(const Transfer &t, CURLcode code)
    {
        const QString host = hostOf(t.url);
        if (t.overCap)
            return {ErrorCode::HttpTooLarge, host, {}};
        if (t.sinkRefused)
            return {ErrorCode::HttpStopped, host, {}};
        return describeCode(code, host, t.response.status);
    }

    static Error describeCode(CURLcode code, const QString &host, long status)
    {
        const QString curlReason = QString::fromUtf8(curl_easy_strerror(code));
        switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return {ErrorCode::Cancelled, {}, {}};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {ErrorCode::HttpHostNotFound, host, {}};
        case CURLE_COULDNT_CONNECT:
            return {ErrorCode::HttpConnectFailed, host, {}};
        case CURLE_OPERATION_TIMEDOUT:
            return {ErrorCode::HttpTimedOut, host, {}};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
            return {ErrorCode::HttpTlsFailed, host, curlReason};
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return {ErrorCode::HttpRedirectRefused, host, {}};
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
            return {status ? ErrorCode::HttpBrokeOffMidway : ErrorCode::HttpBrokeOff, host, {}};
        default:
            return {ErrorCode::HttpFailed, host, curlReason};
        }
    }
};

HttpClient::HttpClient(CancelToken token) : d(new Impl)
{
    d->token = std::move(token);
    globalInit();
    d->multi = curl_multi_init();
    // One connection per server: over HTTP/2 the requests made together share it as streams;
    // over HTTP/1.1 they wait for it in turn, so a check costs one TLS handshake either way.
    // Once the server is known to multiplex, a second is allowed for a GOAWAY (see finished()).
    curl_multi_setopt(d->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    // As many streams as common servers allow (nginx: 128) rather than curl's 100: over a long
    // round trip the HEADs of a large batch take one round trip per this many files.
    curl_multi_setopt(d->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(kMaxStreams));
}

HttpClient::~HttpClient()
{
    for (auto &entry : d->transfers)
        if (!entry.second->done)
            d->finished(*entry.second, Error{ErrorCode::Cancelled, {}, {}});
    for (CURL *easy : d->idleHandles)
        curl_easy_cleanup(easy);
    if (d->multi)
        curl_multi_cleanup(d->multi);
}

HttpClient::Response HttpClient::get(const QString &url, const Options &options)
{
    return d->perform(url, "GET", nullptr, options);
}

HttpClient::Response HttpClient::head(const QString &url, const Options &options)
{
    return d->perform(url, "HEAD", nullptr, options);
}

QList<HttpClient::Response> HttpClient::headAll(const QStringList &urls,
                                                const std::function<bool()> &stop,
                                                const Options &options)
{
    // A request in flight holds a handle and its buffers: a long list goes out as a window
    // that moves on in list order, as wide as the streams one HTTP/2 connection carries at once.
    std::vector<StreamId> ids;
    ids.reserve(size_t(urls.size()));
    QList<Response> answers;
    answers.reserve(urls.size());
    std::optional<Error> endsAll;
    for (int i = 0; i < urls.size(); ++i) {
        while (!endsAll && int(ids.size()) < std::min(urls.size(), i + kMaxStreams))
            ids.push_back(d->start(urls.at(int(ids.size())), "HEAD", nullptr, options, {}, {}));
        Response answer;
        if (i < int(ids.size()))
            answer = d->finish(ids[size_t(i)], stop);
        else
            Impl::setFailure(answer, *endsAll);
        // What ends one request in flight ends the rest too; the ones not sent yet go unsent.
        if (answer.failure && (answer.failure->code == ErrorCode::Cancelled ||
                               answer.failure->code == ErrorCode::HttpStalled ||
                               answer.failure->code == ErrorCode::HttpTooSlow))
            endsAll = answer.failure;
        answers.append(answer);
    }
    return answers;
}

HttpClient::Response HttpClient::postForm(const QString &url, const QByteArray &formBody,
                                          const Options &options)
{
    return d->perform(url, "POST", &formBody, options);
}

HttpClient::Response HttpClient::getStream(const QString &url, const ResponseStart &onStart,
                                           const BodySink &sink, const Options &options)
{
    return d->perform(url, "GET", nullptr, options, onStart, sink);
}

HttpClient::StreamId HttpClient::startStream(const QString &url, ResponseStart onStart,
                                             BodySink sink, const Options &options)
{
    return d->start(url, "GET", nullptr, options, std::move(onStart), std::move(sink));
}

HttpClient::Response HttpClient::finishStream(StreamId id, const std::function<bool()> &stop)
{
    return d->finish(id, stop);
}

void HttpClient::dropStream(StreamId id)
{
    d->drop(id);
}

HttpStream::HttpStream(HttpStream &&other) noexcept
    : m_client(other.m_client), m_id(std::exchange(other.m_id, 0))
{
}

HttpStream &HttpStream::operator=(HttpStream &&other) noexcept
{
    if (this != &other) {
        drop();
        m_client = other.m_client;
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

HttpClient::Response HttpStream::finish(const std::function<bool()> &stop)
{
    const HttpClient::StreamId id = std::exchange(m_id, 0);
    return m_client->finishStream(id, stop);
}

void HttpStream::drop()
{
    if (m_id)
        m_client->dropStream(std::exchange(m_id, 0));
}

bool HttpClient::multiplexing() const
{
    return d->lastMultiplexed;
}

void HttpClient::cancel()
{
    d->cancelled = true;
    curl_multi_wakeup(d->multi);
}

void HttpClient::setRateCap(qint64 bytesPerSecond)
{
    d->budget.setRate(bytesPerSecond);
}

void HttpClient::resetCancel()
{
    d->cancelled = false;
}
