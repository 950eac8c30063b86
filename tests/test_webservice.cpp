/*
 * Checks the strings the launcher exchanges with the web service, without any network traffic. The
 * tables for addresses and request bodies call the webservice functions while their rows are
 * built, so their test slots only compare two finished values. The table for answers holds raw
 * JSON instead, which its test slot parses and passes to each of the extracting functions.
 */
#include <QtTest>

#include "net/webservice.h"

class TestWebService : public QObject
{
    Q_OBJECT
private slots:
    void pages_data();
    void pages();
    void grants_data();
    void grants();
    void answers_data();
    void answers();
};

// Has no trailing slash, since the expected paths begin with one.
static const QString kSite = QStringLiteral("https://site.example");
// Letters and digits only, so the id reads the same in a URL whether or not it is encoded.
static const QString kId = QStringLiteral("abcdefghijABCDEFGHIJ0123456789abcdefghij");

void TestWebService::pages_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    // The redirect address stays unencoded in this page address, whereas the code grant below
    // carries the same address percent-encoded. The state parameter is present but empty.
    QTest::newRow("authorize, redirect unencoded")
        << webservice::authorizeUrl(kSite, kId)
        << kSite + "/oauth/authorize?client_id=" + kId +
               "&redirect_uri=http://localhost:1436/callback&response_type=code&state=";
    QTest::newRow("google") << webservice::socialLoginUrl(kSite, "google")
                            << kSite + "/oauth/login/google/?action=launcher";
    QTest::newRow("facebook") << webservice::socialLoginUrl(kSite, "facebook")
                              << kSite + "/oauth/login/facebook/?action=launcher";
    QTest::newRow("discord") << webservice::socialLoginUrl(kSite, "discord")
                             << kSite + "/oauth/login/discord/?action=launcher";
    QTest::newRow("sign-up") << webservice::signupUrl(kSite) << kSite + "/?su=auth_sign-up";
    QTest::newRow("sign-in") << webservice::signinUrl(kSite) << kSite + "/?su=auth_sign-in";
    QTest::newRow("token") << webservice::tokenUrl(kSite) << kSite + "/oauth/token/";
    QTest::newRow("profile") << webservice::profileUrl(kSite) << kSite + "/api/v1/profile/me";
}

void TestWebService::pages()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(url, expected);
}

void TestWebService::grants_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    // The code contains characters that have a meaning in a form body. "+" becomes %2B and "/"
    // becomes %2F, while the "%" of the existing "%2F" becomes %25, giving %252F, so the server
    // decodes back exactly the code that was passed in.
    QTest::newRow("code grant, fields in order, redirect encoded")
        << webservice::authorizationCodeGrant("a+b/c%2F", "id", "secret")
        << QByteArray("code=a%2Bb%2Fc%252F&client_id=id&client_secret=secret&grant_type="
                      "authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1436%2Fcallback");
    // The blank becomes "+". The "&" and "=" become %26 and %3D; left as they are, they would end
    // the token at "tok en" and add a field named x.
    QTest::newRow("refresh grant, blank and ampersand")
        << webservice::refreshGrant("id", "secret", "tok en&x=1")
        << QByteArray("client_id=id&client_secret=secret&grant_type=refresh_token&refresh_token="
                      "tok+en%26x%3D1");
    QTest::newRow("bearer") << webservice::bearer("abc") << QByteArray("Bearer abc");
}

void TestWebService::grants()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QCOMPARE(body, expected);
}

void TestWebService::answers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("hasTokens");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("username"); // null: no user name
    QTest::newRow("both tokens") << QByteArray(R"({"access_token":"a","refresh_token":"r"})")
                                 << true << QString() << QString();
    // One token alone counts as none. It is not an error either, as the error text comes only from
    // the answer's own field.
    QTest::newRow("access only") << QByteArray(R"({"access_token":"a"})") << false << QString()
                                 << QString();
    // The number 1 is not converted to text, so the pair is refused although both keys exist.
    QTest::newRow("token not a string") << QByteArray(R"({"access_token":1,"refresh_token":"r"})")
                                        << false << QString() << QString();
    QTest::newRow("oauth error") << QByteArray(R"({"error":"invalid_grant"})") << false
                                 << QString("invalid_grant") << QString();
    // The name must come back untouched: its outer blanks are not trimmed, and "%1", which
    // QString::arg would treat as a placeholder, stays as it is.
    QTest::newRow("profile") << QByteArray(R"({"profile":{"user":{"username":" Ann %1 "}}})")
                             << false << QString() << QString(" Ann %1 ");
    QTest::newRow("profile without user")
        << QByteArray(R"({"profile":{}})") << false << QString() << QString();
}

// All three extracting functions run on every row's object, so an error answer must also yield no
// tokens, and a profile no error.
void TestWebService::answers()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, hasTokens);
    QFETCH(QString, error);
    QFETCH(QString, username);
    const auto object = webservice::parseObject(json);
    QVERIFY(object);
    QCOMPARE(bool(webservice::tokensFrom(*object)), hasTokens);
    QCOMPARE(webservice::oauthError(*object), error);
    const auto name = webservice::usernameFrom(*object);
    // The test is isNull and not isEmpty, so a row could also expect a user name that is present
    // but empty.
    QCOMPARE(bool(name), !username.isNull());
    if (name)
        QCOMPARE(*name, username);
    // A JSON array is valid JSON but not an object, so it is refused just like text that does not
    // parse.
    QVERIFY(!webservice::parseObject("[1,2]"));
    QVERIFY(!webservice::parseObject("not json"));
}

QTEST_GUILESS_MAIN(TestWebService)
#include "test_webservice.moc"
