#include <QtTest>

#include <chrono>
#include <thread>

#include "core/messages.h"
#include "net/httpclient.h"
#include "support/gate.h"
#include "support/testserver.h"

// The transport's failure in the player's words, or nothing.
static QString errorOf(const HttpClient::Response &response)
{
    return response.failure ? messages::text(*response.failure) : QString();
}

Q_DECLARE_METATYPE(TestServer::Scheme)

// The blocking HTTP client against local HTTP and HTTPS servers: answers, bodies, limits, TLS
// trust, redirects, proxies and cancelling.
class TestHttpClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void connectionRefused();
    void statuses_data();
    void statuses();
    void headAndHeaders();
    void postFormAndAuthorization();
    void stream();
    void bodyCap();
    void stall_data();
    void stall();
    void minimumRate_data();
    void minimumRate();
    void rateCapSharedByStreams();
    void overallLimitUnderCap_data();
    void overallLimitUnderCap();
    void trust_data();
    void trust();
    void redirects_data();
    void redirects();
    void loopbackNeverProxied();
    void cancelFromAnotherThread();
    // Last: it is for good.
    void cancelToken();

private:
    QString url(const QString &path, bool https = false) const
    {
        return (https ? m_https.baseUrl() : m_http.baseUrl()) + path;
    }
    void addRoutes(httplib::Server &server);

    TestServer m_http{TestServer::Scheme::Http};
    TestServer m_https{TestServer::Scheme::Https};
    TestServer m_untrusted{TestServer::Scheme::HttpsUntrusted};
    TestServer m_wrongHost{TestServer::Scheme::HttpsWrongHost};
    int m_refusedPort = 0;
    // The stalling handlers hold their answers until released (or for 8 s at the most), and
    // say when one has reached its hold.
    void holdUntilReleased();
    Gate m_release;
    Gate m_held;
};

void TestHttpClient::holdUntilReleased()
{
    m_held.open();
    m_release.wait(std::chrono::seconds(8));
}

void TestHttpClient::addRoutes(httplib::Server &server)
{
    server.Get("/hello", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Answer", "42");
        res.set_content("hello", "text/plain");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    server.Get("/big", [](const httplib::Request &, httplib::Response &res) {
        std::string body;
        for (int i = 0; i < 300000; ++i)
            body += char('a' + i % 26);
        res.set_content(body, "application/octet-stream");
    });
    server.Get("/endless", [](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider(
            "application/json", [](size_t offset, httplib::DataSink &sink) {
                static const std::string chunk(65536, ' ');
                return offset < (1u << 30) && sink.write(chunk.data(), chunk.size());
            });
    });
    server.Get("/stall-before", [this](const httplib::Request &, httplib::Response &res) {
        holdUntilReleased();
        res.set_content("late", "text/plain");
    });
    server.Get("/stall-midway", [this](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("text/plain",
                                         [this](size_t offset, httplib::DataSink &sink) {
                                             if (offset > 0) {
                                                 holdUntilReleased();
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write("first part", 10);
                                         });
    });
    // Far below the tests' rate limit, and (steady) well above it.
    server.Get("/trickle", [](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider(
            "text/plain",
            trickleBody("t", 1, std::chrono::milliseconds(100), std::chrono::seconds(20)));
    });
    server.Get("/steady", [](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("text/plain",
                                         trickleBody("s", 4096, std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(2500)));
    });
    server.Post("/echo", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("Authorization") + "|" + req.body,
                        "text/plain");
    });
    server.Get("/auth", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    server.Get("/loop",
               [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/loop"); });
    server.Get("/to-hello", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("/hello");
    });
}

void TestHttpClient::initTestCase()
{
    QVERIFY(TestCa::instance().ok());
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    for (TestServer *s : {&m_http, &m_https, &m_untrusted, &m_wrongHost})
        addRoutes(s->server());
    m_https.server().Get("/to-http", [this](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(url("/hello").toStdString());
    });
    m_https.server().Get("/to-other-scheme", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("ftp://127.0.0.1/file");
    });
    m_http.server().Get("/to-https", [this](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(url("/hello", true).toStdString());
    });
    QVERIFY(m_http.start());
    QVERIFY(m_https.start());
    QVERIFY(m_untrusted.start());
    QVERIFY(m_wrongHost.start());
    TestServer closed;
    QVERIFY(closed.start());
    m_refusedPort = closed.port();
    closed.stop();
}

void TestHttpClient::cleanupTestCase()
{
    m_release.open();
}

void TestHttpClient::connectionRefused()
{
    HttpClient client;
    const auto r = client.get(QString("http://127.0.0.1:%1/hello").arg(m_refusedPort));
    QVERIFY(!r.ok());
    QCOMPARE(r.status, 0L);
    QVERIFY2(errorOf(r).contains("Could not connect to 127.0.0.1"), qPrintable(errorOf(r)));
    QCOMPARE(r.failure->code, ErrorCode::HttpConnectFailed);
    QCOMPARE(r.failure->detail, QStringLiteral("127.0.0.1"));
}

void TestHttpClient::statuses_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<int>("status");
    QTest::newRow("200") << false << 200;
    QTest::newRow("404") << false << 404;
    QTest::newRow("500 over https") << true << 500;
    QTest::newRow("204 over https") << true << 204;
}

void TestHttpClient::statuses()
{
    QFETCH(bool, https);
    QFETCH(int, status);
    HttpClient client;
    const auto r = client.get(url(QString("/status/%1").arg(status), https));
    // An answer arrived: the status is the caller's to judge.
    QVERIFY2(r.ok(), qPrintable(errorOf(r)));
    QCOMPARE(r.status, long(status));
    QCOMPARE(r.body,
             status == 204 ? QByteArray() : QByteArray("body of ") + QByteArray::number(status));
}

void TestHttpClient::headAndHeaders()
{
    HttpClient client;
    const auto g = client.get(url("/hello"));
    QCOMPARE(g.header("x-answer"), QByteArray("42"));
    QVERIFY(g.header("X-Missing").isNull());
    const auto h = client.head(url("/big"));
    QVERIFY2(h.ok(), qPrintable(errorOf(h)));
    QCOMPARE(h.status, 200L);
    QCOMPARE(h.header("Content-Length"), QByteArray("300000"));
    QVERIFY(h.body.isEmpty());
    // The same client goes on working after a HEAD (no body expected from a reset handle).
    QCOMPARE(client.get(url("/hello")).body, QByteArray("hello"));
}

void TestHttpClient::postFormAndAuthorization()
{
    HttpClient client;
    HttpClient::Options options;
    options.authorization = "Bearer abc.def";
    const auto p = client.postForm(url("/echo", true), "a=1&b=%20x", options);
    QVERIFY2(p.ok(), qPrintable(errorOf(p)));
    QCOMPARE(p.body, QByteArray("application/x-www-form-urlencoded|Bearer abc.def|a=1&b=%20x"));
    const auto empty = client.postForm(url("/echo"), QByteArray());
    QCOMPARE(empty.status, 200L);
    QCOMPARE(empty.body, QByteArray("||"));
    // The header does not stick to the next request of the same client.
    QCOMPARE(client.get(url("/auth")).body, QByteArray());
    QCOMPARE(client.get(url("/auth"), options).body, QByteArray("Bearer abc.def"));
}

void TestHttpClient::stream()
{
    HttpClient client;
    QByteArray received;
    long startStatus = 0;
    QByteArray length;
    int pieces = 0;
    const auto r = client.getStream(
        url("/big", true),
        [&](long status, const HttpClient::Headers &headers) {
            startStatus = status;
            for (const auto &h : headers)
                if (h.first.toLower() == "content-length")
                    length = h.second;
            return received.isEmpty();
        },
        [&](const char *data, size_t size) {
            received.append(data, int(size));
            ++pieces;
            return true;
        });
    QVERIFY2(r.ok(), qPrintable(errorOf(r)));
    QCOMPARE(startStatus, 200L);
    QCOMPARE(length, QByteArray("300000"));
    QCOMPARE(received.size(), 300000);
    QCOMPARE(received.left(3), QByteArray("abc"));
    QVERIFY(r.body.isEmpty());
    QVERIFY(pieces > 1);

    // A sink that refuses stops the transfer with a plain error.
    const auto stopped = client.getStream(
        url("/endless"), [](long, const HttpClient::Headers &) { return true; },
        [](const char *, size_t) { return false; });
    QVERIFY(!stopped.ok());
    QVERIFY2(errorOf(stopped).contains("stopped"), qPrintable(errorOf(stopped)));
    QCOMPARE(stopped.failure->code, ErrorCode::HttpStopped);
    QCOMPARE(stopped.status, 200L);
    // And so does a start callback that refuses, before any body byte.
    bool sinkCalled = false;
    const auto refused = client.getStream(
        url("/status/404"), [](long status, const HttpClient::Headers &) { return status < 400; },
        [&](const char *, size_t) { return sinkCalled = true; });
    QVERIFY(!refused.ok());
    QCOMPARE(refused.status, 404L);
    QVERIFY(!sinkCalled);
}

void TestHttpClient::bodyCap()
{
    HttpClient client;
    HttpClient::Options options;
    options.maxBodyBytes = 1 << 20;
    const auto endless = client.get(url("/endless"), options);
    QVERIFY(!endless.ok());
    QVERIFY2(errorOf(endless).contains("larger than expected"), qPrintable(errorOf(endless)));
    QCOMPARE(endless.failure->code, ErrorCode::HttpTooLarge);
    QVERIFY(endless.body.isEmpty());
    options.maxBodyBytes = 299999;
    QVERIFY(!client.get(url("/big", true), options).ok());
    options.maxBodyBytes = 300000;
    QCOMPARE(client.get(url("/big", true), options).body.size(), 300000);
}

void TestHttpClient::stall_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("https");
    QTest::newRow("nothing after the request") << "/stall-before" << false;
    QTest::newRow("nothing after the first bytes") << "/stall-midway" << true;
}

void TestHttpClient::stall()
{
    QFETCH(QString, path);
    QFETCH(bool, https);
    m_release.close();
    m_held.close();
    HttpClient client;
    HttpClient::Options options;
    options.stallSeconds = 1;
    QElapsedTimer timer;
    timer.start();
    const auto r = client.get(url(path, https), options);
    const qint64 elapsed = timer.elapsed();
    m_release.open();
    QVERIFY(!r.ok());
    QVERIFY2(errorOf(r).contains("stopped answering"), qPrintable(errorOf(r)));
    QCOMPARE(r.failure->code, ErrorCode::HttpStalled);
    // Ended by the stall limit, long before the server would have gone on.
    QVERIFY2(elapsed < 6000, qPrintable(QString::number(elapsed)));
}

void TestHttpClient::minimumRate_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<qint64>("cap"); // the client's download cap
    QTest::newRow("trickle into memory") << "/trickle" << false << false << qint64(0);
    QTest::newRow("trickle streamed") << "/trickle" << true << false << qint64(0);
    QTest::newRow("slow but above the rate") << "/steady" << true << true << qint64(0);
    // The cap's pauses are left out of the server's account, but a trickle is the server's.
    QTest::newRow("trickle under a download cap") << "/trickle" << true << false << qint64(65536);
}

// A server that sends a byte now and then never goes quiet long enough for the stall limit;
// the rate limit ends it.
void TestHttpClient::minimumRate()
{
    QFETCH(QString, path);
    QFETCH(bool, stream);
    QFETCH(bool, passes);
    QFETCH(qint64, cap);
    HttpClient client;
    client.setRateCap(cap);
    HttpClient::Options options;
    options.minRateSeconds = 1;
    options.minBytesPerSecond = 1024;
    qint64 streamed = 0;
    QElapsedTimer timer;
    timer.start();
    const auto r = stream ? client.getStream(
                                url(path), [](long, const HttpClient::Headers &) { return true; },
                                [&](const char *, size_t size) {
                                    streamed += qint64(size);
                                    return true;
                                },
                                options)
                          : client.get(url(path), options);
    const qint64 elapsed = timer.elapsed();
    if (passes) {
        QVERIFY2(r.ok(), qPrintable(errorOf(r)));
        QVERIFY(streamed > 40000);
        return;
    }
    QVERIFY(!r.ok());
    QCOMPARE(r.failure->code, ErrorCode::HttpTooSlow);
    QVERIFY2(errorOf(r).contains("sending too slowly (less than 1024 bytes per second)"),
             qPrintable(errorOf(r)));
    // Ended within two windows, long before the server would have stopped.
    QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
}

// Two streams from two servers at once share one download cap: together they receive about the
// cap, measured here as the bytes that reached the sinks over the time they took. The cap is
// below the minimum rate asked of the servers, which send as fast as they are let: the time the
// client holds them back must not count against them.
void TestHttpClient::rateCapSharedByStreams()
{
    constexpr qint64 cap = 256 << 10;
    HttpClient client;
    client.setRateCap(cap);
    HttpClient::Options options;
    options.minBytesPerSecond = 2 * cap;
    options.minRateSeconds = 1;
    options.stallSeconds = 1;
    qint64 received[2] = {0, 0};
    const auto sinkOf = [&received](int i) {
        return [&received, i](const char *, size_t size) {
            received[i] += qint64(size);
            return true;
        };
    };
    const auto any = [](long, const HttpClient::Headers &) { return true; };
    QElapsedTimer timer;
    timer.start();
    HttpStream first(client, client.startStream(url("/big"), any, sinkOf(0), options));
    HttpStream second(client, client.startStream(url("/big", true), any, sinkOf(1), options));
    const HttpClient::Response a = first.finish();
    const HttpClient::Response b = second.finish();
    const qint64 elapsedMs = timer.elapsed();
    QVERIFY2(a.ok(), qPrintable(errorOf(a)));
    QVERIFY2(b.ok(), qPrintable(errorOf(b)));
    QCOMPARE(received[0], qint64(300000));
    QCOMPARE(received[1], qint64(300000));
    // At most the cap, a burst and a piece each: 600,000 bytes take at least two seconds. The
    // lower bound is loose: a busy machine may fall behind the cap, never ahead of it.
    const double ratio = double(received[0] + received[1]) * 1000 / double(elapsedMs) / cap;
    QVERIFY2(ratio <= 1.15 && ratio >= 0.5,
             qPrintable(QStringLiteral("%1 of the cap in %2 ms").arg(ratio).arg(elapsedMs)));
}

void TestHttpClient::overallLimitUnderCap_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<bool>("passes");
    // 300,000 bytes at 128 KiB/s take over two seconds, nearly all of them held by the cap.
    QTest::newRow("held by the cap past the limit") << "/big" << qint64(128 << 10) << true;
    // About 40 KB/s for 2.5 s, well under the cap: the server's own time runs out.
    QTest::newRow("slow server under a cap") << "/steady" << qint64(1 << 20) << false;
}

// The overall limit of a request (the remote manifest's) judges the server, as the stall and
// rate limits do: the time the cap held the request back is not counted.
void TestHttpClient::overallLimitUnderCap()
{
    QFETCH(QString, path);
    QFETCH(qint64, cap);
    QFETCH(bool, passes);
    HttpClient client;
    client.setRateCap(cap);
    HttpClient::Options options;
    options.totalTimeoutSeconds = 1;
    options.maxBodyBytes = 1 << 20;
    const HttpClient::Response r = client.get(url(path), options);
    if (passes) {
        QVERIFY2(r.ok(), qPrintable(errorOf(r)));
        QCOMPARE(r.body.size(), 300000);
        return;
    }
    QVERIFY(!r.ok());
    QCOMPARE(r.failure->code, ErrorCode::HttpTimedOut);
}

void TestHttpClient::trust_data()
{
    QTest::addColumn<TestServer::Scheme>("server");
    QTest::addColumn<bool>("withBundle");
    QTest::addColumn<bool>("ok");
    using S = TestServer::Scheme;
    QTest::newRow("test CA in SSL_CERT_FILE") << S::Https << true << true;
    QTest::newRow("without SSL_CERT_FILE") << S::Https << false << false;
    QTest::newRow("certificate of an unknown CA") << S::HttpsUntrusted << true << false;
    QTest::newRow("certificate for another host name") << S::HttpsWrongHost << true << false;
}

void TestHttpClient::trust()
{
    QFETCH(TestServer::Scheme, server);
    QFETCH(bool, withBundle);
    QFETCH(bool, ok);
    const QByteArray saved = qgetenv("SSL_CERT_FILE");
    if (!withBundle)
        qunsetenv("SSL_CERT_FILE");
    const TestServer &target = server == TestServer::Scheme::HttpsUntrusted   ? m_untrusted
                               : server == TestServer::Scheme::HttpsWrongHost ? m_wrongHost
                                                                              : m_https;
    HttpClient client;
    const auto r = client.get(target.baseUrl() + "/hello");
    qputenv("SSL_CERT_FILE", saved);
    QCOMPARE(r.ok(), ok);
    if (ok) {
        QCOMPARE(r.body, QByteArray("hello"));
    } else {
        QCOMPARE(r.status, 0L);
        QCOMPARE(r.failure->code, ErrorCode::HttpTlsFailed);
        QVERIFY2(errorOf(r).contains("could not be verified"), qPrintable(errorOf(r)));
    }
}

void TestHttpClient::redirects_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<long>("status");
    QTest::addColumn<QString>("error"); // fragment, empty when none
    QTest::newRow("not followed unless asked") << url("/to-hello") << false << 302L << "";
    QTest::newRow("followed within http") << url("/to-hello") << true << 200L << "";
    QTest::newRow("followed from http up to https") << url("/to-https") << true << 200L << "";
    QTest::newRow("https down to http refused")
        << url("/to-http", true) << true << 0L << "does not follow";
    QTest::newRow("to another scheme refused")
        << url("/to-other-scheme", true) << true << 0L << "does not follow";
    QTest::newRow("endless redirects") << url("/loop") << true << 0L << "does not follow";
}

void TestHttpClient::redirects()
{
    QFETCH(QString, start);
    QFETCH(bool, follow);
    QFETCH(long, status);
    QFETCH(QString, error);
    HttpClient client;
    HttpClient::Options options;
    options.followRedirects = follow;
    const auto r = client.get(start, options);
    QCOMPARE(r.ok(), error.isEmpty());
    QVERIFY2(errorOf(r).contains(error), qPrintable(errorOf(r)));
    QCOMPARE(r.status, status);
    if (status == 200)
        QCOMPARE(r.body, QByteArray("hello"));
}

void TestHttpClient::loopbackNeverProxied()
{
    const QByteArray dead = QString("http://127.0.0.1:%1").arg(m_refusedPort).toLatin1();
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        qputenv(name, dead);
    qputenv("no_proxy", "example.com");
    HttpClient client;
    const auto plain = client.get(url("/hello"));
    const auto secure = client.get(url("/hello", true));
    const auto byName = client.get(QString("http://localhost:%1/hello").arg(m_http.port()));
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"})
        qunsetenv(name);
    QVERIFY2(plain.ok() && plain.status == 200, qPrintable(errorOf(plain)));
    QVERIFY2(secure.ok() && secure.status == 200, qPrintable(errorOf(secure)));
    QVERIFY2(byName.ok() && byName.status == 200, qPrintable(errorOf(byName)));
}

void TestHttpClient::cancelFromAnotherThread()
{
    m_release.close();
    m_held.close();
    HttpClient client;
    QElapsedTimer timer;
    timer.start();
    // Cancelled once the server holds the request (or after a bound, where it never does).
    std::thread canceller([&] {
        m_held.wait(std::chrono::seconds(5));
        client.cancel();
    });
    const auto r = client.get(url("/stall-before", true));
    const qint64 elapsed = timer.elapsed();
    canceller.join();
    m_release.open();
    QVERIFY(!r.ok());
    QVERIFY2(errorOf(r).contains("cancelled"), qPrintable(errorOf(r)));
    QCOMPARE(r.failure->code, ErrorCode::Cancelled);
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    // Cancelled until reset, then usable again.
    QVERIFY(!client.get(url("/hello")).ok());
    client.resetCancel();
    QCOMPARE(client.get(url("/hello")).body, QByteArray("hello"));
}

void TestHttpClient::cancelToken()
{
    m_release.close();
    m_held.close();
    const CancelToken work;
    HttpClient waiting(work);
    QElapsedTimer timer;
    timer.start();
    std::thread canceller([this, work] {
        m_held.wait(std::chrono::seconds(5));
        work.cancel();
    });
    const auto r = waiting.get(url("/stall-midway"));
    const qint64 elapsed = timer.elapsed();
    canceller.join();
    m_release.open();
    QVERIFY(!r.ok());
    QVERIFY2(errorOf(r).contains("cancelled"), qPrintable(errorOf(r)));
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    // For good, for every client of that work, new ones included.
    HttpClient later(work);
    later.resetCancel();
    QVERIFY(!later.get(url("/hello")).ok());
    // Other work goes on: its token is its own.
    HttpClient other{CancelToken()};
    QCOMPARE(other.get(url("/hello")).body, QByteArray("hello"));
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_httpclient.moc"
