#include "TavroluneLauncher/launcherapp.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include "core/messages.h"
#include "core/settings.h"
#include "core/tokenfile.h"
#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"
#include "functional/authenticator/signincompletion.h"
#include "net/webservice.h"

// Sign-in: the browser round trip and the code exchange.

namespace
{
QString waitingText()
{
    return QCoreApplication::translate("MainWindow", "Waiting for the login...", nullptr);
}

QString socialPage(const char *provider, const QString &site)
{
    return webservice::socialLoginUrl(site, QLatin1String(provider));
}
} // namespace

void LauncherApp::beginSignIn(
    const std::function<QString(const QString &site, const QString &clientId)> &pageFor)
{
    // Checked before the browser is opened, so that the player is not sent through the
    // browser only to fail at the end.
    const auto credentials = Settings::load().webCredentials();
    if (!credentials) {
        notify(Error{ErrorCode::SignInNotConfigured, {}, {}}.because(credentials.error()));
        return;
    }
    open_browser_and_start_waiting();
    startSignIn(pageFor(credentials->site, credentials->clientId));
}

void LauncherApp::on_login()
{
    beginSignIn(webservice::authorizeUrl);
}

void LauncherApp::open_browser_and_start_waiting()
{
    showPanel(Panel::Loader);
    spinner->start();
}

void LauncherApp::googleLogin()
{
    beginSignIn([](const QString &site, const QString &) { return socialPage("google", site); });
}

void LauncherApp::facebookLogin()
{
    beginSignIn([](const QString &site, const QString &) { return socialPage("facebook", site); });
}

void LauncherApp::discordLogin()
{
    beginSignIn([](const QString &site, const QString &) { return socialPage("discord", site); });
}

void LauncherApp::startSignIn(const QString &url)
{
    // The port is taken before the browser is sent anywhere, so a redirect that comes back at
    // once finds the listener.
    const Status listening = server->listen();
    if (!listening) {
        spinner->stop();
        // The label says what in a few words; the reason and what to do go in the box.
        waitinglabel->setText(messages::text({ErrorCode::PortBusy, listening.error().detail, {}}));
        notify(listening.error(), [this] { returnToLoginPanel(); });
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(url)))
        notify(Error{ErrorCode::BrowserFailed, url, {}});
    server->start();
    m_signInDeadline->start(m_signInTimeLimitMs);
}

void LauncherApp::cancelSignIn()
{
    if (currentPanel() != Panel::Loader)
        return;
    server->abort();
    server->wait(3000);
    returnToLoginPanel();
}

void LauncherApp::returnToLoginPanel()
{
    m_signInDeadline->stop();
    spinner->stop();
    waitinglabel->setText(waitingText());
    showPanel(Panel::Login);
}

void LauncherApp::signInFailed(const Error &reason)
{
    authorized = false;
    access_token.reset();
    username.reset();
    returnToLoginPanel();
    notify(Error{ErrorCode::SignInIncomplete, {}, {}}.because(reason));
}

void LauncherApp::run_auth(const QString &code)
{
    m_signInDeadline->stop();
    authorizeThread->run(code);
    if (const auto &failure = authorizeThread->failure())
        signInFailed(*failure);
}

void LauncherApp::authenticate(const QString &access_token, const QString &refresh_token)
{
    const auto credentials = Settings::load().webCredentials();
    if (!credentials)
        return signInFailed(credentials.error());
    const auto name =
        SignInCompletion(*credentials, tokenfile::path()).complete(access_token, refresh_token);
    if (!name)
        return signInFailed(name.error());

    authorized = true;
    this->access_token = access_token;
    username = *name;
    on_login_finished();
}

void LauncherApp::on_login_finished()
{
    spinner->stop();
    showPanel(Panel::Welcome);
    resizeOnScreen(QSize(460, 598));
    // The browser has the focus now; the player should see the greeting.
    raise();
    activateWindow();
    // Concatenated rather than formatted, so percent signs in the name stay as they are.
    welcomelabel->setText(QStringLiteral("Welcome, ") + username.value_or(QString()));
    report_analytics(QStringLiteral("logged_in"));
}

void LauncherApp::request_signup()
{
    spinner->stop();
    const Settings::Value site = Settings::load().siteEndpoint();
    if (!site.ok()) {
        notify(*site.failure);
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
        notify(*site.failure);
        return;
    }
    const QString url = webservice::signinUrl(site.value);
    waitinglabel->setText(QStringLiteral("User with provided email is found, please login at\n") +
                          url + QStringLiteral("\nand bind your social profile"));
    QDesktopServices::openUrl(QUrl(url));
}
