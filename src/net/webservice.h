#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// What the launcher sends to the platform's web service and what it reads back. Every path is
// appended to the SITE_ENDPOINT base URL.
namespace webservice
{

// The loopback redirect URI: the browser comes back to the launcher's listener here.
QString redirectUri();

QString authorizeUrl(const QString &site, const QString &clientId);
// provider: "google", "facebook" or "discord".
QString socialLoginUrl(const QString &site, const QString &provider);
QString signupUrl(const QString &site);
QString signinUrl(const QString &site);
QString tokenUrl(const QString &site);
QString profileUrl(const QString &site);

// application/x-www-form-urlencoded, fields in the given order.
QByteArray formEncode(const QList<QPair<QString, QString>> &fields);

QByteArray authorizationCodeGrant(const QString &code, const QString &clientId,
                                  const QString &clientSecret);
QByteArray refreshGrant(const QString &clientId, const QString &clientSecret,
                        const QString &refreshToken);
QByteArray bearer(const QString &accessToken);

// Reads a JSON object; nothing when the text is not one.
std::optional<QJsonObject> parseObject(const QByteArray &body);

// The pair of tokens of a token endpoint answer, when both are non-empty strings.
struct Tokens {
    QString accessToken;
    QString refreshToken;
};
std::optional<Tokens> tokensFrom(const QJsonObject &answer);

// The OAuth error code of an answer ("invalid_grant", ...), or a null string.
QString oauthError(const QJsonObject &answer);

// profile.user.username, when present as a string.
std::optional<QString> usernameFrom(const QJsonObject &profile);

} // namespace webservice
