#include "functional/authenticator/signincompletion.h"

#include "core/tokenfile.h"
#include "net/httpclient.h"
#include "net/webservice.h"

SignInCompletion::SignInCompletion(Settings::WebCredentials credentials, QString tokenFile)
    : m_credentials(std::move(credentials)), m_tokenFile(std::move(tokenFile))
{
}

Result<QString> SignInCompletion::complete(const QString &accessToken,
                                           const QString &refreshToken) const
{
    HttpOptions options;
    options.authorization = webservice::bearer(accessToken);
    options.totalTimeoutSeconds = kProfileTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer =
        http.get(webservice::profileUrl(m_credentials.site), options);
    if (!answer.ok())
        return Error{ErrorCode::ServiceRequestFailed, {}, {}}.because(*answer.failure);
    const auto profile = webservice::parseObject(answer.body);
    const auto name = profile ? webservice::usernameFrom(*profile) : std::nullopt;
    // An empty name is a name: the service may know the player by e-mail alone.
    if (!name)
        return Error{ErrorCode::SignInNoUserName, QString::number(answer.status), {}};

    // Written atomically: a failed write leaves no half-written file behind.
    const Status written = tokenfile::write(m_tokenFile, refreshToken, *name);
    if (!written)
        return written.error();
    return *name;
}
