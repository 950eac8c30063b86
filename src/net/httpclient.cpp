#include "net/httpclient.h"

#include <QUrl>

#include "core/messages.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace
{

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the CAs of the bundle named by SSL_CERT_FILE to the system's, so private deployments
// and tests can trust their own CA without losing the public ones.
CURLcode addExtraCas(CURL *, void *sslctx, void *)
{
    const char *bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) {
        X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslctx));
        X509_STORE_load_file(store, bundle);
    }
    return CURLE_OK;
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
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.constData());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(HttpClient::kConnectTimeoutSeconds));
    if (options.totalTimeoutSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(options.totalTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "TavroluneLauncher");
    const QByteArray range =
        options.rangeFrom > 0 ? QByteArray::number(options.rangeFrom) + '-' : QByteArray();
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
    void start(const HttpOptions &options, qint64 moved)
    {
        m_minBytesPerSecond = options.minBytesPerSecond;
        m_window = std::chrono::seconds(qMax(1, options.minRateSeconds));
        m_windowStart = Clock::now();
        m_movedAtStart = moved;
    }
    // Whether the window that has just run out carried too little; `moved` counts every byte
    // of the request so far.
    bool tooSlow(qint64 moved)
    {
        const auto now = Clock::now();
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

QByteArray HttpClient::Response::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

struct HttpClient::Impl {
    CURL *curl = nullptr;
    // The easy handle runs inside a multi handle of its own so that a cancel from another
    // thread can wake the wait at once (curl_multi_wakeup) instead of at the next progress tick.
    CURLM *multi = nullptr;
    std::atomic<bool> cancelled{false};
    CancelToken token;

    bool stopRequested() const { return cancelled.load() || token.isCancelled(); }

    // Per-request state used by the callbacks.
    Response *response = nullptr;
    const ResponseStart *onStart = nullptr;
    const BodySink *sink = nullptr;
    qint64 cap = 0;
    bool followRedirects = false;
    bool started = false;
    bool overCap = false;
    bool sinkRefused = false;
    // The stall limit: no byte in either direction for this long ends the request. Measured
    // here rather than with curl's low-speed check, which averages over several seconds and so
    // notices a stall after a fast start only late.
    std::chrono::milliseconds stallLimit{0};
    Clock::time_point lastActivity;
    curl_off_t lastDown = 0, lastUp = 0;
    bool stalled = false;
    // Bytes received (header and body) and sent, for the rate limit.
    qint64 received = 0;
    RateWatch rate;
    bool tooSlow = false;
    qint64 moved() const { return received + qint64(lastUp); }

    // Records the final answer's status and reports its start once; false when the caller
    // refused the answer.
    bool takeFinalAnswer(long status)
    {
        response->status = status;
        if (onStart && !started) {
            started = true;
            if (!(*onStart)(status, response->headers)) {
                sinkRefused = true;
                return false;
            }
        }
        return true;
    }

    static size_t onHeader(char *data, size_t size, size_t n, void *user)
    {
        auto *self = static_cast<Impl *>(user);
        const size_t len = size * n;
        self->lastActivity = Clock::now();
        self->received += qint64(len);
        QByteArray line(data, static_cast<int>(len));
        if (line.startsWith("HTTP/")) {
            self->response->headers.clear(); // a new answer (after a redirect or a 100)
            return len;
        }
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            long status = 0;
            curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
            const bool redirect =
                status >= 300 && status < 400 && !self->response->header("Location").isEmpty();
            if (status < 200 || (self->followRedirects && redirect))
                return len; // an interim answer; the final one follows
            return self->takeFinalAnswer(status) ? len : 0;
        }
        const int colon = trimmed.indexOf(':');
        if (colon > 0)
            self->response->headers.append(
                {trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
        return len;
    }

    static size_t onBody(char *data, size_t size, size_t n, void *user)
    {
        auto *self = static_cast<Impl *>(user);
        const size_t len = size * n;
        self->lastActivity = Clock::now();
        self->received += qint64(len);
        // curl hands on the body only of the answer it keeps, so an answer taken above for a
        // redirect that curl does not follow (a Location header it reads differently) is the
        // final one after all: its start is reported before any of its bytes.
        if (!self->response->status) {
            long status = 0;
            curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
            if (!self->takeFinalAnswer(status))
                return 0;
        }
        if (self->sink) {
            if (!(*self->sink)(data, len)) {
                self->sinkRefused = true;
                return 0;
            }
            return len;
        }
        if (self->response->body.size() + static_cast<qint64>(len) > self->cap) {
            self->overCap = true;
            return 0;
        }
        self->response->body.append(data, static_cast<int>(len));
        return len;
    }

    static int onProgress(void *user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
    {
        auto *self = static_cast<Impl *>(user);
        if (down != self->lastDown || up != self->lastUp) {
            self->lastDown = down;
            self->lastUp = up;
            self->lastActivity = Clock::now();
        }
        return self->stopRequested() ? 1 : 0;
    }

    // Runs the transfer set up on `curl` to its end, or until a cancel.
    CURLcode run()
    {
        if (curl_multi_add_handle(multi, curl) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode code = CURLE_OK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int queued = 0;
                while (CURLMsg *msg = curl_multi_info_read(multi, &queued))
                    if (msg->msg == CURLMSG_DONE)
                        code = msg->data.result;
                break;
            }
            if (stopRequested()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
            if (quiet >= stallLimit) {
                stalled = true;
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            if (rate.tooSlow(moved())) {
                tooSlow = true;
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            // Woken by network activity, curl's own timers or curl_multi_wakeup.
            const auto wait = std::min<long long>(kCancelLookMs, (stallLimit - quiet).count() + 1);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
            if (stopRequested()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        curl_multi_remove_handle(multi, curl);
        return code;
    }

    Response perform(const QString &url, const char *method, const QByteArray *body,
                     const Options &options, const ResponseStart *start, const BodySink *bodySink)
    {
        Response result;
        if (stopRequested()) {
            setFailure(result, {ErrorCode::Cancelled, {}, {}});
            return result;
        }
        const QUrl parsed(url);
        const QString scheme = parsed.scheme();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            setFailure(result, {ErrorCode::HttpBadAddress, url, {}});
            return result;
        }

        curl_easy_reset(curl); // keeps the connection cache
        response = &result;
        onStart = start;
        sink = bodySink;
        cap = options.maxBodyBytes;
        followRedirects = options.followRedirects;
        started = overCap = sinkRefused = stalled = tooSlow = false;
        stallLimit = std::chrono::seconds(qMax(1, options.stallSeconds));
        lastActivity = Clock::now();
        lastDown = lastUp = 0;
        received = 0;
        rate.start(options, 0);

        setCommonOptions(curl, parsed, options);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        struct curl_slist *headers = nullptr;
        QByteArray authHeader;
        if (!options.authorization.isEmpty()) {
            authHeader = "Authorization: " + options.authorization;
            headers = curl_slist_append(headers, authHeader.constData());
        }
        if (qstrcmp(method, "HEAD") == 0) {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (qstrcmp(method, "POST") == 0) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->constData() : "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body ? body->size() : 0));
            headers = curl_slist_append(headers, "Expect:");
            // An empty body goes without a type (curl would add the form type by itself).
            headers =
                curl_slist_append(headers, body && !body->isEmpty()
                                               ? "Content-Type: application/x-www-form-urlencoded"
                                               : "Content-Type:");
        }
        if (headers)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

        const CURLcode code = run();
        curl_slist_free_all(headers);
        response = nullptr;

        if (code != CURLE_OK) {
            if (!sinkRefused)
                result.body.clear();
            setFailure(result, describe(code, url, result.status));
        }
        return result;
    }

    // One HEAD request of headAll(), on an easy handle of its own.
    struct Probe {
        CURL *easy = nullptr;
        QString url;
        Response response;
        Clock::time_point *lastActivity = nullptr;
        qint64 *received = nullptr;
    };

    static size_t onProbeHeader(char *data, size_t size, size_t n, void *user)
    {
        auto *probe = static_cast<Probe *>(user);
        const size_t len = size * n;
        *probe->lastActivity = Clock::now();
        *probe->received += qint64(len);
        const QByteArray line(data, static_cast<int>(len));
        if (line.startsWith("HTTP/")) {
            probe->response.headers.clear();
            return len;
        }
        const QByteArray trimmed = line.trimmed();
        const int colon = trimmed.indexOf(':');
        if (colon > 0)
            probe->response.headers.append(
                {trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
        return len;
    }

    QList<Response> headAll(const QStringList &urls, const std::function<bool()> &stop,
                            const Options &options)
    {
        std::vector<Probe> probes(size_t(urls.size()));
        const auto stopping = [&] { return stopRequested() || (stop && stop()); };
        const auto stallAfter =
            std::chrono::milliseconds(std::chrono::seconds(qMax(1, options.stallSeconds)));
        lastActivity = Clock::now();
        // The rate limit applies between answers: each answer that arrives whole starts a new
        // window, so many small answers in turn on a slow line pass, and a trickle does not.
        qint64 probesReceived = 0;
        RateWatch probesRate;
        probesRate.start(options, 0);
        int open = 0;
        for (size_t i = 0; i < probes.size(); ++i) {
            Probe &probe = probes[i];
            probe.url = urls.at(int(i));
            probe.lastActivity = &lastActivity;
            probe.received = &probesReceived;
            const QUrl parsed(probe.url);
            if (parsed.scheme() != QLatin1String("https") &&
                parsed.scheme() != QLatin1String("http")) {
                setFailure(probe.response, {ErrorCode::HttpBadAddress, probe.url, {}});
                continue;
            }
            probe.easy = curl_easy_init();
            setCommonOptions(probe.easy, parsed, options);
            curl_easy_setopt(probe.easy, CURLOPT_NOBODY, 1L);
            // Waits for a connection that can carry several streams rather than opening one.
            curl_easy_setopt(probe.easy, CURLOPT_PIPEWAIT, 1L);
            curl_easy_setopt(probe.easy, CURLOPT_HEADERFUNCTION, &Impl::onProbeHeader);
            curl_easy_setopt(probe.easy, CURLOPT_HEADERDATA, &probe);
            curl_easy_setopt(probe.easy, CURLOPT_PRIVATE, &probe);
            curl_multi_add_handle(multi, probe.easy);
            ++open;
        }

        while (open > 0) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Probe *probe = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &probe);
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE,
                                  &probe->response.status);
                if (msg->data.result != CURLE_OK)
                    setFailure(probe->response, describeCode(msg->data.result, hostOf(probe->url),
                                                             probe->response.status));
                curl_multi_remove_handle(multi, probe->easy);
                curl_easy_cleanup(probe->easy);
                probe->easy = nullptr;
                --open;
                lastActivity = Clock::now();
                probesRate.start(options, probesReceived);
            }
            if (!open)
                break;
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
            const bool stalledNow = quiet >= stallAfter;
            const bool slowNow = !stalledNow && probesRate.tooSlow(probesReceived);
            if (stopping() || stalledNow || slowNow) {
                for (Probe &probe : probes) {
                    if (!probe.easy)
                        continue;
                    curl_multi_remove_handle(multi, probe.easy);
                    curl_easy_cleanup(probe.easy);
                    probe.easy = nullptr;
                    if (stalledNow)
                        setFailure(probe.response, {ErrorCode::HttpStalled, hostOf(probe.url),
                                                    QString::number(stallAfter.count() / 1000)});
                    else if (slowNow)
                        setFailure(probe.response, {ErrorCode::HttpTooSlow, hostOf(probe.url),
                                                    probesRate.minRate()});
                    else
                        setFailure(probe.response, {ErrorCode::Cancelled, {}, {}});
                }
                break;
            }
            curl_multi_poll(multi, nullptr, 0, int(kCancelLookMs), nullptr);
        }

        QList<Response> out;
        out.reserve(int(probes.size()));
        for (Probe &probe : probes)
            out.append(probe.response);
        return out;
    }

    static void setFailure(Response &response, const Error &error)
    {
        response.error = messages::text(error);
        response.failure = error;
    }

    Error describe(CURLcode code, const QString &url, long status) const
    {
        const QString host = hostOf(url);
        if (overCap)
            return {ErrorCode::HttpTooLarge, host, {}};
        if (sinkRefused)
            return {ErrorCode::HttpStopped, host, {}};
        if (stalled)
            return {ErrorCode::HttpStalled, host, QString::number(stallLimit.count() / 1000)};
        if (tooSlow)
            return {ErrorCode::HttpTooSlow, host, rate.minRate()};
        return describeCode(code, host, status);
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
    d->curl = curl_easy_init();
    d->multi = curl_multi_init();
    // One connection per server: over HTTP/2 the requests made together share it as streams;
    // over HTTP/1.1 they wait for it in turn, so a check costs one TLS handshake either way.
    curl_multi_setopt(d->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
}

HttpClient::~HttpClient()
{
    if (d->multi)
        curl_multi_cleanup(d->multi);
    if (d->curl)
        curl_easy_cleanup(d->curl);
}

HttpClient::Response HttpClient::get(const QString &url, const Options &options)
{
    return d->perform(url, "GET", nullptr, options, nullptr, nullptr);
}

HttpClient::Response HttpClient::head(const QString &url, const Options &options)
{
    return d->perform(url, "HEAD", nullptr, options, nullptr, nullptr);
}

QList<HttpClient::Response> HttpClient::headAll(const QStringList &urls,
                                                const std::function<bool()> &stop,
                                                const Options &options)
{
    return d->headAll(urls, stop, options);
}

HttpClient::Response HttpClient::postForm(const QString &url, const QByteArray &formBody,
                                          const Options &options)
{
    return d->perform(url, "POST", &formBody, options, nullptr, nullptr);
}

HttpClient::Response HttpClient::getStream(const QString &url, const ResponseStart &onStart,
                                           const BodySink &sink, const Options &options)
{
    return d->perform(url, "GET", nullptr, options, &onStart, &sink);
}

void HttpClient::cancel()
{
    d->cancelled = true;
    curl_multi_wakeup(d->multi);
}

void HttpClient::resetCancel()
{
    d->cancelled = false;
}
