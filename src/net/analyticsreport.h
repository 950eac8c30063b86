#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.h"
#include "core/settings.h"

// One usage report: a Measurement Protocol (version 1) event hit, POSTed with an empty body to
// ANALYTICS_ENDPOINT + "/collect". Nothing of the answer is used, and a collector that does
// not answer holds the caller only briefly.
class AnalyticsReport
{
public:
    // The GUI thread waits for the hit, so a collector that does not answer must not hold it.
    static constexpr int kTimeoutSeconds = 4;

    explicit AnalyticsReport(Settings settings);

    // The query of one hit, its eight fields in order, each value percent-encoded from UTF-8.
    static QByteArray query(const QString &trackingId, const QString &clientId,
                            const QString &event);

    // Sends the hit for `event` with the user name as the client id. An empty endpoint or
    // tracking id turns reporting off (nothing sent, success); a malformed one is AnalyticsOff.
    // Whether the collector answered, and what, is not reported.
    Status send(const QString &clientId, const QString &event) const;

private:
    Settings m_settings;
};
