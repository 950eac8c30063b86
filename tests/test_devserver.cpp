/*
 * Starts the real tavrolune-devserver and talks to it over HTTP, checking sign-in, token exchange,
 * profile, collector, update files and saved state. The helpers form, post, tokens and
 * refreshGrant build the requests and turn each reply into an Answer; tokens goes the whole way
 * from sign-in to a token pair. Most tests share the one server started in initTestCase, so a test
 * that changes its switches or its recorded hits puts them back. Tests that need other start
 * options, a restart or a damaged state file run servers of their own.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "support/localservices.h"

// tavrolune-devserver, run as the real program: the web service's OAuth pages and endpoints,
// the account-state switches, the collector and the update server.
class TestDevServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void authorizePage_data();
    void authorizePage();
    void codeRedirect();
    void accountStates_data();
    void accountStates();
    void pages_data();
    void pages();
    void codeGrant_data();
    void codeGrant();
    void reusedCodeWithdrawsItsTokens();
    void refreshRotation();
    void profile_data();
    void profile();
    void collector();
    void updateServer();
    void grantsSurviveRestart();
    void damagedStateFile_data();
    void damagedStateFile();
    void stopsByItself();

private:
    // Shared by the tests and never restarted between them: codes, tokens and switches set by one
    // test are still there for the next.
    DevServer m_server;
};

namespace
{
// A status of 0 means that no HTTP reply came at all. The body stays an empty object when the
// reply is not JSON, so looking up a field then gives an empty string instead of failing.
struct Answer {
    int status = 0;
    QJsonObject body;
    std::string location;
};
} // namespace

static const QString kDevServer = QStringLiteral(TAVROLUNE_BIN_DIR "/tavrolune-devserver");

// Joins the fields as name=value with "&", percent-encoding both sides, so {"username", "Ann Lee"}
// becomes username=Ann%20Lee. A list of pairs rather than a map keeps the order and allows the
// same name twice, which codeGrant needs for its repeated secret.
static std::string form(const QList<QPair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &f : fields)
        body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(f.first) + '=' +
                QUrl::toPercentEncoding(f.second);
    return body.toStdString();
}

static Answer post(const DevServer &server, const QString &path,
                   const QList<QPair<QString, QString>> &fields)
{
    Answer answer;
    const auto res = server.client()->Post(path.toStdString(), form(fields),
                                           "application/x-www-form-urlencoded");
    if (!res)
        return answer;
    answer.status = res->status;
    // HTML pages pass through here as well; they do not parse as JSON and leave the object empty.
    answer.body = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    answer.location = res->get_header_value("Location");
    return answer;
}

// A fresh pair through the code grant.
static Answer tokens(const DevServer &server)
{
    const auto code = server.codeFor("demo", "demo-password");
    // A failed sign-in gives an Answer with status 0, which is why callers compare the status with
    // 200 before they use the tokens.
    if (!code)
        return {};
    return post(server, "/oauth/token/",
                {{"code", *code},
                 {"client_id", server.clientId},
                 {"client_secret", server.clientSecret},
                 {"grant_type", "authorization_code"},
                 {"redirect_uri", server.redirectUri}});
}

// Trades a refresh token for a new pair, using the client id and secret held by the given
// DevServer object. A success uses the token up; the next call has to send the refresh token from
// the reply.
static Answer refreshGrant(const DevServer &server, const QString &token)
{
    return post(server, "/oauth/token/",
                {{"client_id", server.clientId},
                 {"client_secret", server.clientSecret},
                 {"grant_type", "refresh_token"},
                 {"refresh_token", token}});
}

void TestDevServer::initTestCase()
{
    // The blank in the name makes codeRedirect sign in with a user name that has to be encoded in
    // the form. The demo account works beside it without being named here.
    QVERIFY(m_server.start(kDevServer, {"--account", "Ann Lee:pw"}));
}

void TestDevServer::authorizePage_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    const QString redirect = "http://localhost:1436/callback";
    // %1 stands for the client id, filled in by authorizePage. Each row after this one spoils a
    // single part of the request, so its 400 can be put down to that part.
    QTest::newRow("as the launcher asks")
        << "client_id=%1&redirect_uri=" + redirect + "&response_type=code&state=" << 200;
    QTest::newRow("unknown client")
        << "client_id=someoneelse&redirect_uri=" + redirect + "&response_type=code&state=" << 400;
    QTest::newRow("unregistered redirect") << "client_id=%1&redirect_uri=http://evil.example/cb"
                                              "&response_type=code&state="
                                           << 400;
    QTest::newRow("implicit flow")
        << "client_id=%1&redirect_uri=" + redirect + "&response_type=token&state=" << 400;
}

void TestDevServer::authorizePage()
{
    QFETCH(QString, query);
    QFETCH(int, status);
    // The unknown-client row has no %1, and QString::arg would print a warning for a text without
    // a place marker.
    const std::string target =
        ("/oauth/authorize?" + (query.contains("%1") ? query.arg(m_server.clientId) : query))
            .toStdString();
    const auto res = m_server.client()->Get(target.c_str());
    QVERIFY(res);
    QCOMPARE(res->status, status);
    QVERIFY(!res->has_header("Location")); // an unchecked request never sends the browser on
    if (status == 200)
        QVERIFY(res->body.find("<form method=\"post\" action=\"/oauth/authorize\">") !=
                std::string::npos);
}

void TestDevServer::codeRedirect()
{
    // Right password: back to the launcher with the code last in the query.
    const Answer good = post(m_server, "/oauth/authorize",
                             {{"username", "Ann Lee"}, {"password", "pw"}, {"state", ""}});
    // The redirect itself is examined and not followed; nothing needs to listen on port 1436 for
    // this test.
    QCOMPARE(good.status, 302);
    // The pattern is anchored at both ends, so the empty state sent above must not come back as a
    // "state=" parameter.
    QVERIFY2(QRegularExpression("^http://localhost:1436/callback\\?code=[A-Za-z0-9]{32}$")
                 .match(QString::fromStdString(good.location))
                 .hasMatch(),
             good.location.c_str());
    // A state given by the launcher comes back before the code.
    // (Read raw: the HTTP client library decodes the Location header.)
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(m_server.port()));
    QVERIFY(raw.waitForConnected(5000));
    // The state is sent as x%20y and must come back in that encoded form; the decoded "x y" would
    // not match the check below.
    const QByteArray body = "username=demo&password=demo-password&state=x%20y";
    // With "Connection: close" the server hangs up after its reply, which ends the read loop below
    // without waiting out the five seconds. Content-Length is taken from the body, so the body can
    // be edited freely.
    raw.write("POST /oauth/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    // The reply can arrive in several pieces, so they are gathered until the connection closes and
    // only then searched.
    while (raw.waitForReadyRead(5000))
        reply += raw.readAll();
    QVERIFY2(reply.contains("\r\nLocation: http://localhost:1436/callback?state=x%20y&code="),
             reply.constData());
    // Wrong password: the form again, no redirect.
    const Answer bad =
        post(m_server, "/oauth/authorize", {{"username", "demo"}, {"password", "nope"}});
    QCOMPARE(bad.status, 401);
    QVERIFY(bad.location.empty());
}

void TestDevServer::accountStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("location");
    QTest::newRow("no account") << "notfound"
                                << "http://localhost:1436/callback?state=notfound";
    QTest::newRow("account to bind") << "pleaselogin"
                                     << "http://localhost:1436/callback?state=pleaselogin";
}

// Checks one account state along three ways: the password form, the social sign-in with automatic
// approval, and a second server given the state as a start option. All three have to redirect to
// the same address, with the state in place of a code.
void TestDevServer::accountStates()
{
    QFETCH(QString, state);
    QFETCH(QString, location);
    QVERIFY(m_server.setAccountState(state));
    // Name and password are right, so the missing code in the redirect is the work of the switch
    // and not of a failed sign-in.
    const Answer answer =
        post(m_server, "/oauth/authorize", {{"username", "demo"}, {"password", "demo-password"}});
    // The social route with automatic approval answers the same way.
    QVERIFY(m_server.setAutoApprove("demo"));
    const auto social = m_server.client()->Get("/oauth/login/discord/?action=launcher");
    // Both switches are put back before the replies are compared: a failing QCOMPARE leaves the
    // function at once, and the shared server would otherwise carry this state into the later
    // tests.
    QVERIFY(m_server.setAutoApprove(""));
    QVERIFY(m_server.setAccountState("code"));
    QCOMPARE(answer.status, 302);
    QCOMPARE(QString::fromStdString(answer.location), location);
    QVERIFY(social);
    QCOMPARE(social->status, 302);
    QCOMPARE(QString::fromStdString(social->get_header_value("Location")), location);
    // A state name the server does not know has to be refused.
    QVERIFY(!m_server.setAccountState("maybe"));

    // The same switch as a start option.
    DevServer other;
    QVERIFY(other.start(kDevServer, {"--account-state", state}));
    const auto res =
        other.client()->Post("/oauth/authorize", "username=demo&password=demo-password",
                             "application/x-www-form-urlencoded");
    QVERIFY(res);
    QCOMPARE(QString::fromStdString(res->get_header_value("Location")), location);
}

void TestDevServer::pages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("contains");
    QTest::newRow("google") << "/oauth/login/google/?action=launcher"
                            << "Sign in with google";
    QTest::newRow("facebook") << "/oauth/login/facebook/?action=launcher"
                              << "Sign in with facebook";
    QTest::newRow("discord") << "/oauth/login/discord/?action=launcher"
                             << "Sign in with discord";
    // This row and the next ask for the same path; the su parameter alone decides which form comes
    // back.
    QTest::newRow("sign-up") << "/?su=auth_sign-up"
                             << "action=\"/signup\"";
    QTest::newRow("sign-in") << "/?su=auth_sign-in"
                             << "action=\"/signin\"";
}

void TestDevServer::pages()
{
    QFETCH(QString, path);
    QFETCH(QString, contains);
    const auto res = m_server.client()->Get(path.toStdString().c_str());
    QVERIFY(res);
    QCOMPARE(res->status, 200);
    QVERIFY2(QString::fromStdString(res->body).contains(contains), res->body.c_str());
}

// The word in "change" is read by codeGrant, which alters the request accordingly. Faults in the
// client's id or secret are expected as 401, faults in the rest of the request as 400. An empty
// "error" is what a reply without that field reads as.
void TestDevServer::codeGrant_data()
{
    QTest::addColumn<QString>("change"); // what differs from the launcher's request
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("as the launcher sends it") << "" << 200 << "";
    QTest::newRow("code used before") << "reuse" << 400 << "invalid_grant";
    QTest::newRow("unknown code") << "unknown" << 400 << "invalid_grant";
    QTest::newRow("wrong secret") << "secret" << 401 << "invalid_client";
    QTest::newRow("wrong client id") << "client" << 401 << "invalid_client";
    QTest::newRow("other redirect_uri") << "redirect" << 400 << "invalid_grant";
    QTest::newRow("no redirect_uri") << "noredirect" << 400 << "invalid_request";
    QTest::newRow("secret given twice") << "twice" << 400 << "invalid_request";
    QTest::newRow("unknown grant type") << "grant" << 400 << "unsupported_grant_type";
}

void TestDevServer::codeGrant()
{
    QFETCH(QString, change);
    QFETCH(int, status);
    QFETCH(QString, error);
    // Every row takes a new code, because a successful exchange uses it up.
    const auto code = m_server.codeFor("demo", "demo-password");
    QVERIFY(code);
    // Starts as the correct request, with at most one value replaced by the row's change. The
    // wrong secret keeps the first 127 characters and ends in "!", so a server that compared just
    // the beginning would be caught.
    QList<QPair<QString, QString>> fields{
        {"code", change == "unknown" ? QString("X") + code->mid(1) : *code},
        {"client_id", change == "client" ? QString(40, 'a') : m_server.clientId},
        {"client_secret",
         change == "secret" ? m_server.clientSecret.left(127) + "!" : m_server.clientSecret},
        {"grant_type", change == "grant" ? "password" : "authorization_code"},
        {"redirect_uri",
         change == "redirect" ? "http://localhost:1437/callback" : m_server.redirectUri}};
    // This relies on redirect_uri being the last entry in the list above; a field added after it
    // would be removed in its place.
    if (change == "noredirect")
        fields.removeLast();
    // The right secret is still in the request, so the refusal comes from the repetition and not
    // from a wrong value.
    if (change == "twice")
        fields.append(qMakePair(QString("client_secret"), QString("other")));
    // The first exchange must succeed, otherwise the refusal below would say nothing about using a
    // code twice.
    if (change == "reuse")
        QCOMPARE(post(m_server, "/oauth/token/", fields).status, 200);

    const Answer answer = post(m_server, "/oauth/token/", fields);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body.value("error").toString(), error);
    if (status == 200) {
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{40}$")
                    .match(answer.body.value("access_token").toString())
                    .hasMatch());
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{40}$")
                    .match(answer.body.value("refresh_token").toString())
                    .hasMatch());
        QCOMPARE(answer.body.value("token_type").toString(), QString("Bearer"));
        // A code works once, even after a correct exchange.
        QCOMPARE(post(m_server, "/oauth/token/", fields).body.value("error").toString(),
                 QString("invalid_grant"));
    }
}

// Using a code a second time not only fails but also cancels what the first use had handed out.
void TestDevServer::reusedCodeWithdrawsItsTokens()
{
    const auto code = m_server.codeFor("demo", "demo-password");
    QVERIFY(code);
    const QList<QPair<QString, QString>> fields{{"code", *code},
                                                {"client_id", m_server.clientId},
                                                {"client_secret", m_server.clientSecret},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", m_server.redirectUri}};
    const Answer first = post(m_server, "/oauth/token/", fields);
    QCOMPARE(first.status, 200);
    QCOMPARE(post(m_server, "/oauth/token/", fields).status, 400);
    // This refresh token has not been used before, so its refusal can only come from the second
    // use of the code.
    const Answer refresh = post(m_server, "/oauth/token/",
                                {{"client_id", m_server.clientId},
                                 {"client_secret", m_server.clientSecret},
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", first.body.value("refresh_token").toString()}});
    QCOMPARE(refresh.status, 400);
    QCOMPARE(refresh.body.value("error").toString(), QString("invalid_grant"));
}

// Follows a chain of refresh tokens: r1 gives r2 and is then dead, while r2 goes on working.
void TestDevServer::refreshRotation()
{
    const Answer first = tokens(m_server);
    QCOMPARE(first.status, 200);
    // Unlike refreshGrant, this takes the secret as a parameter, so that a wrong one can be tried
    // on a good token.
    const auto refresh = [this](const QString &token, const QString &secret) {
        return post(m_server, "/oauth/token/",
                    {{"client_id", m_server.clientId},
                     {"client_secret", secret},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", token}});
    };
    const QString r1 = first.body.value("refresh_token").toString();
    QCOMPARE(refresh(r1, "wrong").status, 401); // a wrong secret costs the token nothing
    const Answer second = refresh(r1, m_server.clientSecret);
    QCOMPARE(second.status, 200);
    const QString r2 = second.body.value("refresh_token").toString();
    QVERIFY(!r2.isEmpty() && r2 != r1);
    QVERIFY(second.body.value("access_token").toString() !=
            first.body.value("access_token").toString());
    // Sending r1 again is refused but leaves its successor alone, as the use of r2 below shows. A
    // reused code is treated more strictly: see reusedCodeWithdrawsItsTokens.
    const Answer replay = refresh(r1, m_server.clientSecret);
    QCOMPARE(replay.status, 400);
    QCOMPARE(replay.body.value("error").toString(), QString("invalid_grant"));
    QCOMPARE(refresh(r2, m_server.clientSecret).status, 200);
    // An empty token counts as an unknown grant, not as a malformed request.
    QCOMPARE(refresh("", m_server.clientSecret).body.value("error").toString(),
             QString("invalid_grant"));
}

void TestDevServer::profile_data()
{
    QTest::addColumn<QString>("authorization"); // %1: a valid access token
    QTest::addColumn<int>("status");
    QTest::newRow("bearer") << "Bearer %1" << 200;
    QTest::newRow("no header") << "" << 401;
    QTest::newRow("other scheme") << "Basic %1" << 401;
    QTest::newRow("lower-case scheme, token glued") << "bearer%1" << 401;
    // The valid token is contained in this one, with an "X" in front, so anything looser than an
    // exact comparison would let it through.
    QTest::newRow("unknown token") << "Bearer X%1" << 401;
}

void TestDevServer::profile()
{
    QFETCH(QString, authorization);
    QFETCH(int, status);
    const Answer pair = tokens(m_server);
    QCOMPARE(pair.status, 200);
    httplib::Headers headers;
    // For the row with the empty text no Authorization header is sent at all, which is not the
    // same as sending an empty one.
    if (!authorization.isEmpty())
        headers.emplace(
            "Authorization",
            authorization.arg(pair.body.value("access_token").toString()).toStdString());
    const auto res = m_server.client()->Get("/api/v1/profile/me", headers);
    QVERIFY(res);
    QCOMPARE(res->status, status);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    // Every refusal, the one for a missing header included, has to name invalid_token in
    // WWW-Authenticate.
    if (status == 200)
        QCOMPARE(body["profile"].toObject()["user"].toObject()["username"].toString(),
                 QString("demo"));
    else
        QVERIFY(res->get_header_value("WWW-Authenticate").find("invalid_token") !=
                std::string::npos);
}

void TestDevServer::collector()
{
    // Drops whatever was recorded before, so that the count of two below is exact. QVERIFY on the
    // result tells only that a reply came, not its status.
    QVERIFY(m_server.client()->Delete("/_dev/hits"));
    const std::string first = "/collect?v=1&t=event&tid=UA-1&cid=Ann%20Lee%26%2B%C3%A9&ec=launcher&"
                              "ea=logged_in&aip=1&ua=Tavrolune%20Launcher";
    const std::string second = "/collect?v=1&t=event&tid=UA-1&cid=demo&ec=launcher&ea=launched_"
                               "game&aip=1&ua=Tavrolune%20Launcher";
    QVERIFY(m_server.client()->Post(first.c_str(), "", "text/plain"));
    QVERIFY(m_server.client()->Post(second.c_str(), "", "text/plain"));
    const QJsonArray hits = m_server.hits();
    QCOMPARE(hits.size(), 2);
    const QJsonObject hit = hits[0].toObject();
    QCOMPARE(hit["method"].toString(), QString("POST"));
    // "/collect?" is nine characters long, so substr(9) leaves the query. It is recorded as sent,
    // still percent-encoded, while "params" holds the decoded values.
    QCOMPARE(hit["query"].toString(), QString::fromStdString(first.substr(9)));
    QCOMPARE(hit["body_length"].toInt(), 0);
    // The parameters are a list of [name, value] pairs, which keeps their order; an object would
    // lose it, and the order is checked here.
    const QJsonArray params = hit["params"].toArray();
    QStringList keys;
    for (const auto &p : params)
        keys << p.toArray()[0].toString();
    QCOMPARE(keys, QStringList({"v", "t", "tid", "cid", "ec", "ea", "aip", "ua"}));
    // Ann%20Lee%26%2B%C3%A9 must decode to "Ann Lee&+é": the encoded "&" does not split the value,
    // "%2B" stays a plus sign, and C3 A9 is one UTF-8 letter.
    QCOMPARE(params[3].toArray()[1].toString(), QString("Ann Lee&+é"));
    QCOMPARE(params[7].toArray()[1].toString(), QString("Tavrolune Launcher"));
    // Index 5 is "ea", counting from v at 0, as in the list of keys above.
    QCOMPARE(hits[1].toObject()["params"].toArray()[5].toArray()[1].toString(),
             QString("launched_game"));
    QVERIFY(m_server.client()->Delete("/_dev/hits"));
    QCOMPARE(m_server.hits().size(), 0);
}

// Publishes a small build with the real tavrolune-publish, serves it from a separate server, and
// compares the manifest and each file byte for byte with what is on disk.
void TestDevServer::updateServer()
{
    QTemporaryDir dir;
    const QString build = dir.path() + "/b";
    // The blank, "%", "#" and "?" in the second name all have a meaning in URLs, so the file can
    // be fetched only if both sides escape and unescape it alike.
    const QMap<QString, QByteArray> files{{"TavroluneLauncher.exe", "L"},
                                          {"data/blank and %#?.bin", QByteArray(70000, 'x')}};
    for (auto it = files.begin(); it != files.end(); ++it) {
        QDir().mkpath(QFileInfo(build + "/" + it.key()).absolutePath());
        // The file object goes out of scope at the end of each round, which flushes and closes it
        // before the publisher reads the build.
        QFile f(build + "/" + it.key());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(it.value());
    }
    // Lies beside the publisher's output directory, as the target for the paths with "..", which
    // must not reach it.
    QFile secret(dir.path() + "/outside.txt");
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not published");
    secret.close();
    QCOMPARE(runProgram(TAVROLUNE_BIN_DIR "/tavrolune-publish", {build, dir.path() + "/out"}), 0);

    DevServer server;
    // Port 0 leaves the choice of a free port to the system; the address actually used is read
    // back through updateUrl().
    QVERIFY(server.start(kDevServer, {"--publish-dir", dir.path() + "/out", "--update-port", "0"}));
    QVERIFY(!server.updateUrl().isEmpty() && server.updateUrl() != server.url());
    httplib::Client client("127.0.0.1", QUrl(server.updateUrl()).port());
    const auto manifest = client.Get("/updates");
    QVERIFY(manifest);
    QCOMPARE(manifest->status, 200);
    QCOMPARE(manifest->get_header_value("Content-Type"), std::string("application/json"));
    QFile published(dir.path() + "/out/current/updates");
    QVERIFY(published.open(QIODevice::ReadOnly));
    QCOMPARE(QByteArray::fromStdString(manifest->body), published.readAll());
    for (auto it = files.begin(); it != files.end(); ++it) {
        const std::string path = ("/build/" + downloadPath("./" + it.key())).toStdString();
        // HEAD has to announce the full size, 1 and 70000 bytes for the two files, and yet send no
        // body.
        const auto head = client.Head(path.c_str());
        QVERIFY(head);
        QCOMPARE(head->status, 200);
        QCOMPARE(head->get_header_value("Content-Length"), std::to_string(it.value().size()));
        QVERIFY(head->body.empty());
        const auto get = client.Get(path.c_str());
        QVERIFY(get);
        QCOMPARE(QByteArray::fromStdString(get->body), it.value());
    }
    // Nothing outside the published build can be reached.
    for (const char *path : {"/build/../updates", "/build/%2e%2e/%2e%2e/%2e%2e/outside.txt",
                             "/build/data", "/build/missing", "/checksums.dat"}) {
        // A folder of the build, such as /build/data, gets the same 404 as a name that does not
        // exist, so folders are not listed.
        const auto res = client.Get(path);
        QVERIFY(res);
        QVERIFY2(res->status == 404, path);
    }
}

// A settings file and its state file beside it, as the demo lays them out.
static QString writeIni(const QTemporaryDir &dir)
{
    QString ini = dir.filePath("devserver.ini");
    QFile file(ini);
    // An empty path tells the caller that the file could not be written.
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("[devserver]\naccount_state=code\n");
    return ini;
}

// Runs two servers one after the other on the same settings file. The second has to know the
// grants and accounts of the first, and also which refresh token was already used up.
void TestDevServer::grantsSurviveRestart()
{
    QTemporaryDir dir;
    const QString ini = writeIni(dir);
    QVERIFY(!ini.isEmpty());
    // The state path is not passed to the server: with --config devserver.ini it keeps its state
    // in devserver.state beside that file.
    const QString state = dir.filePath("devserver.state");
    QString rotatedAway, live, clientId, clientSecret;
    {
        // The braces end the first server's life before the second one starts, so the two never
        // work on the state file at the same time.
        DevServer first;
        // The second DevServer object is given the same id and secret further down, since the
        // grants are presented again under the client they were issued to.
        clientId = first.clientId;
        clientSecret = first.clientSecret;
        QVERIFY(first.start(kDevServer, {"--config", ini}));
        const Answer pair = tokens(first);
        QCOMPARE(pair.status, 200);
        rotatedAway = pair.body.value("refresh_token").toString();
        const Answer rotated = refreshGrant(first, rotatedAway);
        QCOMPARE(rotated.status, 200);
        live = rotated.body.value("refresh_token").toString();
        QVERIFY(QFileInfo::exists(state));
        // Live credentials: the owner alone may read the file.
        const int others =
            int(QFile::permissions(state) & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                             QFileDevice::ReadOther | QFileDevice::WriteOther));
        QCOMPARE(others, 0);
        // Hidden files are listed too, so a temporary file whose name begins with a dot would also
        // show up.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"devserver.ini", "devserver.state"})); // no temporary left over

        // A sign-up made in this run is an account in the next one.
        const auto res = first.client()->Post("/signup", "username=newcomer&password=pw2",
                                              "application/x-www-form-urlencoded");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        // Stopping here is the demo's Ctrl+C: the state is already on disk.
    }
    DevServer second;
    second.clientId = clientId;
    second.clientSecret = clientSecret;
    QVERIFY(second.start(kDevServer, {"--config", ini}));
    QCOMPARE(refreshGrant(second, rotatedAway).status, 400); // rotation holds across runs
    const Answer again = refreshGrant(second, live);
    QCOMPARE(again.status, 200);
    // The new access token must still lead to "demo": the state file keeps whose grant it is, not
    // just the token.
    const auto profile = second.client()->Get(
        "/api/v1/profile/me",
        {{"Authorization", "Bearer " + again.body.value("access_token").toString().toStdString()}});
    QVERIFY(profile);
    QVERIFY(profile->body.find("\"username\":\"demo\"") != std::string::npos);
    QVERIFY(second.codeFor("newcomer", "pw2"));
}

void TestDevServer::damagedStateFile_data()
{
    QTest::addColumn<QByteArray>("content");
    // The first two rows are not valid JSON. The other two are, but "refresh_tokens" does not map
    // each token to a user name given as text, and that has to count as damage too.
    QTest::newRow("cut short") << QByteArray("{\"refresh_tokens\": {\"abc\": \"de");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a list of tokens") << QByteArray("{\"refresh_tokens\": [\"abc\"]}");
    QTest::newRow("a user name that is a number")
        << QByteArray("{\"refresh_tokens\": {\"abc\": 5}}");
}

void TestDevServer::damagedStateFile()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString state = dir.filePath("grants.state");
    QFile file(state);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes the content out before the server reads it, and lets the same object open the
    // new file at this path later on.
    file.close();

    DevServer server;
    // A state file that cannot be used must not keep the server from starting.
    QVERIFY(server.start(kDevServer, {"--state", state}));
    // The notice goes to standard error before the server reports "ready".
    QByteArray err;
    // The macro evaluates this expression repeatedly, and each read returns only the bytes that
    // are new. They are added to err, so a notice that arrives in pieces is still found and is
    // complete for the next check.
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += server.process().readAllStandardError()).contains("starting with no grants"), 5000);
    QVERIFY2(err.contains("the state file " + state.toUtf8() + " cannot be used"), err.constData());
    // The damaged file is kept aside for a look, not overwritten.
    QFile aside(state + ".damaged");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), content);
    // "abc" is the token named in the damaged contents; nothing of such a file may be taken over,
    // not even the part that can be read.
    QCOMPARE(refreshGrant(server, "abc").status, 400);
    // It serves on, and the next grant starts a good file.
    const Answer pair = tokens(server);
    QCOMPARE(pair.status, 200);
    // The path now holds a file the server wrote itself, with the refresh token just issued in it.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(pair.body.value("refresh_token").toString().toUtf8()));
}

void TestDevServer::stopsByItself()
{
    DevServer server;
    QVERIFY(server.start(kDevServer, {"--max-lifetime", "1"}));
    // Nothing asks the server to stop: its lifetime of 1 has to run out within the five seconds,
    // and the end must be an orderly one with exit code 0.
    QVERIFY(server.process().waitForFinished(5000));
    QCOMPARE(server.process().exitCode(), 0);
}

// The guiless main creates no GUI application, so these tests need no display.
QTEST_GUILESS_MAIN(TestDevServer)
#include "test_devserver.moc"
