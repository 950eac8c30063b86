/*
 * Renews the sign-in, then starts the game with the fresh access token. run() takes the refresh
 * token from memory or from the token file, posts it, stores its successor and only then looks for
 * the game, so a game that is missing or fails to start leaves the renewed sign-in saved. A token
 * that could not be written stays in m_unsavedRefreshToken, so the next attempt has to be made on
 * the same object.
 */
#include "launch/gamelaunch.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include "core/platformqt.h"
#include "core/tokenfile.h"
#include "net/httpclient.h"
#include "net/webservice.h"

const QString GameLaunch::kGameName = QStringLiteral("Tavrolune.exe");

GameLaunch::GameLaunch(QString tokenFile) : m_tokenFile(std::move(tokenFile)) {}

// LaunchTokenUnsaved is not among these: the new token is still held in memory, so the player
// stays signed in.
bool GameLaunch::signsOut(const Error &error)
{
    return error.code == ErrorCode::TokenExpired || error.code == ErrorCode::TokenUnreadable ||
           error.code == ErrorCode::TokenEmpty || error.code == ErrorCode::TokenFileIsLink;
}

Result<GameLaunch::Started> GameLaunch::run(const Settings::WebCredentials &credentials,
                                            const QString &username)
{
    QString refreshToken;
    // A token kept from an earlier run is newer than the file's, which was spent in obtaining it,
    // so it goes first.
    if (m_unsavedRefreshToken) {
        refreshToken = *m_unsavedRefreshToken;
    } else {
        auto stored = tokenfile::readToken(m_tokenFile);
        if (!stored)
            return stored.error();
        refreshToken = *stored;
    }

    HttpOptions options;
    options.totalTimeoutSeconds = kRefreshTimeoutSeconds;
    HttpClient http;
    const HttpClient::Response answer = http.postForm(
        webservice::tokenUrl(credentials.site),
        webservice::refreshGrant(credentials.clientId, credentials.clientSecret, refreshToken),
        options);
    if (!answer.ok())
        return Error{ErrorCode::LaunchUnreachable, {}, {}}.because(*answer.failure);

    const auto object = webservice::parseObject(answer.body);
    const auto tokens = object ? webservice::tokensFrom(*object) : std::nullopt;
    // Only invalid_grant ends the sign-in. Any other answer without tokens, a body that is not an
    // object included, leaves the file and the kept token for another try.
    if (!tokens) {
        if (object && webservice::oauthError(*object) == QLatin1String("invalid_grant")) {
            // The service no longer accepts this sign-in: only now is it thrown away.
            tokenfile::remove(m_tokenFile);
            m_unsavedRefreshToken.reset();
            return Error{ErrorCode::TokenExpired, {}, {}};
        }
        return Error{ErrorCode::LaunchUnexpectedAnswer, QString::number(answer.status), {}};
    }

    // The old token has been spent; the new one replaces it in one step.
    const Status written = tokenfile::write(m_tokenFile, tokens->refreshToken, username);
    if (!written) {
        // The game is not started in this case, and the access token just received is dropped; the
        // next run() trades the kept refresh token for another.
        m_unsavedRefreshToken = tokens->refreshToken;
        return Error{ErrorCode::LaunchTokenUnsaved, m_tokenFile,
                     written.error().reason.isEmpty() ? written.error().detail
                                                      : written.error().reason};
    }
    // The file now holds the newest token, so a copy left here would make the next run() send a
    // spent one.
    m_unsavedRefreshToken.reset();

    const auto game = findGame();
    if (!game)
        return Error{ErrorCode::GameNotFound, kGameName,
                     QDir::toNativeSeparators(QDir::currentPath())};

    // The token goes on the game's command line because the game expects it there; it is
    // never written to the diagnostics.
    const QStringList arguments{QStringLiteral("-game"), QStringLiteral("-vr"),
                                QStringLiteral("-access_token=") + tokens->accessToken};
    // With the environment and limits the launcher was given, not those it keeps for itself.
    const Result<qint64> started = process::startDetached(*game, arguments, QDir::currentPath());
    if (!started)
        return Error{ErrorCode::GameStartFailed, QDir::toNativeSeparators(*game), {}}.because(
            started.error());
    return Started{tokens->accessToken, tokens->refreshToken, *game};
}

std::optional<QString> GameLaunch::findGame(const QString &dir)
{
    // Subdirectories are set aside until the listing ends, so that a match in this directory wins:
    // ./Tavrolune.exe is returned before ./a/Tavrolune.exe, even when "a" is listed first.
    QStringList subdirs;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            // A link could lead back to a parent directory and make the recursion go round in
            // circles.
            if (!info.isSymLink())
                subdirs << it.fileName();
            continue;
        }
        const QString path = dir + QLatin1Char('/') + it.fileName();
        if (path.contains(kGameName))
            return path;
    }
    for (const QString &name : subdirs)
        if (auto found = findGame(dir + QDir::separator() + name))
            return found;
    return std::nullopt;
}
