/*
 * Builds the URLs, form bodies and header value of an OAuth sign-in, and picks the wanted fields
 * out of the JSON answers. Nothing here touches the network or keeps state: each function turns
 * its arguments into a string or an optional. A body from either grant function goes through
 * formEncode(). An answer is meant to pass parseObject() first, and the object it yields then
 * feeds tokensFrom(), oauthError() or usernameFrom().
 */
#include "net/webservice.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QUrl>

namespace webservice
{

QString redirectUri()
{
    // authorizeUrl() and authorizationCodeGrant() both take the address from here, because OAuth
    // wants the same redirect URI in both requests.
    return QStringLiteral("http://localhost:1436/callback");
}

QString authorizeUrl(const QString &site, const QString &clientId)
{
    // The redirect URI stands unencoded in the query, as the service expects it.
    return site + QStringLiteral("/oauth/authorize?client_id=") + clientId +
           QStringLiteral("&redirect_uri=") + redirectUri() +
           QStringLiteral("&response_type=code&state=");
}

QString socialLoginUrl(const QString &site, const QString &provider)
{
    return site + QStringLiteral("/oauth/login/") + provider + QStringLiteral("/?action=launcher");
}

QString signupUrl(const QString &site)
{
    return site + QStringLiteral("/?su=auth_sign-up");
}

QString signinUrl(const QString &site)
{
    return site + QStringLiteral("/?su=auth_sign-in");
}

QString tokenUrl(const QString &site)
{
    return site + QStringLiteral("/oauth/token/");
}

QString profileUrl(const QString &site)
{
    return site + QStringLiteral("/api/v1/profile/me");
}

// The pairs ("a b", "c&d") and ("e", "+") become a+b=c%26d&e=%2B.
QByteArray formEncode(const QList<QPair<QString, QString>> &fields)
{
    QByteArray out;
    for (const auto &field : fields) {
        // Only the first pair finds `out` empty, since even a pair of empty strings leaves a '='.
        if (!out.isEmpty())
            out += '&';
        // Form encoding: unreserved characters stay, a blank becomes '+', the rest %XX.
        out += field.first.toUtf8().toPercentEncoding(" ").replace(' ', '+');
        out += '=';
        // The blank is exempted from the encoding and replaced afterwards; a real '+' is already
        // %2B by then, so the two stay distinct.
        out += field.second.toUtf8().toPercentEncoding(" ").replace(' ', '+');
    }
    return out;
}

QByteArray authorizationCodeGrant(const QString &code, const QString &clientId,
                                  const QString &clientSecret)
{
    return formEncode({{QStringLiteral("code"), code},
                       {QStringLiteral("client_id"), clientId},
                       {QStringLiteral("client_secret"), clientSecret},
                       {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                       {QStringLiteral("redirect_uri"), redirectUri()}});
}

QByteArray refreshGrant(const QString &clientId, const QString &clientSecret,
                        const QString &refreshToken)
{
    return formEncode({{QStringLiteral("client_id"), clientId},
                       {QStringLiteral("client_secret"), clientSecret},
                       {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                       {QStringLiteral("refresh_token"), refreshToken}});
}

QByteArray bearer(const QString &accessToken)
{
    return "Bearer " + accessToken.toUtf8();
}

std::optional<QJsonObject> parseObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // An empty body is a parse error, and a top-level array is valid JSON but refused too. "{}"
    // passes as an empty object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<Tokens> tokensFrom(const QJsonObject &answer)
{
    const QJsonValue access = answer.value(QLatin1String("access_token"));
    const QJsonValue refresh = answer.value(QLatin1String("refresh_token"));
    // A missing key gives an undefined value, which isString() turns down like a number or null.
    // One usable token without the other counts as no answer.
    if (!access.isString() || !refresh.isString() || access.toString().isEmpty() ||
        refresh.toString().isEmpty())
        return std::nullopt;
    return Tokens{access.toString(), refresh.toString()};
}

QString oauthError(const QJsonObject &answer)
{
    const QJsonValue error = answer.value(QLatin1String("error"));
    return error.isString() ? error.toString() : QString();
}

std::optional<QString> usernameFrom(const QJsonObject &profile)
{
    // A missing or mistyped level turns into an empty object, so the chain needs no checks in
    // between and ends in a value that is not a string. An empty name is still returned.
    const QJsonValue name = profile.value(QLatin1String("profile"))
                                .toObject()
                                .value(QLatin1String("user"))
                                .toObject()
                                .value(QLatin1String("username"));
    if (!name.isString())
        return std::nullopt;
    return name.toString();
}

} // namespace webservice
