/*
 * Registers canned handlers on a local HTTP server and records what reaches them. Handlers run on
 * the server's thread while the test changes answers and reads records from its own, so both sides
 * take the same mutex around the shared members. The constructor installs the routes and default
 * answers; start() must succeed before the base URL is written into settings. Answers can be
 * changed between requests, and each request uses the values in place when its handler gets the
 * lock.
 */
#include "support/fakewebservice.h"

#include "support/testenv.h"

const QString FakeWebService::kClientId =
    QStringLiteral("Cl1entIdCl1entIdCl1entIdCl1entIdCl1entId");
// 21 repeats of 6 characters make 126, and the last two bring it to 128.
const QString FakeWebService::kClientSecret =
    QString(QStringLiteral("S3cret")).repeated(21) + QStringLiteral("Se");
const QString FakeWebService::kTrackingId = QStringLiteral("UA-123456789-1");

FakeWebService::FakeWebService()
{
    m_tokenBody =
        R"({"access_token":"access-1","refresh_token":"refresh-1","token_type":"Bearer"})";
    m_profileBody = R"({"profile":{"user":{"username":"Player One"}}})";
    httplib::Server &s = m_server.server();

    s.Post("/oauth/token/", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The hook runs with the mutex held, so it must not call this object's setters or record
        // getters: the mutex is not recursive. While it blocks, the other handlers wait too. The
        // request is recorded only after it returns, but an answer changed before this handler got
        // the lock still applies.
        if (m_tokenHook)
            m_tokenHook();
        m_tokenRequests << QByteArray::fromStdString(req.body);
        res.status = m_tokenStatus;
        res.set_content(m_tokenBody.toStdString(), "application/json");
    });
    s.Get("/api/v1/profile/me", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_profileAuthorizations << QByteArray::fromStdString(req.get_header_value("Authorization"));
        res.status = m_profileStatus;
        res.set_content(m_profileBody.toStdString(), "application/json");
    });
    s.Post("/collect", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Content-Length is kept as the header's text, so a test can compare what the client
        // declared with the body that arrived.
        m_hits << Hit{QByteArray::fromStdString(req.target), QByteArray::fromStdString(req.body),
                      QByteArray::fromStdString(req.get_header_value("Content-Length"))};
        res.status = 200;
        res.set_content("GIF89a", "image/gif");
    });
    // The browser pages: the sign-in itself is taken as done, and the browser is sent back.
    auto page = [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pages << QString::fromStdString(req.target);
        // rfind with position 0 is a prefix test: "/oauth/login/x" is redirected, while "/" falls
        // through to the plain page.
        if (req.path == "/oauth/authorize" || req.path.rfind("/oauth/login/", 0) == 0) {
            res.status = 302;
            res.set_header("Location",
                           "http://localhost:1436/callback?" + m_redirectQuery.toStdString());
        } else {
            res.status = 200;
            res.set_content("<html><body>page</body></html>", "text/html");
        }
    };
    s.Get("/oauth/authorize", page);
    s.Get(R"(/oauth/login/.*)", page);
    s.Get("/", page);
}

bool FakeWebService::start()
{
    return m_server.start();
}

void FakeWebService::writeSettings(const TestInstallation &install, const QString &site,
                                   const QString &analytics) const
{
    QList<QPair<QString, QString>> values{{"SERVER_ENDPOINT", baseUrl()},
                                          {"client_id", kClientId},
                                          {"client_secret", kClientSecret},
                                          {"tracking_id", kTrackingId}};
    // An empty value leaves the key out altogether instead of storing an empty string, so the
    // reader sees a setting that is absent.
    if (!site.isEmpty())
        values << qMakePair(QStringLiteral("SITE_ENDPOINT"), site);
    if (!analytics.isEmpty())
        values << qMakePair(QStringLiteral("ANALYTICS_ENDPOINT"), analytics);
    install.writeSettings(values);
}

void FakeWebService::setTokenAnswer(int status, const QByteArray &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenStatus = status;
    m_tokenBody = body;
}

void FakeWebService::setProfileAnswer(int status, const QByteArray &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profileStatus = status;
    m_profileBody = body;
}

void FakeWebService::onTokenRequest(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenHook = std::move(hook);
}

void FakeWebService::setRedirectQuery(const QByteArray &query)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirectQuery = query;
}

QList<QByteArray> FakeWebService::tokenRequests() const
{
    // Returns a copy taken under the lock: a snapshot that later requests do not change. The other
    // record getters work the same way.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tokenRequests;
}

QList<QByteArray> FakeWebService::profileAuthorizations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_profileAuthorizations;
}

QList<FakeWebService::Hit> FakeWebService::hits() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hits;
}

QStringList FakeWebService::pagesServed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pages;
}
