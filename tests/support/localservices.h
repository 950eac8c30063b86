#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <httplib.h>

#include <memory>
#include <optional>

// The repository's own local services, run as real programs for the tests: the development
// server (tavrolune-devserver) and nginx serving a published tree. Both listen on 127.0.0.1
// only and end with the test: the development server when its standard input closes (or after
// --max-lifetime), nginx when the object goes.

// A port that was free a moment ago on 127.0.0.1.
int freeLoopbackPort();

// Runs a program and returns its exit code (-1 when it could not run or hung), its output in
// `out` and its error output in `err`.
int runProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr,
               QByteArray *err = nullptr, int timeoutMs = 60000);

class DevServer
{
public:
    // Fresh client credentials of the right forms (40 and 128 letters and digits).
    DevServer();
    ~DevServer();

    // Starts `program` (the tavrolune-devserver binary) on free ports with the credentials,
    // the extra arguments and the account "demo:demo-password".
    bool start(const QString &program, const QStringList &extra = {});
    QString url() const { return m_url; }             // web service and collector
    QString updateUrl() const { return m_updateUrl; } // empty unless --publish-dir was given
    int port() const { return m_port; }
    QProcess &process() { return m_process; }

    QString clientId;
    QString clientSecret;
    QString redirectUri = QStringLiteral("http://localhost:1436/callback");

    // A client for the web service port.
    std::unique_ptr<httplib::Client> client() const;
    // The collector's record.
    QJsonArray hits() const;
    bool setAccountState(const QString &state) const;
    bool setAutoApprove(const QString &username) const;
    // Signs in through the authorize form and returns the code from the redirect.
    std::optional<QString> codeFor(const QString &username, const QString &password) const;

private:
    QProcess m_process;
    QString m_url, m_updateUrl;
    int m_port = 0;
};

class Nginx
{
public:
    ~Nginx();
    // Serves `root` (OUTPUT_DIR/current) with the repository's template, over TLS with the
    // test CA's server certificate when `tls` is true.
    bool start(const QString &templateFile, const QString &root, bool tls, QString *error);
    void stop();
    QString url() const { return m_url; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_url;
};

// Encodes a manifest key's path for a URL the way a download does: UTF-8, "/" kept.
QString downloadPath(const QString &key);
