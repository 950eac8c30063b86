#pragma once

#include <QString>

#include <optional>

#include "core/result.h"
#include "core/settings.h"

// Launch without the window: trade the stored refresh token for an access token, keep the
// new refresh token, find Tavrolune.exe and start it. The window hides itself before and
// reports after; everything in between is here.
class GameLaunch
{
public:
    // The refresh grant gives up after this long; the window is hidden meanwhile.
    static constexpr int kRefreshTimeoutSeconds = 20;

    static const QString kGameName;

    struct Started {
        QString accessToken;
        QString refreshToken;
        QString game; // the path as game_location forms it
    };

    // `tokenFile`: refresh.dat of the installation, which is the working directory.
    explicit GameLaunch(QString tokenFile);

    // One launch. The stored token stays on disk until its successor has been written, so a
    // failure on the way never signs the player out; only a refresh token the service no
    // longer accepts (TokenExpired) removes the file. A new token that could not be written
    // (LaunchTokenUnsaved) is kept here and sent by the next run instead of the file's.
    Result<Started> run(const Settings::WebCredentials &credentials, const QString &username);

    // Whether an error means the player is signed out and must sign in again.
    static bool signsOut(const Error &error);

    // The first file under `dir` whose path contains "Tavrolune.exe": depth first, a
    // directory's own files before its subdirectories, in the order the file system lists
    // them; links to directories are not followed and unlistable directories are skipped.
    static std::optional<QString> findGame(const QString &dir = QStringLiteral("."));

private:
    QString m_tokenFile;
    std::optional<QString> m_unsavedRefreshToken;
};
