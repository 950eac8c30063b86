#pragma once

#include <QString>

#include "core/result.h"
#include "core/settings.h"

// The last steps of a sign-in, after the code exchange gave both tokens: ask the profile
// endpoint for the user name and keep the refresh token and the name in the token file. Runs
// on the caller's thread; the window only shows what it returns.
class SignInCompletion
{
public:
    // The profile request gives up after this long; the GUI thread waits for it.
    static constexpr int kProfileTimeoutSeconds = 20;

    SignInCompletion(Settings::WebCredentials credentials, QString tokenFile);

    // The user name as the profile gave it (possibly empty), once the token file holds the
    // refresh token and that name. On failure nothing was written.
    Result<QString> complete(const QString &accessToken, const QString &refreshToken) const;

private:
    Settings::WebCredentials m_credentials;
    QString m_tokenFile;
};
