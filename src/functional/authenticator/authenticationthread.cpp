/*
 * Exchanges an authorization code for tokens in one blocking pass: load the web credentials, post
 * the grant, parse the answer. Each step that fails stores its reason in m_failure and returns
 * without a signal, so a caller checks failure() after run().
 */
#include "functional/authenticator/authenticationthread.h"

#include "core/settings.h"
#include "net/httpclient.h"
#include "net/webservice.h"

AuthenticationThread::AuthenticationThread() = default;

void AuthenticationThread::run(const QString &code)
{
    // Without this, an earlier run's error would still show after a success.
    m_failure.reset();
    const auto credentials = Settings::load().webCredentials();
    if (!credentials) {
        m_failure = credentials.error();
        return;
    }

    HttpOptions options;
    options.totalTimeoutSeconds = kTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer = http.postForm(
        webservice::tokenUrl(credentials->site),
        webservice::authorizationCodeGrant(code, credentials->clientId, credentials->clientSecret),
        options);
    if (!answer.ok()) {
        m_failure = Error{ErrorCode::ServiceRequestFailed, {}, {}}.because(*answer.failure);
        return;
    }

    // The answer is read whatever its status; it is never written out, since it holds tokens.
    const auto object = webservice::parseObject(answer.body);
    // An unparsable body leaves object empty, so it is tested before each dereference.
    const auto tokens = object ? webservice::tokensFrom(*object) : std::nullopt;
    if (!tokens) {
        const QString refusal = object ? webservice::oauthError(*object) : QString();
        // A refusal named by the service is preferred; otherwise the HTTP status is the only clue
        // reported.
        m_failure = refusal.isEmpty()
                        ? Error{ErrorCode::SignInNoTokens, QString::number(answer.status), {}}
                        : Error{ErrorCode::SignInRefused, refusal, {}};
        return;
    }
    emit finished_signal(tokens->accessToken, tokens->refreshToken);
}
