/*
 * Builds one usage event as a URL query and posts it, blocking the caller until the request ends
 * or times out. send() checks the settings first, then lets query() encode the fields and drops
 * whatever the request returns. Its only error is therefore about the settings, never about the
 * network.
 */
#include "net/analyticsreport.h"

#include <QList>
#include <QPair>

#include "net/httpclient.h"

AnalyticsReport::AnalyticsReport(Settings settings) : m_settings(std::move(settings)) {}

QByteArray AnalyticsReport::query(const QString &trackingId, const QString &clientId,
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
    // Names are written as they are and only values are encoded, so an event "start & run" becomes
    // ea=start%20%26%20run and cannot split into a second field.
    for (const auto &field : fields) {
        if (!query.isEmpty())
            query += '&';
        query += field.first;
        query += '=';
        // Only ASCII letters, digits and "-._~" stay as they are.
        query += field.second.toUtf8().toPercentEncoding();
    }
    return query;
}

Status AnalyticsReport::send(const QString &clientId, const QString &event) const
{
    const Settings::Value endpoint = m_settings.analyticsEndpoint();
    const Settings::Value trackingId = m_settings.trackingId();
    // Checked before the test for empty values, so a malformed setting is reported even when the
    // other one is empty.
    for (const Settings::Value *v : {&endpoint, &trackingId})
        if (!v->ok())
            return Error{ErrorCode::AnalyticsOff, {}, {}}.because(*v->failure);
    if (endpoint.value.isEmpty() || trackingId.value.isEmpty())
        return {};

    HttpOptions options;
    options.totalTimeoutSeconds = kTimeoutSeconds;
    // A longer answer ends the transfer with a failure, which is ignored like the others.
    options.maxBodyBytes = 64 * 1024;
    // The query is pure ASCII after encoding, so reading it back as Latin-1 loses nothing.
    HttpClient http;
    // The answer, and whether one came at all, changes nothing.
    http.postForm(endpoint.value + QStringLiteral("/collect?") +
                      QString::fromLatin1(query(trackingId.value, clientId, event)),
                  QByteArray(), options);
    return {};
}
