#include "TavroluneLauncher/launcherapp.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include "core/settings.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "net/httpclient.h"
#include "net/webservice.h"

// Sign-in: the browser round trip and the code exchange.

namespace
{
// The profile request gives up after this long; the GUI thread waits for it.
constexpr int kProfileTimeoutSeconds = 20;

// The settings a sign-in needs from its first step to its last, checked before the browser
// is opened so that the player is not sent through the browser only to fail at the end.
QString signInSettingsError(const Settings &settings)
{
    for (const Settings::Value &v :
         {settings.siteEndpoint(), settings.clientId(), settings.clientSecret()})
        if (!v.ok())
            return v.error;
    return QString();
}

QString waitingText()
{
    return QCoreApplication::translate("MainWindow", "Waiting for the login...", nullptr);
}
} // namespace

void LauncherApp::on_login()
{
    const Settings settings = Settings::load();
    const QString error = signInSettingsError(settings);
    if (!error.isEmpty()) {
        notify(QStringLiteral("Signing in is not possible: %1").arg(error));
        return;
    }
    loginWidget->hide();
    loaderWidget->show();
    spinner->start();
    resize(400, 400);
    startSignIn(webservice::authorizeUrl(settings.siteEndpoint().value, settings.clientId().value));
}

void LauncherApp::open_browser_and_start_waiting()
{
    loginWidget->hide();
    loaderWidget->show();
    spinner->start();
    resize(400, 400);
}

void LauncherApp::googleLogin()
{
    socialSignIn("google");
}

void LauncherApp::facebookLogin()
{
    socialSignIn("facebook");
}

void LauncherApp::discordLogin()
{
    socialSignIn("discord");
}

void LauncherApp::socialSignIn(const char *provider)
{
    const Settings settings = Settings::load();
    const QString error = signInSettingsError(settings);
    if (!error.isEmpty()) {
        notify(QStringLiteral("Signing in is not possible: %1").arg(error));
        return;
    }
    open_browser_and_start_waiting();
    startSignIn(webservice::socialLoginUrl(settings.siteEndpoint().value, QLatin1String(provider)));
}

void LauncherApp::startSignIn(const QString &url)
{
    // The port is taken before the browser is sent anywhere, so a redirect that comes back at
    // once finds the listener.
    QString error;
    if (!server->listen(&error)) {
        spinner->stop();
        waitinglabel->setText(error);
        notify(error, [this] { returnToLoginPanel(); });
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(url)))
        notify(QStringLiteral("The launcher could not open your web browser. Open this address "
                              "in your browser to sign in:\n%1")
                   .arg(url));
    server->start();
}

void LauncherApp::returnToLoginPanel()
{
    spinner->stop();
    waitinglabel->setText(waitingText());
    showLoginPanel();
}

void LauncherApp::signInFailed(const QString &reason)
{
    authorized = false;
    access_token.reset();
    username.reset();
    returnToLoginPanel();
    notify(QStringLiteral("Signing in did not complete.\n\n%1\n\nPlease try again.").arg(reason));
}

void LauncherApp::run_auth(const QString &code)
{
    authorizeThread->run(code);
    if (!authorizeThread->failure().isEmpty())
        signInFailed(authorizeThread->failure());
}

void LauncherApp::authenticate(const QString &access_token, const QString &refresh_token)
{
    const Settings settings = Settings::load();
    const Settings::Value site = settings.siteEndpoint();
    if (!site.ok())
        return signInFailed(site.error);

    HttpOptions options;
    options.authorization = webservice::bearer(access_token);
    options.totalTimeoutSeconds = kProfileTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer = http.get(webservice::profileUrl(site.value), options);
    if (!answer.ok())
        return signInFailed(answer.error);
    const auto profile = webservice::parseObject(answer.body);
    const auto name = profile ? webservice::usernameFrom(*profile) : std::nullopt;
    if (!name || name->isEmpty())
        return signInFailed(
            QStringLiteral("The sign-in service did not tell the launcher your user name "
                           "(HTTP status %1).")
                .arg(answer.status));

    authorized = true;
    this->access_token = access_token;
    username = *name;

    // Written atomically: a failed write leaves no half-written file behind.
    QString error;
    if (!tokenfile::write(tokenfile::path(), refresh_token, *username, &error))
        return signInFailed(error);
    m_refreshTokenUnsaved = false;

    on_login_finished();
}

void LauncherApp::on_login_finished()
{
    spinner->stop();
    loaderWidget->hide();
    buttonsWidget->show();
    resize(460, 598);
    // Concatenated rather than formatted, so percent signs in the name stay as they are.
    welcomelabel->setText(QStringLiteral("Welcome, ") + username.value_or(QString()));
    report_analytics(QStringLiteral("logged_in"));
}

void LauncherApp::request_signup()
{
    spinner->stop();
    const Settings::Value site = Settings::load().siteEndpoint();
    if (!site.ok()) {
        notify(site.error);
        return;
    }
    const QString url = webservice::signupUrl(site.value);
    waitinglabel->setText(QStringLiteral("No user found, please register at\n") + url);
    QDesktopServices::openUrl(QUrl(url));
}

void LauncherApp::request_login()
{
    spinner->stop();
    const Settings::Value site = Settings::load().siteEndpoint();
    if (!site.ok()) {
        notify(site.error);
        return;
    }
    const QString url = webservice::signinUrl(site.value);
    waitinglabel->setText(QStringLiteral("User with provided email is found, please login at\n") +
                          url + QStringLiteral("\nand bind your social profile"));
    QDesktopServices::openUrl(QUrl(url));
}
