#include "TavroluneLauncher/launcherapp.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include "core/settings.h"
#include "core/tokenfile.h"
#include "net/httpclient.h"
#include "net/webservice.h"

// Launch: trade the stored refresh token for an access token and start the game.

namespace
{
// The refresh grant gives up after this long; the window is hidden meanwhile.
constexpr int kRefreshTimeoutSeconds = 20;

const QString kGameName = QStringLiteral("Tavrolune.exe");

// Depth first, a directory's own files before its subdirectories, in the order the file
// system lists them. Links to directories are not followed; unlistable directories skipped.
std::optional<QString> findGame(const QString &dirPath)
{
    QStringList subdirs;
    QDirIterator it(dirPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            if (!info.isSymLink())
                subdirs << it.fileName();
            continue;
        }
        const QString path = dirPath + QLatin1Char('/') + it.fileName();
        if (path.contains(kGameName))
            return path;
    }
    for (const QString &name : subdirs)
        if (auto found = findGame(dirPath + QDir::separator() + name))
            return found;
    return std::nullopt;
}
} // namespace

std::optional<QString> LauncherApp::game_location()
{
    return findGame(QStringLiteral("."));
}

void LauncherApp::launchFailed(const QString &reason, bool signedOut)
{
    if (signedOut) {
        authorized = false;
        access_token.reset();
        refresh_token.reset();
        username.reset();
        m_refreshTokenUnsaved = false;
        showLoginPanel();
    } else {
        showWelcomePanel();
    }
    show();
    notify(reason);
}

void LauncherApp::launch_tavrolune()
{
    hide();

    const Settings settings = Settings::load();
    for (const Settings::Value &v :
         {settings.siteEndpoint(), settings.clientId(), settings.clientSecret()})
        if (!v.ok())
            return launchFailed(QStringLiteral("The game cannot be launched: %1").arg(v.error),
                                false);

    // The stored token stays on disk until its successor has been written, so a failure on
    // the way never signs the player out.
    if (!m_refreshTokenUnsaved) {
        QString error;
        const auto stored = tokenfile::readToken(tokenfile::path(), &error);
        if (!stored)
            return launchFailed(QStringLiteral("Your sign-in could not be read (%1). Please "
                                               "sign in again.")
                                    .arg(error),
                                true);
        refresh_token = *stored;
    }

    HttpOptions options;
    options.totalTimeoutSeconds = kRefreshTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer = http.postForm(
        webservice::tokenUrl(settings.siteEndpoint().value),
        webservice::refreshGrant(settings.clientId().value, settings.clientSecret().value,
                                 refresh_token.value_or(QString())),
        options);
    if (!answer.ok())
        return launchFailed(QStringLiteral("The game could not be launched: the sign-in service "
                                           "could not be reached.\n\n%1\n\nPlease try again.")
                                .arg(answer.error),
                            false);

    const auto object = webservice::parseObject(answer.body);
    const auto tokens = object ? webservice::tokensFrom(*object) : std::nullopt;
    if (!tokens) {
        const QString error = object ? webservice::oauthError(*object) : QString();
        if (error == QLatin1String("invalid_grant")) {
            // The service no longer accepts this sign-in: only now is it thrown away.
            tokenfile::remove(tokenfile::path());
            return launchFailed(QStringLiteral("Your sign-in has expired. Please sign in again."),
                                true);
        }
        return launchFailed(QStringLiteral("The game could not be launched: the sign-in service "
                                           "gave an unexpected answer (HTTP status %1). Please "
                                           "try again later.")
                                .arg(answer.status),
                            false);
    }
    access_token = tokens->accessToken;
    refresh_token = tokens->refreshToken;

    // The old token has been spent; the new one replaces it in one step.
    QString error;
    if (!tokenfile::write(tokenfile::path(), tokens->refreshToken, username.value_or(QString()),
                          &error)) {
        m_refreshTokenUnsaved = true;
        return launchFailed(QStringLiteral("Your sign-in could not be saved, so the game was not "
                                           "started.\n\n%1\n\nFree some space or fix the "
                                           "folder's permissions, then press Launch again.")
                                .arg(error),
                            false);
    }
    m_refreshTokenUnsaved = false;

    const auto game = game_location();
    if (!game)
        return launchFailed(QStringLiteral("%1 was not found in the installation folder %2. "
                                           "Check For Updates can restore it.")
                                .arg(kGameName, QDir::toNativeSeparators(QDir::currentPath())),
                            false);

    // The token goes on the game's command line because the game expects it there; it is
    // never written to the diagnostics.
    const QStringList arguments{QStringLiteral("-game"), QStringLiteral("-vr"),
                                QStringLiteral("-access_token=") + tokens->accessToken};
    if (!QProcess::startDetached(*game, arguments, QDir::currentPath()))
        return launchFailed(QStringLiteral("The game (%1) could not be started. Check that it "
                                           "is a program you may run, or use Check For Updates "
                                           "to restore it.")
                                .arg(QDir::toNativeSeparators(*game)),
                            false);

    report_analytics(QStringLiteral("launched_game"));
    endProcess(0);
}
