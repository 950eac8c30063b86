#include "TavroluneLauncher/launcherapp.h"

#include "core/settings.h"
#include "net/httpclient.h"

// Usage reports to the analytics collector.

namespace
{
// The GUI thread waits for the hit, so a collector that does not answer must not hold it long.
constexpr int kAnalyticsTimeoutSeconds = 4;

// Every value percent-encoded from UTF-8; only ASCII letters, digits and "-._~" stay.
QByteArray encoded(const QString &value)
{
    return value.toUtf8().toPercentEncoding();
}
} // namespace

QByteArray LauncherApp::analyticsQuery(const QString &trackingId, const QString &clientId,
                                       const QString &event)
{
    const QList<QPair<const char *, QString>> fields{{"v", QStringLiteral("1")},
                                                     {"t", QStringLiteral("event")},
                                                     {"tid", trackingId},
                                                     {"cid", clientId},
                                                     {"ec", QStringLiteral("launcher")},
                                                     {"ea", event},
                                                     {"aip", QStringLiteral("1")},
                                                     {"ua", QStringLiteral("Tavrolune Launcher")}};
    QByteArray query;
    for (const auto &field : fields) {
        if (!query.isEmpty())
            query += '&';
        query += field.first;
        query += '=';
        query += encoded(field.second);
    }
    return query;
}

void LauncherApp::report_analytics(const QString &event)
{
    if (!authorized)
        return;
    const Settings settings = Settings::load();
    const Settings::Value endpoint = settings.analyticsEndpoint();
    const Settings::Value trackingId = settings.trackingId();
    for (const Settings::Value &v : {endpoint, trackingId})
        if (!v.ok()) {
            notify(QStringLiteral("Usage reporting is off: %1").arg(v.error));
            return;
        }
    // An empty endpoint or tracking id turns reporting off.
    if (endpoint.value.isEmpty() || trackingId.value.isEmpty())
        return;

    HttpOptions options;
    options.totalTimeoutSeconds = kAnalyticsTimeoutSeconds;
    options.maxBodyBytes = 64 * 1024;
    HttpClient http;
    // The answer, and whether one came at all, changes nothing.
    http.postForm(endpoint.value + QStringLiteral("/collect?") +
                      QString::fromLatin1(
                          analyticsQuery(trackingId.value, username.value_or(QString()), event)),
                  QByteArray(), options);
}
