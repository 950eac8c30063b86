/*
 * Drives the launcher's sign-in end to end: tests click the real buttons, answer the listener over
 * a TCP socket, then check the panels, the saved file and the requests a local fake service
 * recorded. The addresses the launcher opens land in m_urls instead of a browser, and m_fx holds
 * the service, the settings and an app built afresh for each test row. Results reach the window
 * through the event loop, so a test usually polls with a QTRY macro for the panel change first and
 * checks the rest directly. Faults and settings have to be in place before the click that starts
 * the attempt.
 */
#include <QtTest>

#include <QDesktopServices>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextDocument>

#include "core/tokenfile.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/updater/checkupdatesthread.h"
#include "support/launcherfixture.h"
#include "support/postedevents.h"
#include "support/testenv.h"

// The sign-in flow from a button to the welcome panel, against a local web service; the
// browser's redirect is played by a raw socket to 127.0.0.1:1436.
class TestSignIn : public QObject
{
    Q_OBJECT
public slots:
    // Stands in for the player's browser: records every address the launcher opens.
    void openUrl(const QUrl &url) { m_urls << url.toString(); }

private slots:
    // Qt Test calls these four by name: the first two once around the whole run, init() and
    // cleanup() around each test and, for a test with a _data slot, around each row. A row
    // therefore never inherits the app or the recorded addresses of the one before.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void signInWithCode_data();
    void signInWithCode();
    void accountState_data();
    void accountState();
    void codeAndAccountStateTogether();
    void failure_data();
    void failure();
    void missingSetting_data();
    void missingSetting();
    void portHeldByAnotherProgram();
    void tokenFileLinkIsLeftAlone();
    void emptyUserNameIsAName();
    void completionRaisesTheWindow();
    void leavingTheLoaderPanel_data();
    void leavingTheLoaderPanel();
    void noticeTakesTheKeyboard();
    // Qt Test runs the slots in the order they are declared here, so a new test belongs above this
    // one.
    void closingWhileWaitingEndsListener();

private:
    bool redirect(const QByteArray &query);

    LauncherFixture m_fx;
    // Addresses in the order they were opened. init() empties the list, so its size counts what
    // the current row alone has opened.
    QStringList m_urls;
};

// failure() hands this answer and the profile below back to the service before its second attempt,
// because a row may have replaced either one.
static const QByteArray kGoodToken =
    R"({"access_token":"access-1","refresh_token":"refresh-1","token_type":"Bearer"})";
static const QByteArray kGoodProfile = R"({"profile":{"user":{"username":"Player One"}}})";

void TestSignIn::initTestCase()
{
    // The handler is found by its slot name at run time, so openUrl must stay a slot taking a
    // QUrl. Handlers are kept per scheme; with one of the two missing, addresses of that scheme
    // would open in the real browser and be absent from m_urls.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
}

void TestSignIn::cleanupTestCase()
{
    // The registration is global to the process and points at this object, so it is withdrawn
    // while the object still exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestSignIn::init()
{
    m_urls.clear();
    // QVERIFY returns from init() when it fails, so no app is built on a fixture that did not
    // start.
    QVERIFY(m_fx.begin());
    m_fx.app = LauncherFixture::makeApp();
}

void TestSignIn::cleanup()
{
    // The listener is told to stop and given up to 3 seconds to end before the fixture is taken
    // down. One still running would hold the fixed port and spoil the next row. For a thread that
    // never started or has already ended, wait() returns at once.
    m_fx.app->server->abort();
    m_fx.app->server->wait(3000);
    m_fx.end();
}

// Whether a label shows all of its text in the space the window gives it.
static bool textFits(QLabel *label)
{
    handPostedEvents(); // the window lays itself out again from the event loop
    const QRect room = label->contentsRect();
    // A wrapping label has to be measured with wrapping on, or its text would be measured as
    // unbroken lines and seem too wide.
    const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    // The text is laid out within the room's width, but the result is not clipped to it. With a
    // room 300 pixels wide, a single word of 340 gives a needed width of 340 and the check fails;
    // extra wrapped lines show up as height instead.
    const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
    return needed.width() <= room.width() && needed.height() <= room.height();
}

// Whether each of `lines` (a part of the label's text) shows in full across the label, and
// the whole text fits its height. An address is left out of `lines`: it is one word, which
// the label cannot break.
static bool linesFit(QLabel *label, const QStringList &lines)
{
    // When the whole text fits there is nothing more to measure. Otherwise the cause is either
    // height, which fails at once, or width, which is accepted as long as none of the given lines
    // is too wide, leaving the address as the culprit. The layout is already current here, because
    // textFits() has handed out the posted events.
    if (!textFits(label)) {
        const QRect room = label->contentsRect();
        const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        if (label->fontMetrics().boundingRect(room, flags, label->text()).height() > room.height())
            return false;
        // An empty entry, such as the trimmed ending of the "no account" row, has no width and
        // passes.
        for (const QString &line : lines)
            if (label->fontMetrics().boundingRect(room, flags, line).width() > room.width())
                return false;
    }
    return true;
}

// Plays the browser coming back to the loopback redirect URI; true when it got the page.
bool TestSignIn::redirect(const QByteArray &query)
{
    // The waitFor calls block this thread without running its event loop. The page still arrives
    // because the listener answers from its own thread, while the window deals with the outcome
    // once the caller's QTRY check runs the loop.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
    if (!socket.waitForConnected(3000))
        return false;
    // The query goes into the request line untouched, so a caller has to percent-encode it where
    // needed.
    socket.write("GET /callback?" + query + " HTTP/1.1\r\nHost: localhost:1436\r\n\r\n");
    socket.waitForBytesWritten(3000);
    QByteArray reply;
    // The page may come in several pieces, so they are gathered until the listener closes the
    // connection or stays silent for a second.
    while (socket.waitForReadyRead(1000))
        reply += socket.readAll();
    return reply.startsWith("HTTP/1.0 200 OK\n");
}

void TestSignIn::signInWithCode_data()
{
    // The button column holds a widget's object name, and the page column is what follows the
    // service's base address.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("page");
    QTest::newRow("Login") << "loginButton"
                           << "/oauth/authorize?client_id=" + FakeWebService::kClientId +
                                  "&redirect_uri=http://localhost:1436/callback&response_type="
                                  "code&state=";
    QTest::newRow("Google") << "googleAuthButton"
                            << "/oauth/login/google/?action=launcher";
    QTest::newRow("Facebook") << "facebookAuthButton"
                              << "/oauth/login/facebook/?action=launcher";
    QTest::newRow("Discord") << "discordAuthButton"
                             << "/oauth/login/discord/?action=launcher";
}

void TestSignIn::signInWithCode()
{
    QFETCH(QString, button);
    QFETCH(QString, page);
    QVERIFY(!m_fx.app->loginWidget->isHidden());

    // findChild() gives null for an unknown name, so the names in the table must match the object
    // names in the window.
    m_fx.app->findChild<QPushButton *>(button)->click();
    // The address is opened within the click itself, so no waiting is needed. Comparing the whole
    // list also proves that nothing else was opened.
    QCOMPARE(m_urls, QStringList{m_fx.service->baseUrl() + page});
    QVERIFY(m_fx.app->loginWidget->isHidden());
    QVERIFY(!m_fx.app->loaderWidget->isHidden());
    QVERIFY(m_fx.app->spinner->isSpinning());
    QCOMPARE(m_fx.app->size(), QSize(400, 400));
    QVERIFY(m_fx.app->server->isRunning());

    // The value is sent already encoded to show that the listener does not decode it: "the%2Bcode"
    // arrives as is, and form-encoding then turns its percent sign into %25, which gives
    // "the%252Bcode" in the token request below.
    QVERIFY(redirect("code=the%2Bcode"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
    QVERIFY(m_fx.app->loaderWidget->isHidden());
    QVERIFY(!m_fx.app->spinner->isSpinning());
    QCOMPARE(m_fx.app->size(), QSize(460, 598));
    QCOMPARE(m_fx.app->welcomelabel->text(), QStringLiteral("Welcome, Player One"));
    QVERIFY(m_fx.app->authorized);
    QCOMPARE(m_fx.app->access_token, std::optional<QString>("access-1"));
    QCOMPARE(m_fx.app->username, std::optional<QString>("Player One"));

    // The code goes to the token endpoint as the listener took it, form-encoded.
    QCOMPARE(m_fx.service->tokenRequests(),
             QList<QByteArray>{"code=the%252Bcode&client_id=" + FakeWebService::kClientId.toUtf8() +
                               "&client_secret=" + FakeWebService::kClientSecret.toUtf8() +
                               "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F"
                               "localhost%3A1436%2Fcallback"});
    QCOMPARE(m_fx.service->profileAuthorizations(), QList<QByteArray>{"Bearer access-1"});

    // refresh.dat: the refresh token sealed on line 1, the name on line 2.
    const auto lines = tokenfile::readLines(tokenfile::path());
    QVERIFY(lines);
    QCOMPARE(lines->size(), 2);
    // Two checks belong together here: the line must differ from the plain token, and
    // tokenFromLine() must still get the token back from it.
    QVERIFY(lines->at(0) != QLatin1String("refresh-1"));
    QCOMPARE(tokenfile::tokenFromLine(lines->at(0)), QStringLiteral("refresh-1"));
    QCOMPARE(lines->at(1), QStringLiteral("Player One"));

    const auto hits = m_fx.service->hits();
    QCOMPARE(hits.size(), 1);
    // The space in the name must be sent as %20, and the ampersands on both sides make sure the
    // values are matched whole.
    QVERIFY2(hits[0].target.contains("&cid=Player%20One&ec=launcher&ea=logged_in&"),
             hits[0].target.constData());
    QVERIFY(m_fx.app->lastNotice().isEmpty());
}

void TestSignIn::accountState_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("path");
    // The expected label is before, the address, then after. The line breaks keep the address on a
    // line of its own, so the text around it can be measured separately by linesFit().
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("no account") << QByteArray("state=notfound") << "/?su=auth_sign-up"
                                << "No user found, please register at\n"
                                << QString();
    QTest::newRow("account with that e-mail")
        << QByteArray("state=pleaselogin") << "/?su=auth_sign-in"
        << "User with provided email is found, please login at\n"
        << "\nand bind your social profile";
}

void TestSignIn::accountState()
{
    QFETCH(QByteArray, query);
    QFETCH(QString, path);
    QFETCH(QString, before);
    QFETCH(QString, after);
    m_fx.app->googleAuthButton->click();
    QCOMPARE(m_urls.size(), 1);

    // The request is written by hand rather than through redirect(), so no page is awaited or
    // checked. The buffered bytes may not leave until the QTRY check below runs the event loop.
    QTcpSocket browser;
    browser.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
    QVERIFY(browser.waitForConnected(3000));
    browser.write("GET /callback?" + query + " HTTP/1.1\r\nHost: localhost:1436\r\n\r\n");
    const QString url = m_fx.service->baseUrl() + path;
    QTRY_COMPARE(m_urls.size(), 2);
    QCOMPARE(m_urls.last(), url);
    QCOMPARE(m_fx.app->waitinglabel->text(), before + url + after);
    QVERIFY(!m_fx.app->loaderWidget->isHidden());
    // The loader panel stays up to show the message, but its spinner stops because nothing is
    // being waited for any more.
    QVERIFY(!m_fx.app->spinner->isSpinning());
    QCOMPARE(m_fx.app->size(), QSize(400, 400));
    // The message stays readable on the 400-wide panel, where the player may stay a while.
    QVERIFY2(linesFit(m_fx.app->waitinglabel, {before.trimmed(), after.trimmed()}),
             qPrintable(m_fx.app->waitinglabel->text()));
    QVERIFY(!m_fx.app->authorized);
    // Without a code in the query there is nothing to exchange, so the token endpoint must not be
    // called.
    QVERIFY(m_fx.service->tokenRequests().isEmpty());
}

void TestSignIn::codeAndAccountStateTogether()
{
    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c4&state=pleaselogin"));
    // The sign-in completes first; then the account state's page opens as well.
    QTRY_COMPARE(m_urls.size(), 2);
    // These are checked without polling: the second address opens only after the sign-in is
    // complete, so the panel must have changed by now.
    QVERIFY(!m_fx.app->buttonsWidget->isHidden());
    QVERIFY(m_fx.app->loaderWidget->isHidden());
    QVERIFY(m_fx.app->authorized);
    QCOMPARE(m_urls.last(), m_fx.service->baseUrl() + "/?su=auth_sign-in");
    QVERIFY(m_fx.app->waitinglabel->text().startsWith("User with provided email is found"));
    QVERIFY(!m_fx.app->spinner->isSpinning());
    // The code is taken up to the end of the query, so "c4&state=pleaselogin" is sent on as one
    // value, with & encoded as %26 and = as %3D.
    QVERIFY(m_fx.service->tokenRequests().value(0).startsWith("code=c4%26state%3Dpleaselogin&"));
}

// Which step of the sign-in a failure() row breaks. The table carries it as an int, and only the
// two answer faults use the row's status and body; the others fill in 0 and an empty array.
enum Fault {
    TokenEndpointDown,
    TokenAnswer,
    ProfileAnswer,
    TokenFileUnwritable,
};

void TestSignIn::failure_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Only a part of the expected message, so the rest of the wording can change without breaking
    // the row.
    QTest::addColumn<QString>("notice");
    QTest::newRow("token endpoint unreachable")
        << int(TokenEndpointDown) << 0 << QByteArray() << "Could not connect";
    QTest::newRow("token answer without a refresh token")
        << int(TokenAnswer) << 200 << QByteArray(R"({"access_token":"a"})") << "no tokens";
    QTest::newRow("token answer not JSON")
        << int(TokenAnswer) << 502 << QByteArray("<html>bad gateway</html>") << "HTTP status 502";
    // The service's OAuth code chooses the words; the code itself is never shown.
    QTest::newRow("code refused") << int(TokenAnswer) << 400
                                  << QByteArray(R"({"error":"invalid_grant"})")
                                  << "did not accept the sign-in";
    QTest::newRow("client refused")
        << int(TokenAnswer) << 401 << QByteArray(R"({"error":"invalid_client"})")
        << "client settings";
    QTest::newRow("profile request fails")
        << int(ProfileAnswer) << 500 << QByteArray("oops") << "user name";
    QTest::newRow("profile without a user name")
        << int(ProfileAnswer) << 200 << QByteArray(R"({"profile":{"user":{}}})") << "user name";
    QTest::newRow("token file cannot be written")
        << int(TokenFileUnwritable) << 0 << QByteArray() << "refresh.dat";
}

void TestSignIn::failure()
{
    QFETCH(int, fault);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, notice);

    if (fault == TokenEndpointDown) {
        // Listening without a port number lets the system pick a free one, and closing again
        // leaves an address where connections are refused. The number has to be read before
        // close(), since serverPort() gives 0 afterwards.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        m_fx.service->writeSettings(*m_fx.install, dead, m_fx.service->baseUrl());
    } else if (fault == TokenAnswer) {
        m_fx.service->setTokenAnswer(status, body);
    } else if (fault == ProfileAnswer) {
        m_fx.service->setProfileAnswer(status, body);
    } else {
        // A directory in the file's place: the write cannot replace it.
        QVERIFY(QDir().mkdir(tokenfile::kFileName));
    }
    // Taken after the fault is set up, so a directory standing in for the token file belongs to
    // the expected state. Hidden entries are included, so a leftover temporary file would show up
    // whatever its name.
    const QStringList before =
        QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c1"));
    // The click hid the login panel, so its return marks the end of the failed attempt and the
    // checks below need no polling.
    QTRY_VERIFY(!m_fx.app->loginWidget->isHidden());
    QVERIFY(m_fx.app->loaderWidget->isHidden());
    QVERIFY(m_fx.app->buttonsWidget->isHidden());
    QVERIFY(!m_fx.app->spinner->isSpinning());
    QVERIFY(!m_fx.app->authorized);
    QVERIFY(!m_fx.app->access_token);
    QVERIFY(!m_fx.app->username);
    QVERIFY2(m_fx.app->lastNotice().contains(notice), qPrintable(m_fx.app->lastNotice()));
    QVERIFY2(!m_fx.app->lastNotice().contains(QLatin1String("invalid_")),
             qPrintable(m_fx.app->lastNotice()));
    QCOMPARE(m_fx.app->waitinglabel->text(), QStringLiteral("Waiting for the login..."));
    // Nothing written: no token file, no temporary file left behind.
    QVERIFY(!tokenfile::exists());
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             before);
    QVERIFY(m_fx.service->hits().isEmpty());

    // The player can try again at once, and this time it works.
    if (m_fx.app->noticeBox())
        m_fx.app->noticeBox()->done(0);
    // Settings and both answers are put back whichever fault the row used, so one retry path
    // serves all rows. Only the directory needs a case of its own.
    m_fx.service->writeSettings(*m_fx.install);
    m_fx.service->setTokenAnswer(200, kGoodToken);
    m_fx.service->setProfileAnswer(200, kGoodProfile);
    if (fault == TokenFileUnwritable)
        QVERIFY(QDir().rmdir(tokenfile::kFileName));
    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c2"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
    QVERIFY(m_fx.app->authorized);
    QVERIFY(tokenfile::exists());
    // One hit after two attempts: the failed one reported nothing.
    QCOMPARE(m_fx.service->hits().size(), 1);
}

void TestSignIn::missingSetting_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // empty: left out
    QTest::newRow("no SITE_ENDPOINT") << "SITE_ENDPOINT" << QString();
    QTest::newRow("SITE_ENDPOINT over plain http to a remote host") << "SITE_ENDPOINT"
                                                                    << "http://example.com";
    QTest::newRow("client_id malformed") << "client_id"
                                         << "short";
    QTest::newRow("no client_secret") << "client_secret" << QString();
    QTest::newRow("SITE_ENDPOINT that looks like markup") << "SITE_ENDPOINT"
                                                          << "<b>https://example.com</b>";
}

void TestSignIn::missingSetting()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    // Starts from three good settings, swaps in the row's value for its key, then drops entries
    // left empty. The "no client_secret" row thus writes only SITE_ENDPOINT and client_id.
    QList<QPair<QString, QString>> values{{"SITE_ENDPOINT", m_fx.service->baseUrl()},
                                          {"client_id", FakeWebService::kClientId},
                                          {"client_secret", FakeWebService::kClientSecret}};
    for (auto &v : values)
        if (v.first == key)
            v.second = value;
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const auto &v) { return v.second.isEmpty(); }),
                 values.end());
    m_fx.install->writeSettings(values);

    // One button for the direct login and one for a social login, since both have to check the
    // settings first. The first box is still open at the second click, but click() acts on the
    // button directly and is not held back by it.
    for (QPushButton *button : {m_fx.app->loginButton, m_fx.app->googleAuthButton}) {
        button->click();
        QVERIFY2(m_fx.app->lastNotice().contains(key), qPrintable(m_fx.app->lastNotice()));
        // The box shows the message as written: a value quoted in it is never taken for markup.
        QVERIFY(m_fx.app->noticeBox());
        // The object name Qt itself gives to the text label inside a QMessageBox.
        const auto *shown = m_fx.app->noticeBox()->findChild<QLabel *>("qt_msgbox_label");
        QVERIFY(shown);
        QCOMPARE(shown->text(), m_fx.app->lastNotice());
        // A label left on automatic format decides by mightBeRichText(), so the text must either
        // be marked plain or not look like markup to that test.
        QVERIFY(shown->textFormat() == Qt::PlainText || !Qt::mightBeRichText(shown->text()));
        QVERIFY(!m_fx.app->loginWidget->isHidden());
        QVERIFY(m_fx.app->loaderWidget->isHidden());
        QVERIFY(m_urls.isEmpty());
        QVERIFY(!m_fx.app->server->isRunning());
    }
}

void TestSignIn::portHeldByAnotherProgram()
{
    QTcpServer other;
    // Holding the port first makes the launcher's own attempt to listen fail. That outcome is
    // known before click() returns, so the checks below follow without polling.
    QVERIFY(other.listen(QHostAddress::LocalHost, ListeningThread::kPort));
    m_fx.app->loginButton->click();
    // The browser is not sent anywhere; the loader panel says why.
    QVERIFY(m_urls.isEmpty());
    QVERIFY(!m_fx.app->loaderWidget->isHidden());
    QVERIFY(!m_fx.app->spinner->isSpinning());
    QVERIFY(m_fx.app->waitinglabel->text().contains(QLatin1String("1436")));
    // A few words in the label; the reason and what to do are in the box.
    QVERIFY(m_fx.app->waitinglabel->text().size() < m_fx.app->lastNotice().size());
    // Readable in full on the 400 by 400 panel, not cut off at its edges.
    QCOMPARE(m_fx.app->size(), QSize(400, 400));
    QVERIFY2(textFits(m_fx.app->waitinglabel), qPrintable(m_fx.app->waitinglabel->text()));
    QVERIFY(m_fx.app->lastNotice().contains(QLatin1String("1436")));
    QVERIFY(m_fx.app->noticeBox());
    // Dismissing the message leads back to the login panel.
    m_fx.app->noticeBox()->done(0);
    QTRY_VERIFY(!m_fx.app->loginWidget->isHidden());
    QVERIFY(m_fx.app->loaderWidget->isHidden());
    QCOMPARE(m_fx.app->waitinglabel->text(), QStringLiteral("Waiting for the login..."));

    // The port has to be free before the second click, which must then work in the same app
    // without a restart.
    other.close();
    m_fx.app->loginButton->click();
    QCOMPARE(m_urls.size(), 1);
    QVERIFY(redirect("code=c3"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
}

void TestSignIn::tokenFileLinkIsLeftAlone()
{
    // A dangling link in the token file's place: the sign-in must not create its target.
    QTemporaryDir outside;
    const QString target = outside.filePath("created-outside.dat");
    // The link sits in the working directory but points into a temporary directory elsewhere, at a
    // file that does not exist.
    QVERIFY(QFile::link(target, tokenfile::kFileName));
    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c5"));
    QTRY_VERIFY(!m_fx.app->loginWidget->isHidden());
    QVERIFY(!m_fx.app->authorized);
    QVERIFY2(m_fx.app->lastNotice().contains(tokenfile::path()),
             qPrintable(m_fx.app->lastNotice()));
    QVERIFY(!QFileInfo::exists(target));
    // symLinkTarget() is empty for an ordinary file, so this also shows that the link was not
    // replaced by one.
    QCOMPARE(QFileInfo(tokenfile::kFileName).symLinkTarget(), target);
    QVERIFY(m_fx.service->hits().isEmpty());
}

void TestSignIn::emptyUserNameIsAName()
{
    // The name is present but empty, which counts as success. The "profile without a user name"
    // row in failure_data() lacks the key altogether and must fail.
    m_fx.service->setProfileAnswer(200, R"({"profile":{"user":{"username":""}}})");
    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c6"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
    QVERIFY(m_fx.app->authorized);
    // The comparison needs an optional that holds an empty string; one holding nothing would not
    // be equal.
    QCOMPARE(m_fx.app->username, std::optional<QString>(QString()));
    QCOMPARE(m_fx.app->welcomelabel->text(), QStringLiteral("Welcome, "));
    const auto lines = tokenfile::readLines(tokenfile::path());
    QVERIFY(lines);
    // The first line is compared with itself, so what this tests is that there are exactly two
    // lines and that the second is empty. Reading must not drop the empty last line.
    QCOMPARE(*lines, (QStringList{lines->at(0), QString()}));
    QCOMPARE(tokenfile::tokenFromLine(lines->at(0)), QStringLiteral("refresh-1"));
    QVERIFY(m_fx.app->lastNotice().isEmpty());
}

void TestSignIn::completionRaisesTheWindow()
{
    m_fx.app->loginButton->click();
    // The browser comes to the front meanwhile.
    QWidget browser;
    browser.setWindowTitle(QStringLiteral("browser"));
    browser.show();
    browser.activateWindow();
    // Without this wait the launcher might never have lost its place as the active window, and the
    // final check would prove nothing.
    QVERIFY(QTest::qWaitForWindowActive(&browser));
    QVERIFY(redirect("code=c7"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
    // Activation comes back from the window system later, hence the polling. The cast gives both
    // sides the same type, as QCOMPARE requires.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(m_fx.app));
}

// Both ways off the loader panel without an answer: the player's Escape, and the time limit.
void TestSignIn::leavingTheLoaderPanel_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Escape") << true;
    QTest::newRow("no answer within the time limit") << false;
}

void TestSignIn::leavingTheLoaderPanel()
{
    QFETCH(bool, escape);
    // The Escape row keeps the normal limit, so the key press is what ends the wait; the other row
    // shortens it to 100 ms. It is set before the click that begins the wait.
    m_fx.app->setSignInTimeLimit(escape ? LauncherApp::kSignInTimeLimitMs : 100);
    m_fx.app->googleAuthButton->click();
    QVERIFY(!m_fx.app->loaderWidget->isHidden());
    QVERIFY(m_fx.app->server->isRunning());
    if (escape) {
        QTest::keyClick(m_fx.app, Qt::Key_Escape);
        // Leaving by choice needs no explanation, so Escape raises no notice, whereas running out
        // of time does.
        QVERIFY(m_fx.app->lastNotice().isEmpty());
    }
    QTRY_VERIFY(!m_fx.app->loginWidget->isHidden());
    QVERIFY(m_fx.app->loaderWidget->isHidden());
    QVERIFY(!m_fx.app->spinner->isSpinning());
    QCOMPARE(m_fx.app->waitinglabel->text(), QStringLiteral("Waiting for the login..."));
    QVERIFY(!m_fx.app->server->isRunning());
    if (!escape)
        QVERIFY2(m_fx.app->lastNotice().contains("stopped waiting"),
                 qPrintable(m_fx.app->lastNotice()));
    // The port is free again...
    {
        // The inner block closes the probe at its end; otherwise it would hold the port against
        // the next attempt.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, ListeningThread::kPort));
    }
    // ...and the next attempt works.
    if (m_fx.app->noticeBox())
        m_fx.app->noticeBox()->done(0);
    // The 100 ms limit must not carry over, or it could cut the second attempt short.
    m_fx.app->setSignInTimeLimit(LauncherApp::kSignInTimeLimitMs);
    m_fx.app->loginButton->click();
    QVERIFY(redirect("code=c8"));
    QTRY_VERIFY(!m_fx.app->buttonsWidget->isHidden());
}

void TestSignIn::noticeTakesTheKeyboard()
{
    QVERIFY(QTest::qWaitForWindowExposed(m_fx.app));
    // Puts the focus where a stray Return would do harm: with the login button focused, it could
    // start a sign-in.
    m_fx.app->loginButton->setFocus();
    // Emitting the updater's signal directly raises a notice without any update check. The box is
    // looked up on the next line, so the handler must show it without blocking in exec().
    emit m_fx.app->updatebuild->check_failed_signal(QStringLiteral("The update server is away."));
    QMessageBox *box = m_fx.app->noticeBox();
    QVERIFY(box);
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QTRY_VERIFY(box->isActiveWindow());
    // An active box is not enough: the widget that receives the keys must also lie inside it.
    QVERIFY(QApplication::focusWidget() && box->isAncestorOf(QApplication::focusWidget()));
    // Return goes to the box, never to Login behind it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(!m_fx.app->noticeBox());
    QVERIFY(!m_fx.app->loginWidget->isHidden());
    QVERIFY(m_urls.isEmpty());
    QVERIFY(!m_fx.app->server->isRunning());
}

// Runs last: shutting a controller down cancels the process's HTTP requests for good.
void TestSignIn::closingWhileWaitingEndsListener()
{
    m_fx.app->discordAuthButton->click();
    QVERIFY(m_fx.app->server->isRunning());
    // This connection never sends a byte, so a listener stuck waiting for its request would keep
    // shutdown() from succeeding.
    QTcpSocket idle; // a speculative connection the browser left open
    idle.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
    QVERIFY(idle.waitForConnected(3000));
    QVERIFY(m_fx.app->shutdown(1500));
    // isFinished() is true only for a thread that ran and ended, so it says more than a negated
    // isRunning(). The wait in cleanup() then returns at once.
    QVERIFY(m_fx.app->server->isFinished());
}

// Supplies main() with an application object and runs the slots. The .moc include has to follow
// the class, because Q_OBJECT is used in a source file and the generated code needs the full
// definition.
QTEST_MAIN(TestSignIn)
#include "test_signin.moc"
