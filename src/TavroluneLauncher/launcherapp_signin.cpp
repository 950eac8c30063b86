#include "TavroluneLauncher/launcherapp.h"

#include "functional/authenticator/authenticationthread.h"
#include "functional/authenticator/listeningthread.h"

// Sign-in: the browser round trip and the code exchange.

void LauncherApp::on_login()
{
    notify(QStringLiteral("Signing in is not available in this build yet."));
}

void LauncherApp::open_browser_and_start_waiting() {}

void LauncherApp::googleLogin()
{
    on_login();
}

void LauncherApp::facebookLogin()
{
    on_login();
}

void LauncherApp::discordLogin()
{
    on_login();
}

void LauncherApp::startSignIn(const QString &) {}

void LauncherApp::run_auth(const QString &code)
{
    authorizeThread->run(code);
}

void LauncherApp::authenticate(const QString &, const QString &) {}

void LauncherApp::on_login_finished() {}

void LauncherApp::request_signup() {}

void LauncherApp::request_login() {}
