/*
 * Serves an OAuth sign-in with profile lookup, an analytics collector, development switches and
 * published update files over HTTP on 127.0.0.1. A Server takes a Config; start() loads the saved
 * grants, registers the routes, binds the ports and gives each listener a thread, and stop() ends
 * and joins them. A sign-in runs from a form or automatic approval to a one-time code in a
 * redirect, which the token endpoint trades for an access and a refresh token. Handlers share the
 * maps in Impl under one mutex; it is not recursive, so some helpers lock it and others expect it
 * held.
 */
#include "devserver.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSettings>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace devserver
{
namespace
{

// ---- small helpers ---------------------------------------------------------------------

std::string randomToken(int length)
{
    // Letters and digits only, so finishSignIn can append a code to the redirect's query without
    // percent-encoding it.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    // sizeof counts the terminating NUL, so the bound is 62 and the index runs from 0 to 61;
    // without the -1 a NUL could end up in a token.
    for (int i = 0; i < length; ++i)
        out += alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))];
    return out;
}

// Value of one hexadecimal digit in either case, or -1 for another character; formDecode relies on
// the -1 to tell an escape from a stray percent sign.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a blank, "%XX" an octet.
std::string formDecode(const std::string &s)
{
    std::string out;
    // One pass, so decoded output is not looked at again: "a%2Bb+c" becomes "a+b c", the escaped
    // plus staying a plus. A percent sign without two hex digits after it is kept, so "100%" and
    // "%4" come out unchanged.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            // Skips the two digits; the loop's own increment then passes the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Fields in the order sent, each key and value decoded.
std::vector<std::pair<std::string, std::string>> formFields(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    // After a trailing "&" start equals the size: "a=1&" gives its one field and then an empty
    // piece, which is dropped. At the end of the text, end + 1 puts start past the size and ends
    // the loop.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            // Split at the first "=" and before decoding, so an escaped separator stays inside its
            // value: "state=a%3Db=c" gives "state" and "a=b=c". A piece without "=" is a key with
            // an empty value.
            const size_t eq = piece.find('=');
            fields.emplace_back(formDecode(piece.substr(0, eq)),
                                eq == std::string::npos ? std::string()
                                                        : formDecode(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return fields;
}

// One field's value; an absent field and a repeated one are both reported as absent, so a
// request cannot smuggle a second value past the check of the first.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>> &fields,
                                 const std::string &name)
{
    // There is no early exit at the first match, because "username=a&username=b" has to reach the
    // second one to be reported as absent. A field sent empty, as in "state=", is present and
    // differs from nullopt.
    std::optional<std::string> value;
    for (const auto &f : fields) {
        if (f.first != name)
            continue;
        if (value)
            return std::nullopt;
        value = f.second;
    }
    return value;
}

// Every octet but the unreserved characters as %XX.
std::string percentEncode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for octets above 127: "é" in UTF-8 is C3 A9 and becomes "%C3%A9",
    // while a negative char would be out of range for isalnum and for the index into hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Prepares text for HTML content and for quoted attribute values, which is why both kinds of
// quotes are replaced. Each input character is handled once, so the ampersand of an entity just
// written is not escaped again.
std::string htmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Wraps a body in the common page frame. The title is escaped here, but the body goes in as HTML,
// so callers must pass request data and account names through htmlEscape first, as signInForm
// does.
std::string page(const std::string &title, const std::string &body)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title><style>body{font-family:sans-serif;background:#1e1e1e;color:#fff;"
           "max-width:28em;margin:3em auto}input{display:block;margin:.4em 0 1em;padding:.4em;"
           "width:100%}button{background:#8c44f2;color:#fff;border:0;padding:.6em 1.4em;"
           "border-radius:6px}a{color:#b58cff}.hint{color:#aaa;font-size:.9em}</style></head>"
           "<body><h1>" +
           htmlEscape(title) + "</h1>\n" + body + "\n</body></html>\n";
}

// no-store keeps caches from holding replies that may carry tokens.
void sendJson(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

// Replies in the OAuth 2.0 error form: a fixed word for programs and a description for people. It
// returns void, which lets a handler answer and leave in one return statement.
void oauthError(httplib::Response &res, int status, const std::string &error,
                const std::string &description)
{
    sendJson(res, status, {{"error", error}, {"error_description", description}});
}

// The inverse of parseAccountState. Code leaves the switch and meets the final return, so each
// path yields a word, and without a default label a compiler can warn when a new state is not
// handled.
const char *stateWord(AccountState state)
{
    switch (state) {
    case AccountState::NotFound:
        return "notfound";
    case AccountState::PleaseLogin:
        return "pleaselogin";
    case AccountState::Code:
        break;
    }
    return "code";
}

} // namespace

// Matches exactly, including case, and leaves *state untouched when the text is none of the three
// words, so a caller must check the result before it reads a variable it did not initialize.
bool parseAccountState(const QString &text, AccountState *state)
{
    if (text == QLatin1String("code"))
        *state = AccountState::Code;
    else if (text == QLatin1String("notfound"))
        *state = AccountState::NotFound;
    else if (text == QLatin1String("pleaselogin"))
        *state = AccountState::PleaseLogin;
    else
        return false;
    return true;
}

// Fills config from an INI file. An absent key keeps the value config came in with, except
// account_state, which falls back to "code". On failure *error says why, and config may already
// hold some of the file's values, since account_state is checked after the others are read.
bool loadConfig(const QString &file, Config &config, QString *error)
{
    // QSettings treats a missing file as an empty one, so without this check a mistyped path would
    // pass for a file with no settings.
    if (!QFileInfo(file).isReadable()) {
        *error = QStringLiteral("cannot read the settings file %1").arg(file);
        return false;
    }
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("the settings file %1 is malformed").arg(file);
        return false;
    }
    settings.beginGroup(QStringLiteral("devserver"));
    config.clientId = settings.value(QStringLiteral("client_id"), config.clientId).toString();
    config.clientSecret =
        settings.value(QStringLiteral("client_secret"), config.clientSecret).toString();
    config.redirectUri =
        settings.value(QStringLiteral("redirect_uri"), config.redirectUri).toString();
    config.autoApprove =
        settings.value(QStringLiteral("auto_approve"), config.autoApprove).toString();
    config.publishDir = settings.value(QStringLiteral("publish_dir"), config.publishDir).toString();
    // Text that is not a number becomes 0, which start() takes as a request for any free port.
    config.port = settings.value(QStringLiteral("port"), config.port).toInt();
    config.updatePort = settings.value(QStringLiteral("update_port"), config.updatePort).toInt();
    const QString state =
        settings.value(QStringLiteral("account_state"), QStringLiteral("code")).toString();
    if (!parseAccountState(state, &config.accountState)) {
        *error = QStringLiteral("account_state must be code, notfound or pleaselogin");
        return false;
    }
    settings.endGroup();
    // The grants are kept beside the settings, with only the last suffix replaced: dev.local.ini
    // gets dev.local.state in the same directory.
    const QFileInfo ini(file);
    config.stateFile =
        ini.absoluteDir().filePath(ini.completeBaseName() + QStringLiteral(".state"));
    settings.beginGroup(QStringLiteral("accounts"));
    // Each key is a user name and its value the password; an entry replaces one of the same name
    // already in config.
    for (const QString &name : settings.childKeys())
        config.accounts[name.toStdString()] = settings.value(name).toString().toStdString();
    settings.endGroup();
    return true;
}

// State and handlers behind Server. The route lambdas hold a pointer to this object and run on the
// HTTP library's threads, so it must outlive them. config is not written after the constructor has
// set it, which is why handlers read it without the lock.
struct Server::Impl {
    Config config;
    httplib::Server web;
    std::unique_ptr<httplib::Server> updates; // only when served on a port of its own
    std::thread webThread, updatesThread;
    // The ports really bound, which differ from the configured ones where those are 0.
    int webPort = 0, updatesPort = 0;

    // One authorization code with what it was granted for; the token endpoint compares the client
    // and redirect URI kept here with those sent in the exchange.
    struct Code {
        std::string username, clientId, redirectUri;
        // Steady clock, so a change of the system time neither shortens nor extends a lifetime.
        // Its readings have no fixed epoch and are not fit for the state file.
        Clock::time_point expires;
        // A used code stays in the map, so a second attempt is recognized as reuse and not taken
        // for an unknown code.
        bool used = false;
        std::vector<std::string> issuedRefresh; // revoked if the code is ever presented again
    };
    // Held in memory and not in the state file: after a restart a client needs its refresh token
    // to get a new access token.
    struct Access {
        std::string username;
        Clock::time_point expires;
    };
    std::mutex mutex; // guards everything below
    AccountState accountState = AccountState::Code;
    // The user signed in without a form; empty means that the form is shown.
    std::string autoApprove;
    // The accounts that can sign in, whether from the settings, the state file or the sign-up
    // page. signedUp repeats just the ones made here, so passwords from the settings are not
    // copied into the state file.
    std::map<std::string, std::string> accounts;
    std::map<std::string, Code> codes;
    std::map<std::string, Access> accessTokens;
    std::map<std::string, std::string> refreshTokens; // live refresh token -> user name
    std::map<std::string, std::string> signedUp;      // accounts made here: name -> password
    // Grows with each collector request until a DELETE on /_dev/hits empties it.
    json hits = json::array();
    // Filled by loadState, before the listener threads start.
    QStringList notices;

    void loadState();
    void saveState(); // with `mutex` held

    void routeWebService(httplib::Server &s);
    void routeCollector(httplib::Server &s);
    void routeUpdates(httplib::Server &s);
    void routeAdmin(httplib::Server &s);

    std::string signInForm(const std::string &title, const std::string &provider,
                           const std::string &state, const std::string &message = {});
    void finishSignIn(const std::string &username, const std::string &state,
                      httplib::Response &res);
    // With `mutex` held, as it changes both token maps and calls saveState.
    json issueTokens(const std::string &username);
};

// Builds the form that posts to /oauth/authorize, with provider and state in hidden fields so they
// survive a failed attempt. It locks the mutex itself, so a caller that already holds it would
// deadlock.
std::string Server::Impl::signInForm(const std::string &title, const std::string &provider,
                                     const std::string &state, const std::string &message)
{
    std::string accountsHint;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &a : accounts)
            accountsHint += (accountsHint.empty() ? "" : ", ") + htmlEscape(a.first);
    }
    return page(title, (message.empty() ? "" : "<p>" + htmlEscape(message) + "</p>") +
                           "<form method=\"post\" action=\"/oauth/authorize\">"
                           "<input type=\"hidden\" name=\"provider\" value=\"" +
                           htmlEscape(provider) +
                           "\">"
                           "<input type=\"hidden\" name=\"state\" value=\"" +
                           htmlEscape(state) +
                           "\">"
                           "<label>User name<input name=\"username\" autofocus></label>"
                           "<label>Password<input name=\"password\" type=\"password\"></label>"
                           "<button type=\"submit\">Sign in</button></form>"
                           "<p class=\"hint\">Development server: demo accounts " +
                           accountsHint +
                           ". No account? <a href=\"/?su=auth_sign-up\">Sign up</a>.</p>");
}

// Ends a sign-in with a redirect to the configured URI, carrying either a fresh code or a word for
// the account's state. It locks the mutex, so callers must have let go of it. The query is
// appended with "?", so the URI must not have one of its own.
void Server::Impl::finishSignIn(const std::string &username, const std::string &state,
                                httplib::Response &res)
{
    std::string location = config.redirectUri.toStdString();
    std::lock_guard<std::mutex> lock(mutex);
    if (accountState != AccountState::Code) {
        // Here the state parameter holds the account word, as in "?state=notfound"; neither a code
        // nor the client's own state is sent.
        location += std::string("?state=") + stateWord(accountState);
    } else {
        const std::string code = randomToken(32);
        Code entry;
        entry.username = username;
        entry.clientId = config.clientId.toStdString();
        entry.redirectUri = config.redirectUri.toStdString();
        entry.expires = Clock::now() + std::chrono::seconds(config.codeLifetimeSeconds);
        codes[code] = entry;
        // The launcher's listener takes the code up to the end of the request line, so the
        // code comes last in the query.
        location += "?";
        // With the state "a b" and the code XYZ the query is "?state=a%20b&code=XYZ"; without a
        // state it is "?code=XYZ".
        if (!state.empty())
            location += "state=" + percentEncode(state) + "&";
        location += "code=" + code;
    }
    res.status = 302;
    res.set_header("Location", location);
    res.set_header("Cache-Control", "no-store");
    res.set_content(page("Signing in", "<p>Back to the launcher…</p>"), "text/html; charset=utf-8");
}

// Creates and records a new pair of tokens and returns the body of the token reply. The caller has
// already checked the grant and, for a refresh, erased the old token, so the one save here writes
// the removal and the replacement together.
json Server::Impl::issueTokens(const std::string &username)
{
    const std::string access = randomToken(40);
    const std::string refresh = randomToken(40);
    accessTokens[access] = {username,
                            Clock::now() + std::chrono::seconds(config.accessTokenLifetimeSeconds)};
    refreshTokens[refresh] = username;
    saveState();
    return {{"access_token", access},
            {"token_type", "Bearer"},
            {"expires_in", config.accessTokenLifetimeSeconds},
            {"refresh_token", refresh},
            {"scope", "read write"}};
}

// The state file: {"refresh_tokens": {token: user name}, "accounts": {name: password}}.
// A file that cannot be read is moved aside (nothing in it is lost) and the server starts
// with no grants: the players sign in again, as after a real service revoked their tokens.
void Server::Impl::loadState()
{
    // Runs from start() before a listener thread exists, so it takes no lock.
    const QString path = config.stateFile;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QFile file(path);
    QString problem;
    json state;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        const QByteArray text = file.readAll();
        // With the last argument false, a syntax error gives a discarded value instead of an
        // exception; an empty file ends up there too.
        state = json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        // True when the key is absent or holds an object with nothing but strings. An absent key
        // is fine, as value() below supplies an empty object, but one wrong entry rejects the
        // whole file, which keeps the get<std::string>() calls further down from throwing.
        const auto stringMap = [&state](const char *key) {
            if (!state.contains(key))
                return true;
            const json &map = state[key];
            if (!map.is_object())
                return false;
            for (const auto &item : map.items())
                if (!item.value().is_string())
                    return false;
            return true;
        };
        if (state.is_discarded())
            problem = QStringLiteral("it is not JSON");
        else if (!state.is_object() || !stringMap("refresh_tokens") || !stringMap("accounts"))
            problem = QStringLiteral("it does not hold the grants in the expected form");
    }
    // Closed before the rename, which Windows refuses for a file that is still open.
    file.close();
    if (!problem.isEmpty()) {
        QString aside = path + QStringLiteral(".damaged");
        if (QFileInfo::exists(aside)) // an earlier one stays as it is
            aside += QDateTime::currentDateTime().toString(QStringLiteral("-yyyyMMdd-HHmmss-zzz"));
        // QFile::rename does not overwrite, so an occupied name makes it fail; the notice then
        // leaves out the new location.
        const bool kept = QFile::rename(path, aside);
        notices << QStringLiteral("the state file %1 cannot be used (%2); starting with no grants, "
                                  "so players sign in again%3")
                       .arg(path, problem,
                            kept ? QStringLiteral(". The file was moved to %1").arg(aside)
                                 : QString());
        return;
    }
    const json grants = state.value("refresh_tokens", json::object());
    for (const auto &item : grants.items())
        refreshTokens[item.key()] = item.value().get<std::string>();
    const json madeHere = state.value("accounts", json::object());
    // signedUp takes these accounts over so that the next save writes them again. emplace leaves
    // an existing entry alone, so for the same name the password in the settings wins over the one
    // in the state file.
    for (const auto &item : madeHere.items()) {
        signedUp[item.key()] = item.value().get<std::string>();
        accounts.emplace(item.key(), item.value().get<std::string>());
    }
}

void Server::Impl::saveState()
{
    // Without a path the grants live in memory alone.
    if (config.stateFile.isEmpty())
        return;
    const json state = {{"refresh_tokens", refreshTokens}, {"accounts", signedUp}};
    const std::string text = state.dump(2) + "\n";
    // Written whole or not at all, readable by its owner only: it holds live credentials.
    QSaveFile file(config.stateFile);
    // The chain stops at the first failure. Permissions are set before the first byte is written,
    // and only commit() replaces the old file, so a failure on the way leaves the previous state
    // file in place.
    const bool saved = file.open(QIODevice::WriteOnly) &&
                       file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                       file.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
                       file.commit();
    // Reported but not passed on: the request that caused the save continues with what the maps
    // hold.
    if (!saved)
        std::fprintf(stderr,
                     "tavrolune-devserver: cannot write the state file %s (%s); the grants are "
                     "kept in memory until the server stops\n",
                     qUtf8Printable(config.stateFile), qUtf8Printable(file.errorString()));
}

// Registers the sign-in, sign-up and binding pages, the token endpoint and the profile lookup. A
// client passes through them in this order: authorize or a provider's login, the redirect from
// finishSignIn, the token endpoint, then the profile with its access token.
void Server::Impl::routeWebService(httplib::Server &s)
{
    // Authorize page: checks the client and the redirect URI before showing anything, and
    // never sends a browser to a URI it was not registered with.
    s.Get("/oauth/authorize", [this](const httplib::Request &req, httplib::Response &res) {
        // An absent parameter reads as an empty string, and start() refuses an empty client_id in
        // the settings, so a request without one ends at the first check.
        const std::string clientId = req.get_param_value("client_id");
        const std::string redirect = req.get_param_value("redirect_uri");
        if (clientId != config.clientId.toStdString()) {
            res.status = 400;
            res.set_content(page("Unknown application", "<p>The client_id is not registered.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        if (redirect != config.redirectUri.toStdString()) {
            res.status = 400;
            res.set_content(page("Unknown redirect", "<p>The redirect_uri is not registered for "
                                                     "this application.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        if (req.get_param_value("response_type") != "code") {
            res.status = 400;
            res.set_content(page("Unsupported", "<p>Only response_type=code is offered.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        // Copied out in a scope of its own, because finishSignIn and signInForm lock the same
        // mutex.
        std::string approve;
        {
            std::lock_guard<std::mutex> lock(mutex);
            approve = autoApprove;
        }
        if (!approve.empty())
            return finishSignIn(approve, req.get_param_value("state"), res);
        res.set_content(signInForm("Sign in to Tavrolune", "", req.get_param_value("state")),
                        "text/html; charset=utf-8");
    });
    // The provider changes just the title and a hidden field of the form. No client state is taken
    // on this path, so the redirect carries the code alone.
    s.Get(R"(/oauth/login/(google|facebook|discord)/)",
          [this](const httplib::Request &req, httplib::Response &res) {
              const std::string provider = req.matches[1];
              std::string approve;
              {
                  std::lock_guard<std::mutex> lock(mutex);
                  approve = autoApprove;
              }
              if (!approve.empty())
                  return finishSignIn(approve, "", res);
              res.set_content(signInForm("Sign in with " + provider + " (demo)", provider, ""),
                              "text/html; charset=utf-8");
          });
    s.Post("/oauth/authorize", [this](const httplib::Request &req, httplib::Response &res) {
        // Absent and repeated fields become empty strings, which must then match an account like
        // other input.
        const auto fields = formFields(req.body);
        const std::string user = field(fields, "username").value_or("");
        const std::string password = field(fields, "password").value_or("");
        // The result outlives the lock, since both outcomes below call helpers that take the mutex
        // again.
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = accounts.find(user);
            known = it != accounts.end() && it->second == password;
        }
        if (!known) {
            // The form comes back with the provider and state it was sent with, so a successful
            // retry still returns the client's state in the redirect.
            res.status = 401;
            res.set_content(signInForm("Sign in to Tavrolune",
                                       field(fields, "provider").value_or(""),
                                       field(fields, "state").value_or(""),
                                       "Unknown user name or wrong password."),
                            "text/html; charset=utf-8");
            return;
        }
        finishSignIn(user, field(fields, "state").value_or(""), res);
    });

    // The site's own pages, where the launcher sends a player without an account or with an
    // account to bind a social profile to.
    s.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
        // su picks the page; an absent or unknown value gives the general one.
        const std::string su = req.get_param_value("su");
        std::string body;
        if (su == "auth_sign-up") {
            body =
                "<p>No account belongs to that sign-in yet. Create a demo account:</p>"
                "<form method=\"post\" action=\"/signup\"><label>User name<input name=\"username\">"
                "</label><label>Password<input name=\"password\" type=\"password\"></label>"
                "<button type=\"submit\">Sign up</button></form>";
            res.set_content(page("Sign up", body), "text/html; charset=utf-8");
        } else if (su == "auth_sign-in") {
            body = "<p>An account with that e-mail address exists. Sign in to bind the social "
                   "profile to it:</p><form method=\"post\" action=\"/signin\"><label>User name"
                   "<input name=\"username\"></label><label>Password<input name=\"password\" "
                   "type=\"password\"></label><button type=\"submit\">Sign in</button></form>";
            res.set_content(page("Sign in", body), "text/html; charset=utf-8");
        } else {
            res.set_content(page("Tavrolune development server",
                                 "<p>Web service, analytics collector and update server for "
                                 "local development.</p>"),
                            "text/html; charset=utf-8");
        }
    });
    s.Post("/signup", [this](const httplib::Request &req, httplib::Response &res) {
        const auto fields = formFields(req.body);
        const std::string user = field(fields, "username").value_or("");
        const std::string password = field(fields, "password").value_or("");
        // Held to the end of the handler, so the test for a taken name and the insertion are one
        // step and two requests for the same name cannot both succeed.
        std::lock_guard<std::mutex> lock(mutex);
        if (user.empty() || password.empty() || accounts.count(user)) {
            res.status = 400;
            res.set_content(page("Sign up", "<p>Choose a user name that is not taken, and a "
                                            "password.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        // accounts lets the user sign in now; signedUp gets the account into the state file.
        accounts[user] = password;
        signedUp[user] = password;
        saveState();
        accountState = AccountState::Code; // the identity has an account now
        res.set_content(page("Welcome", "<p>Account created. Go back to the launcher and sign "
                                        "in.</p>"),
                        "text/html; charset=utf-8");
    });
    // Binding records nothing about a provider: it checks the password and sets the account state
    // back to Code, so the next sign-in is answered with a code.
    s.Post("/signin", [this](const httplib::Request &req, httplib::Response &res) {
        const auto fields = formFields(req.body);
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = accounts.find(field(fields, "username").value_or(""));
        if (it == accounts.end() || it->second != field(fields, "password").value_or("")) {
            res.status = 401;
            res.set_content(page("Sign in", "<p>Unknown user name or wrong password.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        accountState = AccountState::Code; // the social profile is bound now
        res.set_content(page("Profile bound", "<p>Go back to the launcher and sign in again.</p>"),
                        "text/html; charset=utf-8");
    });

    // Trades a code or a refresh token for a new pair. The client is checked before the grant is
    // looked at, so a request with a wrong secret neither uses up a code nor learns whether it
    // exists.
    s.Post("/oauth/token/", [this](const httplib::Request &req, httplib::Response &res) {
        const auto fields = formFields(req.body);
        const auto clientId = field(fields, "client_id");
        const auto secret = field(fields, "client_secret");
        const auto grant = field(fields, "grant_type");
        if (!clientId || !secret || !grant)
            return oauthError(res, 400, "invalid_request",
                              "client_id, client_secret and grant_type are each required once");
        if (*clientId != config.clientId.toStdString() ||
            *secret != config.clientSecret.toStdString())
            return oauthError(res, 401, "invalid_client", "unknown client or wrong secret");

        std::lock_guard<std::mutex> lock(mutex);
        if (*grant == "authorization_code") {
            const auto code = field(fields, "code");
            const auto redirect = field(fields, "redirect_uri");
            if (!code || !redirect)
                return oauthError(res, 400, "invalid_request",
                                  "code and redirect_uri are required");
            const auto it = codes.find(*code);
            if (it == codes.end())
                return oauthError(res, 400, "invalid_grant", "unknown authorization code");
            Code &entry = it->second;
            // Tested before the expiry, so reuse withdraws the recorded refresh tokens even when
            // the code's lifetime is over.
            if (entry.used) {
                // A code seen twice may have been stolen: what it bought is withdrawn.
                for (const auto &refresh : entry.issuedRefresh)
                    refreshTokens.erase(refresh);
                saveState();
                return oauthError(res, 400, "invalid_grant", "authorization code already used");
            }
            if (Clock::now() > entry.expires)
                return oauthError(res, 400, "invalid_grant", "authorization code expired");
            // A mismatch here or in the redirect URI leaves the code unused, so a corrected
            // request can still succeed while its lifetime lasts.
            if (entry.clientId != *clientId)
                return oauthError(res, 400, "invalid_grant", "code issued to another client");
            if (entry.redirectUri != *redirect)
                return oauthError(res, 400, "invalid_grant", "redirect_uri does not match");
            entry.used = true;
            // entry refers into codes, which issueTokens does not change, so it is still valid for
            // noting the refresh token afterwards.
            json answer = issueTokens(entry.username);
            entry.issuedRefresh.push_back(answer["refresh_token"]);
            return sendJson(res, 200, answer);
        }
        if (*grant == "refresh_token") {
            const auto refresh = field(fields, "refresh_token");
            if (!refresh)
                return oauthError(res, 400, "invalid_request", "refresh_token is required");
            const auto it = refreshTokens.find(*refresh);
            if (it == refreshTokens.end())
                return oauthError(res, 400, "invalid_grant",
                                  "unknown or already used refresh token");
            // Copied first, because the erase destroys the string the iterator refers to.
            const std::string username = it->second;
            refreshTokens.erase(it); // rotation: every refresh token works once
            return sendJson(res, 200, issueTokens(username));
        }
        oauthError(res, 400, "unsupported_grant_type", "grant_type is not offered");
    });

    s.Get("/api/v1/profile/me", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        std::lock_guard<std::mutex> lock(mutex);
        // compare() stops at the header's end, so a missing or short header does not match and
        // gives end(), the same answer as an unknown token. The scheme must be spelled exactly
        // "Bearer " with its blank.
        const auto it = auth.compare(0, prefix.size(), prefix) == 0
                            ? accessTokens.find(auth.substr(prefix.size()))
                            : accessTokens.end();
        if (it == accessTokens.end() || Clock::now() > it->second.expires) {
            res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return sendJson(res, 401, {{"detail", "Invalid or missing access token."}});
        }
        // The doubled braces make objects of single pairs; the body is
        // {"profile":{"user":{"username":"..."}}}.
        sendJson(res, 200, {{"profile", {{"user", {{"username", it->second.username}}}}}});
    });
}

// Records analytics hits so that they can be read back from /_dev/hits. GET and POST share one
// handler, which each route copies, so it must not capture locals of this method by reference.
void Server::Impl::routeCollector(httplib::Server &s)
{
    const auto record = [this](const httplib::Request &req, httplib::Response &res) {
        // Cut from the raw request target, so the query is kept as it was sent beside its decoded
        // fields.
        const size_t q = req.target.find('?');
        const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        // An array of pairs and not an object, so order and repeats survive: "v=1&v=2" gives
        // [["v","1"],["v","2"]].
        json params = json::array();
        for (const auto &f : formFields(query))
            params.push_back({f.first, f.second});
        // The parameters come from the query alone; of a body just the length is kept.
        json hit = {
            {"received", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()},
            {"method", req.method},
            {"query", query},
            {"params", params},
            {"body_length", req.body.size()}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            hits.push_back(hit);
        }
        res.set_content("", "text/plain");
    };
    s.Post("/collect", record);
    s.Get("/collect", record);
}

// Serves the release that "current" in the publish directory leads to: the manifest, the signing
// files and what lies under build. The handlers capture the release lambda by value, as the local
// one is gone when this method returns.
void Server::Impl::routeUpdates(httplib::Server &s)
{
    // Each request resolves `current` once, so a file comes whole from one release even when
    // a publish switches releases meanwhile.
    const auto release = [this]() -> std::optional<fs::path> {
        // With an error code, a missing "current" gives nullopt and then a 404 instead of an
        // exception, so the server can run before something is published.
        std::error_code ec;
        const fs::path p = fs::canonical(fs::path(config.publishDir.toStdString()) / "current", ec);
        if (ec)
            return std::nullopt;
        return p;
    };
    s.Get("/updates", [release](const httplib::Request &, httplib::Response &res) {
        const auto root = release();
        // Without a release the stream gets an empty path and does not open.
        std::ifstream in(root ? (*root / "updates") : fs::path(), std::ios::binary);
        if (!root || !in) {
            res.status = 404;
            return res.set_content("nothing published\n", "text/plain");
        }
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // no-cache lets a client store the manifest but makes it ask again before reuse, so a new
        // release is noticed.
        res.set_header("Cache-Control", "no-cache");
        res.set_content(body, "application/json");
    });
    // A signed release's statement, its signatures and its file table, beside the manifest.
    s.Get(R"(/(release|release\.sig|release-files))", [release](const httplib::Request &req,
                                                                httplib::Response &res) {
        const auto root = release();
        // The route's pattern admits three fixed names, so the matched text can go into the path
        // as it is.
        std::ifstream in(root ? (*root / std::string(req.matches[1])) : fs::path(),
                         std::ios::binary);
        if (!root || !in) {
            res.status = 404;
            return res.set_content("not signed\n", "text/plain");
        }
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_header("Cache-Control", "no-cache");
        res.set_content(body, "application/octet-stream");
    });
    s.Get(R"(/build/(.+))", [release](const httplib::Request &req, httplib::Response &res) {
        const auto root = release();
        const std::string relative = req.matches[1]; // decoded by the server
        // Folds the path without touching the disk: "a/../b" becomes "b" and passes, while
        // "a/../../b" becomes "../b" and is refused. Absolute paths are refused too, since joining
        // one to base would replace base.
        const fs::path rel = fs::path(relative).lexically_normal();
        bool confined = !relative.empty() && rel.is_relative();
        for (const auto &part : rel)
            confined = confined && part != "..";
        std::error_code ec;
        // canonical follows symbolic links, which the textual test above cannot see, and fails for
        // a missing file. The ec of the first call is tested before the second call overwrites it.
        const fs::path base = root ? fs::canonical(*root / "build", ec) : fs::path();
        const fs::path file = confined && root && !ec ? fs::canonical(base / rel, ec) : fs::path();
        // The added slash makes the prefix test end at a directory border: /r/build-old/x does not
        // count as inside /r/build.
        const std::string fileStr = file.string(), baseStr = base.string() + "/";
        if (!confined || !root || ec || fileStr.compare(0, baseStr.size(), baseStr) != 0 ||
            !fs::is_regular_file(file)) {
            res.status = 404;
            return res.set_content("not found\n", "text/plain");
        }
        const auto size = fs::file_size(file, ec);
        // Shared with the provider below, which runs after this handler has returned. The stream
        // stays on the file it opened when a publish switches releases.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        if (ec || !*in) {
            res.status = 500;
            return res.set_content("cannot read\n", "text/plain");
        }
        res.set_content_provider(size, "application/octet-stream",
                                 [in](size_t offset, size_t length, httplib::DataSink &sink) {
                                     char buffer[65536];
                                     // Each call seeks to the offset it is given and sends at most
                                     // one buffer, so a large file is not held in memory. After a
                                     // short piece the library calls again with the next offset.
                                     in->seekg(std::streamoff(offset));
                                     const size_t want = std::min(length, sizeof buffer);
                                     in->read(buffer, std::streamsize(want));
                                     const auto got = in->gcount();
                                     // Nothing read means that the file failed or ended before the
                                     // announced size; false ends the transfer.
                                     if (got <= 0)
                                         return false;
                                     return sink.write(buffer, size_t(got));
                                 });
    });
}

// Registers switches that change how the next sign-ins are answered, without a restart, and access
// to the recorded hits.
void Server::Impl::routeAdmin(httplib::Server &s)
{
    // Development switches and the collector's record. The server only listens on 127.0.0.1.
    s.Get("/_dev/hits", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        sendJson(res, 200, hits);
    });
    s.Delete("/_dev/hits", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        hits = json::array();
        sendJson(res, 200, {{"cleared", true}});
    });
    s.Post("/_dev/account-state", [this](const httplib::Request &req, httplib::Response &res) {
        // Not initialized, and read only after parseAccountState has succeeded. A missing or
        // unknown word gets a 400 and leaves the current state as it was.
        AccountState state;
        if (!parseAccountState(
                QString::fromStdString(field(formFields(req.body), "state").value_or("")), &state))
            return sendJson(res, 400, {{"error", "state must be code, notfound or pleaselogin"}});
        std::lock_guard<std::mutex> lock(mutex);
        accountState = state;
        sendJson(res, 200, {{"state", stateWord(state)}});
    });
    s.Post("/_dev/auto-approve", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string user = field(formFields(req.body), "username").value_or("");
        std::lock_guard<std::mutex> lock(mutex);
        // An empty or absent name passes and turns automatic approval off, which brings the form
        // back.
        if (!user.empty() && !accounts.count(user))
            return sendJson(res, 400, {{"error", "no such account"}});
        autoApprove = user;
        sendJson(res, 200, {{"username", user}});
    });
}

// Copies out the settings that requests may change. From then on handlers work on the copies in
// Impl, and config keeps the values it started with.
Server::Server(Config config) : d(std::make_unique<Impl>())
{
    d->config = std::move(config);
    d->accountState = d->config.accountState;
    d->autoApprove = d->config.autoApprove.toStdString();
    d->accounts = d->config.accounts;
}

// The threads must be joined before Impl goes: they use it, and destroying a std::thread that is
// still joinable ends the program.
Server::~Server()
{
    stop();
}

// Returns false with *error set when a setting is refused or a port cannot be bound, in each case
// before a thread has started. Grants and routes are in place before the first request can be
// handled.
bool Server::start(QString *error)
{
    Config &c = d->config;
    if (c.clientId.isEmpty() || c.clientSecret.isEmpty()) {
        *error =
            QStringLiteral("client_id and client_secret must be set (settings file or options)");
        return false;
    }
    // Checked against the accounts from the settings, as loadState has not yet added the saved
    // ones.
    if (!d->autoApprove.empty() && !d->accounts.count(d->autoApprove)) {
        *error = QStringLiteral("auto_approve names an account that does not exist");
        return false;
    }
    d->loadState();
    d->routeWebService(d->web);
    d->routeCollector(d->web);
    d->routeAdmin(d->web);
    // A negative updatePort puts the updates on the web service's port, 0 on any free port and a
    // positive number on that port. Without a publish directory no update routes are registered.
    const bool ownUpdatePort = !c.publishDir.isEmpty() && c.updatePort >= 0;
    if (!c.publishDir.isEmpty()) {
        if (ownUpdatePort) {
            d->updates = std::make_unique<httplib::Server>();
            d->routeUpdates(*d->updates);
        } else {
            d->routeUpdates(d->web);
        }
    }
    const auto bind = [error](httplib::Server &s, int port) {
        // Port 0 lets the system choose, and the choice is what port() and updatePort() report. A
        // result of 0 or less means failure.
        const int bound = port == 0 ? s.bind_to_any_port("127.0.0.1")
                                    : (s.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound <= 0)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port);
        return bound;
    };
    d->webPort = bind(d->web, c.port);
    if (d->webPort <= 0)
        return false;
    if (ownUpdatePort) {
        d->updatesPort = bind(*d->updates, c.updatePort);
        if (d->updatesPort <= 0)
            return false;
        d->updatesThread = std::thread([this] { d->updates->listen_after_bind(); });
    } else if (!c.publishDir.isEmpty()) {
        d->updatesPort = d->webPort;
    }
    d->webThread = std::thread([this] { d->web.listen_after_bind(); });
    // Waits until the listeners report that they run, so a caller can connect right away; 400
    // rounds of 5 ms limit the wait to about two seconds.
    for (int i = 0; i < 400 && !(d->web.is_running() && (!d->updates || d->updates->is_running()));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Can be called again, or after a failed start: a thread that never ran or is already joined is
// not joinable and is skipped. The server's stop() comes before join(), because
// listen_after_bind() blocks until it is told to end.
void Server::stop()
{
    if (d->webThread.joinable()) {
        d->web.stop();
        d->webThread.join();
    }
    if (d->updatesThread.joinable()) {
        d->updates->stop();
        d->updatesThread.join();
    }
}

// Still 0 until start() has bound the port.
int Server::port() const
{
    return d->webPort;
}

// Equals port() when the updates share the web service's listener, and stays 0 without a publish
// directory.
int Server::updatePort() const
{
    return d->updatesPort;
}

// What loadState had to say about an unusable state file, for the caller to show after start();
// empty when the file was absent or could be used.
QStringList Server::notices() const
{
    return d->notices;
}

} // namespace devserver
