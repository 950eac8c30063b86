#include "functional/authenticator/authenticationthread.h"

#include <QRegularExpression>

#include "core/settings.h"
#include "net/httpclient.h"
#include "net/webservice.h"

AuthenticationThread::AuthenticationThread() = default;

void AuthenticationThread::fail(const QString &reason)
{
    m_failure = reason;
    emit failed_signal(reason);
}

void AuthenticationThread::run(const QString &code)
{
    m_failure.clear();
    const Settings settings = Settings::load();
    for (const Settings::Value &v :
         {settings.siteEndpoint(), settings.clientId(), settings.clientSecret()})
        if (!v.ok())
            return fail(v.error);

    HttpOptions options;
    options.totalTimeoutSeconds = kTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer =
        http.postForm(webservice::tokenUrl(settings.siteEndpoint().value),
                      webservice::authorizationCodeGrant(code, settings.clientId().value,
                                                         settings.clientSecret().value),
                      options);
    if (!answer.ok())
        return fail(answer.error);

    // The answer is read whatever its status; it is never written out, since it holds tokens.
    const auto object = webservice::parseObject(answer.body);
    const auto tokens = object ? webservice::tokensFrom(*object) : std::nullopt;
    if (!tokens) {
        // Only a plain error code from the service is repeated to the player.
        static const QRegularExpression plainCode(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
        QString error = object ? webservice::oauthError(*object) : QString();
        if (!plainCode.match(error).hasMatch())
            error.clear();
        return fail(
            error.isEmpty()
                ? QStringLiteral("The sign-in service gave no tokens (HTTP status %1).")
                      .arg(answer.status)
                : QStringLiteral("The sign-in service refused the sign-in (%1).").arg(error));
    }
    emit finished_signal(tokens->accessToken, tokens->refreshToken);
}
