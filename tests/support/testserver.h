#pragma once

#include <QString>
#include <QTemporaryDir>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost,
// made in-process with libcrypto at test time (EC P-256 keys, valid for two days). The CA
// stands in a PEM bundle that tests hand to the client through SSL_CERT_FILE.
class TestCa
{
public:
    TestCa();
    bool ok() const { return m_ok; }
    QString caFile() const { return m_dir.path() + QStringLiteral("/ca.pem"); }
    QString certFile() const { return m_dir.path() + QStringLiteral("/server.pem"); }
    QString keyFile() const { return m_dir.path() + QStringLiteral("/server.key"); }
    // A second, unrelated CA with its own server certificate (an untrusted server).
    QString otherCertFile() const { return m_dir.path() + QStringLiteral("/other.pem"); }
    QString otherKeyFile() const { return m_dir.path() + QStringLiteral("/other.key"); }
    // A certificate from the CA above, but for another host name only (elsewhere.invalid).
    QString wrongHostCertFile() const { return m_dir.path() + QStringLiteral("/wronghost.pem"); }
    QString wrongHostKeyFile() const { return m_dir.path() + QStringLiteral("/wronghost.key"); }

    // The shared instance for a test program (made once).
    static TestCa &instance();

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// A body that trickles: `head` first, then `pieceBytes` bytes every `every`, until the client
// goes away or `lifetime` has passed (then the server ends the body by itself).
httplib::ContentProviderWithoutLength trickleBody(std::string head, size_t pieceBytes,
                                                  std::chrono::milliseconds every,
                                                  std::chrono::milliseconds lifetime);

// An httplib server on 127.0.0.1 and a free port, served from its own thread until destroyed.
// Register handlers on server() before start().
class TestServer
{
public:
    enum class Scheme { Http, Https, HttpsUntrusted, HttpsWrongHost };
    explicit TestServer(Scheme scheme = Scheme::Http);
    ~TestServer();

    httplib::Server &server() { return *m_server; }
    // Starts listening; returns false when the server could not bind.
    bool start();
    void stop();
    int port() const { return m_port; }
    QString baseUrl() const;

private:
    Scheme m_scheme;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};
