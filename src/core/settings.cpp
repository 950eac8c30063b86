/*
 * Reads the launcher's settings from a QSettings store into plain strings and checks them only
 * when an accessor is called. load() opens the store, normalises what it reads and hands it to
 * fromValues(), which puts build-time defaults in place of null strings. That difference between
 * null (absent) and empty (deliberately blank) has to survive the whole path. Accessors then
 * return either a usable value or an Error. useStoreFile() redirects the store for later calls, so
 * it has to run before load() to have an effect.
 */
#include "core/settings.h"

#include "core/messages.h"

#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include <limits>

namespace
{

const char kOrganization[] = "Tavrolune";
const char kApplication[] = "TavroluneLauncher";

// Returned by reference so that useStoreFile() can assign through it; the static lives as long as
// the process.
QString &storeFileOverride()
{
    static QString file;
    return file;
}

// The caller owns the returned store. A non-empty override wins on every platform and forces the
// INI format.
QSettings *openStore()
{
    if (!storeFileOverride().isEmpty())
        return new QSettings(storeFileOverride(), QSettings::IniFormat);
#ifdef Q_OS_WIN
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrganization,
                         kApplication);
#else
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, kOrganization, kApplication);
#endif
}

// Tests isNull(), not isEmpty(): QString() takes the fallback, while "" is kept and can switch an
// optional feature off.
QString withDefault(const QString &value, const char *fallback)
{
    return value.isNull() ? QString::fromUtf8(fallback) : value;
}

Settings::Value failed(Error error)
{
    return {QString(), std::move(error)};
}

Settings::Value missing(const QString &name, const QString &source)
{
    return failed({ErrorCode::SettingMissing, name, source});
}

// Emptiness is tested first so that a blank setting is reported as missing rather than malformed.
// The pattern must carry its own anchors, because match() also accepts a hit in the middle of the
// text. The error holds the name and source but not the value, which clientSecret() relies on.
Settings::Value checked(const QString &name, const QString &value, const QString &source,
                        const QRegularExpression &form)
{
    if (value.isEmpty())
        return missing(name, source);
    if (!form.match(value).hasMatch())
        return failed({ErrorCode::SettingMalformed, name, source});
    return {value, std::nullopt};
}

// Judges the text alone, without a name lookup. QUrl::host() gives an IPv6 address without
// brackets, hence the bare "::1".
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression ipv4Loopback(
        QStringLiteral("^127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return host == QLatin1String("::1") || ipv4Loopback.match(host).hasMatch();
}

} // namespace

Settings Settings::load()
{
    QScopedPointer<QSettings> store(openStore());
    // An absent key stays null so that a build-time default applies; a key given empty stays
    // empty, which turns an optional feature off even where the build has a default.
    auto read = [&](const char *key, bool keepBlanks = false) {
        const QVariant v = store->value(QLatin1String(key));
        if (!v.isValid())
            return QString();
        // An unquoted value with a comma reads back as a list; it is still one setting.
        QString text = v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(','))
                                                        : v.toString();
        const QString trimmed = text.trimmed();
        // A value of blanks alone is not "empty" where empty turns a safeguard off.
        if (keepBlanks && trimmed.isEmpty() && !text.isEmpty())
            return text;
        // A key that is present must not come out as null, or withDefault() would treat it as
        // absent and bring the build's default back.
        return trimmed.isNull() ? QStringLiteral("") : trimmed;
    };
    Settings s = fromValues(read("SERVER_ENDPOINT"), read("SITE_ENDPOINT"),
                            read("ANALYTICS_ENDPOINT"), read("client_id"), read("client_secret"),
                            read("tracking_id"), read("RELEASE_KEYS", true),
                            read("RELEASE_EXPIRY_LIMIT_DAYS"), read("MAX_DOWNLOAD_RATE"));
    // Has to follow fromValues(), which sets a generic source text; errors then name the actual
    // store.
    s.m_source = store->fileName();
    return s;
}

Settings Settings::fromValues(const QString &serverEndpoint, const QString &siteEndpoint,
                              const QString &analyticsEndpoint, const QString &clientId,
                              const QString &clientSecret, const QString &trackingId,
                              const QString &releaseKeys, const QString &releaseExpiryLimitDays,
                              const QString &maxDownloadRate)
{
    Settings s;
    s.m_server = withDefault(serverEndpoint, TAVROLUNE_DEFAULT_SERVER_ENDPOINT);
    s.m_site = withDefault(siteEndpoint, TAVROLUNE_DEFAULT_SITE_ENDPOINT);
    s.m_analytics = withDefault(analyticsEndpoint, TAVROLUNE_DEFAULT_ANALYTICS_ENDPOINT);
    s.m_clientId = withDefault(clientId, TAVROLUNE_DEFAULT_CLIENT_ID);
    s.m_clientSecret = clientSecret; // never compiled in
    s.m_trackingId = withDefault(trackingId, TAVROLUNE_DEFAULT_TRACKING_ID);
    s.m_releaseKeys = withDefault(releaseKeys, TAVROLUNE_DEFAULT_RELEASE_KEYS);
    // These two have no build-time default: their accessors treat null and empty alike.
    s.m_releaseExpiryLimit = releaseExpiryLimitDays;
    s.m_maxDownloadRate = maxDownloadRate;
    s.m_source = QStringLiteral("the launcher's settings");
    return s;
}

QString Settings::userFilePath()
{
    QScopedPointer<QSettings> store(openStore());
    return store->fileName();
}

// The format decides, not the platform: with an override in place the store is an INI file on
// Windows too, and its path is returned.
QString Settings::userFile()
{
    QScopedPointer<QSettings> store(openStore());
    return store->format() == QSettings::IniFormat ? store->fileName() : QString();
}

// An empty path brings the user's own store back. Settings objects already loaded keep their
// values.
void Settings::useStoreFile(const QString &iniFile)
{
    storeFileOverride() = iniFile;
}

// The shape is checked before the scheme's safety, so a malformed http URL reports
// SettingNotBaseUrl, not SettingPlainHttp. User info is refused as well, and the trailing slash is
// looked for in the text as written. Plain http to localhost passes; to another host it does not.
std::optional<Error> Settings::endpointError(const QString &name, const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || parsed.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        parsed.hasQuery() || parsed.hasFragment() || !parsed.userInfo().isEmpty() ||
        url.endsWith(QLatin1Char('/')))
        return Error{ErrorCode::SettingNotBaseUrl, name, url};
    if (scheme == QLatin1String("http") && !isLoopbackHost(parsed.host()))
        return Error{ErrorCode::SettingPlainHttp, name, url};
    return std::nullopt;
}

// An empty optional endpoint gives a default Value, which is ok() with no text, so callers must
// test the text to see whether the feature is on.
static Settings::Value endpoint(const char *name, const QString &value, const QString &source,
                                bool optional)
{
    const QString key = QLatin1String(name);
    if (value.isEmpty())
        return optional ? Settings::Value{} : missing(key, source);
    if (auto error = Settings::endpointError(key, value))
        return failed(std::move(*error));
    return {value, std::nullopt};
}

Settings::Value Settings::serverEndpoint() const
{
    return endpoint("SERVER_ENDPOINT", m_server, m_source, false);
}

Settings::Value Settings::siteEndpoint() const
{
    return endpoint("SITE_ENDPOINT", m_site, m_source, false);
}

Settings::Value Settings::analyticsEndpoint() const
{
    return endpoint("ANALYTICS_ENDPOINT", m_analytics, m_source, true);
}

Settings::Value Settings::clientId() const
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9]{40}$"));
    return checked(QStringLiteral("client_id"), m_clientId, m_source, form);
}

Settings::Value Settings::clientSecret() const
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9]{128}$"));
    // The message never quotes the secret itself.
    return checked(QStringLiteral("client_secret"), m_clientSecret, m_source, form);
}

Settings::Value Settings::trackingId() const
{
    static const QRegularExpression form(QStringLiteral("^UA-[0-9]{9}-[0-9]$"));
    // Must come before checked(), which would report an empty id as missing instead of letting it
    // turn reporting off.
    if (m_trackingId.isEmpty())
        return {};
    return checked(QStringLiteral("tracking_id"), m_trackingId, m_source, form);
}

// Stops at the first failure in the order site, id, secret, so a user with several bad settings
// sees them one at a time.
Result<Settings::WebCredentials> Settings::webCredentials() const
{
    const Value site = siteEndpoint();
    const Value id = clientId();
    const Value secret = clientSecret();
    for (const Value *v : {&site, &id, &secret})
        if (!v->ok())
            return *v->failure;
    return WebCredentials{site.value, id.value, secret.value};
}

Result<int> Settings::releaseExpiryLimitDays(int fallback) const
{
    if (m_releaseExpiryLimit.isEmpty())
        return fallback;
    static const QRegularExpression form(QStringLiteral("^[1-9][0-9]{0,3}$"));
    // At most four digits reach toInt(), so it cannot overflow. Text that does not match becomes 0
    // and fails the range test below: "007" fails on its leading zero, while "3661" matches but is
    // over the limit.
    const int days = form.match(m_releaseExpiryLimit).hasMatch() ? m_releaseExpiryLimit.toInt() : 0;
    if (days < 1 || days > 3660)
        return Error{ErrorCode::SettingMalformed, QStringLiteral("RELEASE_EXPIRY_LIMIT_DAYS"),
                     m_source};
    return days;
}

Result<qint64> Settings::maxDownloadRate() const
{
    if (m_maxDownloadRate.isEmpty())
        return qint64(0);
    static const QRegularExpression form(QStringLiteral("^([0-9]+)([KM]?)$"));
    const QRegularExpressionMatch match = form.match(m_maxDownloadRate);
    bool ok = false;
    // ok stays false when the pattern does not match and turns false when the digits overflow
    // qint64, so both end in the same error.
    const qint64 count = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
    const QString unit = match.captured(2);
    const qint64 scale = unit == QLatin1String("M")   ? 1 << 20
                         : unit == QLatin1String("K") ? 1 << 10
                                                      : 1;
    // Dividing the maximum by the scale tests for overflow without causing one. "512K" gives 512 *
    // 1024 = 524288 and "2M" gives 2097152; "0K" gives 0, which means no cap.
    if (!ok || count > std::numeric_limits<qint64>::max() / scale)
        return Error{ErrorCode::SettingCapIgnored, m_maxDownloadRate, m_source};
    return count * scale;
}
