#include "TavroluneLauncher/launcherapp.h"

// Launch: trade the stored refresh token for an access token and start the game.

void LauncherApp::launch_tavrolune()
{
    notify(QStringLiteral("Launching the game is not available in this build yet."));
}

std::optional<QString> LauncherApp::game_location()
{
    return std::nullopt;
}
