#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include "core/result.h"

// The launcher's settings. They live in an INI file outside the installation (the update
// check prunes every file inside it that the server does not list):
//   Linux:   $XDG_CONFIG_HOME/Tavrolune/TavroluneLauncher.ini, then /etc/xdg/Tavrolune/...
//   Windows: the user's settings store under Tavrolune/TavroluneLauncher.
// Values are validated when a feature needs them, so the message names the setting at the
// moment it matters instead of failing at start-up.
class Settings
{
public:
    // Outcome of reading one setting: either a usable value, or what is wrong with it.
    struct Value {
        QString value;
        std::optional<Error> failure;
        bool ok() const { return !failure; }
    };

    // What every exchange with the web service needs: read and checked here, once, for the
    // sign-in, the code exchange, the profile request and the launch alike.
    struct WebCredentials {
        QString site;
        QString clientId;
        QString clientSecret;
    };
    Result<WebCredentials> webCredentials() const;

    static Settings load();

    // Builds settings from explicit values; unset keys fall back to the build-time defaults.
    static Settings fromValues(const QString &serverEndpoint, const QString &siteEndpoint,
                               const QString &analyticsEndpoint, const QString &clientId,
                               const QString &clientSecret, const QString &trackingId,
                               const QString &releaseKeys = QString(),
                               const QString &releaseExpiryLimitDays = QString(),
                               const QString &maxDownloadRate = QString());

    Value serverEndpoint() const;
    Value siteEndpoint() const;
    // An empty analytics endpoint or tracking id turns reporting off: ok() with an empty value.
    Value analyticsEndpoint() const;
    Value clientId() const;
    Value clientSecret() const;
    Value trackingId() const;
    // RELEASE_KEYS as written: the public keys whose signature a release must carry. The
    // updater reads them (release::keysFromSetting); an empty value checks no signature.
    QString releaseKeysText() const { return m_releaseKeys; }
    // RELEASE_EXPIRY_LIMIT_DAYS: how far ahead a signed release may expire at most, in days (1
    // to 3660; absent or empty: `fallback`). A statement signed for longer is refused, so a
    // replayed old statement cannot hold players on its release for years.
    Result<int> releaseExpiryLimitDays(int fallback) const;
    // MAX_DOWNLOAD_RATE: the most bytes per second an update check receives, all its requests
    // together; digits, then K (KiB) or M (MiB) or nothing. Absent, empty or 0: no cap (0).
    Result<qint64> maxDownloadRate() const;
    // Where the values came from, for messages.
    QString source() const { return m_source; }

    // Where load() reads the user's file, for messages and for the demo tooling.
    static QString userFilePath();
    // The same where it is a file; empty where the settings are not kept in one (the
    // account's settings store on Windows).
    static QString userFile();

    // Reads and writes the settings in this INI file instead of the user's store, for the rest
    // of the process: a tool that runs the window in a throw-away installation must not change
    // the player's settings, which on Windows live in the account's settings store.
    static void useStoreFile(const QString &iniFile);

    // Checks a base URL: http(s), a host, no trailing slash, no query or fragment. Plain http
    // is accepted only for a loopback host, since the launcher runs what it downloads.
    static std::optional<Error> endpointError(const QString &name, const QString &url);

private:
    QString m_server, m_site, m_analytics, m_clientId, m_clientSecret, m_trackingId, m_releaseKeys;
    QString m_releaseExpiryLimit;
    QString m_maxDownloadRate;
    QString m_source;
};
