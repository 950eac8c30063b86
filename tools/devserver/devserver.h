#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

// A development stand-in for the launcher's three outside services, on 127.0.0.1 only:
//  - the platform's web service: pages the browser is sent to, the OAuth 2.0 token endpoint
//    (authorization-code and refresh grants, one-time codes, rotating refresh tokens) and the
//    profile endpoint;
//  - the analytics collector, which records every hit for tests and the curious;
//  - optionally the update server over a directory written by tavrolune-publish.
// Nothing here is shipped to players. Its client credentials come from its own settings.
namespace devserver
{

enum class AccountState { Code, NotFound, PleaseLogin };

struct Config {
    QString clientId;
    QString clientSecret;
    QString redirectUri = QStringLiteral("http://localhost:1436/callback");
    std::map<std::string, std::string> accounts; // user name -> password
    AccountState accountState = AccountState::Code;
    QString autoApprove; // when set, authorize pages sign this account in without a form
    QString publishDir;  // when set, the update server serves publishDir/current
    int port = 0;        // web service and collector; 0 picks a free port
    int updatePort = -1; // update server; -1 serves it on `port`
    // When set, the grants (live refresh tokens) and the accounts made by signing up are kept
    // in this file across runs, so a player stays signed in as with a real web service.
    QString stateFile;
    int codeLifetimeSeconds = 600;
    int accessTokenLifetimeSeconds = 3600;
};

// Reads the settings file (INI) into `config`; false with a message when it cannot be used.
// The state file defaults to the INI's name with ".state" in place of its suffix, beside it.
bool loadConfig(const QString &file, Config &config, QString *error);
bool parseAccountState(const QString &text, AccountState *state);

class Server
{
public:
    explicit Server(Config config);
    ~Server();

    // Binds the ports and starts serving on threads of their own.
    bool start(QString *error);
    void stop();
    int port() const;
    int updatePort() const; // 0 when the update server is off
    // What the operator should know but that did not stop the start (a damaged state file).
    QStringList notices() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace devserver
