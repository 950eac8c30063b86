#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "support/testserver.h"

class TestInstallation;

// The platform's web service and the analytics collector as one local server on 127.0.0.1:
// the token endpoint (both grants), the profile endpoint, the authorize and social pages
// (which send the browser straight back to the loopback redirect with a code or an account
// state), and /collect, which records every hit.
class FakeWebService
{
public:
    static const QString kClientId;     // 40 letters and digits
    static const QString kClientSecret; // 128 letters and digits
    static const QString kTrackingId;

    FakeWebService();
    bool start();
    QString baseUrl() const { return m_server.baseUrl(); }

    // Writes the launcher's settings for this service into the installation's config dir.
    // An empty site or analytics value leaves that setting out.
    void writeSettings(const TestInstallation &install, const QString &site,
                       const QString &analytics) const;
    void writeSettings(const TestInstallation &install) const
    {
        writeSettings(install, baseUrl(), baseUrl());
    }

    // What the endpoints answer (status and JSON body).
    void setTokenAnswer(int status, const QByteArray &body);
    void setProfileAnswer(int status, const QByteArray &body);
    // What the authorize and social pages put in the redirect's query ("code=..." or
    // "state=notfound"...).
    void setRedirectQuery(const QByteArray &query);
    // Runs on the server's thread as each token request arrives, before it is answered.
    void onTokenRequest(std::function<void()> hook);

    struct Hit {
        QByteArray target; // path and query as sent
        QByteArray body;
        QByteArray contentLength;
    };
    QList<QByteArray> tokenRequests() const;
    QList<QByteArray> profileAuthorizations() const;
    QList<Hit> hits() const;
    QStringList pagesServed() const;

private:
    TestServer m_server;
    mutable std::mutex m_mutex;
    int m_tokenStatus = 200;
    QByteArray m_tokenBody;
    int m_profileStatus = 200;
    QByteArray m_profileBody;
    QByteArray m_redirectQuery = "code=browser-code";
    std::function<void()> m_tokenHook;
    QList<QByteArray> m_tokenRequests;
    QList<QByteArray> m_profileAuthorizations;
    QList<Hit> m_hits;
    QStringList m_pages;
};
