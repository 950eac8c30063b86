/*
 * Builds a devserver::Config from an optional settings file and the command line, runs a
 * devserver::Server with it, and waits until something asks it to stop. The file is read first and
 * the options are applied over it, so an option wins. Stop requests from signals and from the
 * standard input thread meet in one flag, which main polls; the lifetime limit is checked in the
 * same loop. The exit status is 2 for bad arguments or settings, 1 when the server cannot start
 * and 0 after a stop.
 */
#include <QCommandLineParser>
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "devserver.h"

// tavrolune-devserver: the launcher's outside services for local development and tests.
// See docs/devserver.md.

namespace
{
// Atomic because the signal handler and the standard input thread write it while main's loop reads
// it. It goes from false to true once and is not reset.
std::atomic<bool> g_stop{false};
// Only sets the flag, as very little may be done inside a signal handler; the shutdown itself runs
// in main after its loop ends.
void onSignal(int)
{
    g_stop = true;
}
} // namespace

int main(int argc, char *argv[])
{
    // Needed by the parser; no Qt event loop is run here, since the server works on its own
    // threads and main just sleeps and polls.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Development server on 127.0.0.1: web service (OAuth pages, token and "
                       "profile endpoints), analytics collector, and optionally the update server "
                       "over a directory written by tavrolune-publish."));
    parser.addHelpOption();
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("settings file (INI)"),
                                    QStringLiteral("FILE"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("port of the web service and collector (0: any free)"), QStringLiteral("N"));
    const QCommandLineOption updatePort(QStringLiteral("update-port"),
                                        QStringLiteral("own port for the update server (0: any "
                                                       "free); default: the web service's port"),
                                        QStringLiteral("N"));
    const QCommandLineOption publishDir(QStringLiteral("publish-dir"),
                                        QStringLiteral("serve the update server from DIR/current"),
                                        QStringLiteral("DIR"));
    const QCommandLineOption stateFile(
        QStringLiteral("state"),
        QStringLiteral("keep the grants in FILE across runs (default with --config: the settings "
                       "file's name with the suffix .state)"),
        QStringLiteral("FILE"));
    const QCommandLineOption clientId(QStringLiteral("client-id"),
                                      QStringLiteral("OAuth client id"), QStringLiteral("ID"));
    const QCommandLineOption clientSecret(QStringLiteral("client-secret"),
                                          QStringLiteral("OAuth client secret"),
                                          QStringLiteral("S"));
    const QCommandLineOption account(QStringLiteral("account"),
                                     QStringLiteral("a demo account (repeatable)"),
                                     QStringLiteral("NAME:PASSWORD"));
    const QCommandLineOption state(QStringLiteral("account-state"),
                                   QStringLiteral("answer sign-ins with a code (default), or with "
                                                  "state=notfound or state=pleaselogin"),
                                   QStringLiteral("code|notfound|pleaselogin"));
    const QCommandLineOption autoApprove(QStringLiteral("auto-approve"),
                                         QStringLiteral("sign this account in on the authorize "
                                                        "page without showing the form"),
                                         QStringLiteral("NAME"));
    const QCommandLineOption lifetime(QStringLiteral("max-lifetime"),
                                      QStringLiteral("stop after this many seconds"),
                                      QStringLiteral("SECONDS"));
    const QCommandLineOption stdinEof(QStringLiteral("exit-on-stdin-eof"),
                                      QStringLiteral("stop when standard input closes (the "
                                                     "program that started this one has ended)"));
    parser.addOptions({config, port, updatePort, publishDir, stateFile, clientId, clientSecret,
                       account, state, autoApprove, lifetime, stdinEof});
    // Ends the process itself for --help, an unknown option or a missing value, so the code below
    // sees well-formed options.
    parser.process(app);

    // Without --config the defaults of Config stand. This must stay ahead of the option handling,
    // or the file would overwrite what the command line asked for.
    devserver::Config c;
    QString error;
    if (parser.isSet(config) && !devserver::loadConfig(parser.value(config), c, &error)) {
        std::fprintf(stderr, "tavrolune-devserver: %s\n", qUtf8Printable(error));
        return 2;
    }
    // Writes *out only when the whole text is a number from 0 to 65535. Negative values are
    // refused, so the -1 that means "share the web service's port" is reached by leaving
    // --update-port out.
    const auto number = [&](const QCommandLineOption &o, int *out) {
        bool ok = false;
        const int v = parser.value(o).toInt(&ok);
        if (!ok || v < 0 || v > 65535) {
            std::fprintf(stderr, "tavrolune-devserver: --%s takes a port number\n",
                         qUtf8Printable(o.names().first()));
            return false;
        }
        *out = v;
        return true;
    };
    if ((parser.isSet(port) && !number(port, &c.port)) ||
        (parser.isSet(updatePort) && !number(updatePort, &c.updatePort)))
        return 2;
    if (parser.isSet(publishDir))
        c.publishDir = parser.value(publishDir);
    if (parser.isSet(stateFile))
        c.stateFile = parser.value(stateFile);
    if (parser.isSet(clientId))
        c.clientId = parser.value(clientId);
    if (parser.isSet(clientSecret))
        c.clientSecret = parser.value(clientSecret);
    for (const QString &a : parser.values(account)) {
        const int colon = a.indexOf(QLatin1Char(':'));
        // Refuses both a missing colon (-1) and an empty name (0). The split is at the first
        // colon, so "ann:pa:ss" gives the name "ann" and the password "pa:ss"; the password may be
        // empty. A name already in the map gets the new password.
        if (colon <= 0) {
            std::fprintf(stderr, "tavrolune-devserver: --account takes NAME:PASSWORD\n");
            return 2;
        }
        c.accounts[a.left(colon).toStdString()] = a.mid(colon + 1).toStdString();
    }
    if (parser.isSet(state) &&
        !devserver::parseAccountState(parser.value(state), &c.accountState)) {
        std::fprintf(stderr,
                     "tavrolune-devserver: --account-state takes code, notfound or pleaselogin\n");
        return 2;
    }
    if (parser.isSet(autoApprove))
        c.autoApprove = parser.value(autoApprove);
    // 0 means no limit: the loop below checks the time only for a positive value.
    const int maxLifetime = parser.isSet(lifetime) ? parser.value(lifetime).toInt() : 0;

    devserver::Server server(c);
    if (!server.start(&error)) {
        std::fprintf(stderr, "tavrolune-devserver: %s\n", qUtf8Printable(error));
        return 1;
    }
    // Notices do not stop the run and go to standard error, which keeps standard output to the
    // addresses and the "ready" line.
    for (const QString &notice : server.notices())
        std::fprintf(stderr, "tavrolune-devserver: %s\n", qUtf8Printable(notice));
    // Installed before "ready" is printed, so a program that waits for that line can send either
    // signal and get an orderly stop.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The port is asked of the server, not taken from the settings, because a configured 0 lets it
    // pick a free one.
    std::printf("web service: http://127.0.0.1:%d\n", server.port());
    std::printf("analytics collector: http://127.0.0.1:%d\n", server.port());
    if (server.updatePort() > 0)
        std::printf("update server: http://127.0.0.1:%d\n", server.updatePort());
    std::printf("ready\n");
    // Standard output is buffered in full when it is a pipe; without the flush a program waiting
    // for "ready" would not see it.
    std::fflush(stdout);

    if (parser.isSet(stdinEof)) {
        // Discards input until read returns 0 at the end of input or -1 on an error. The thread is
        // detached because it can block in read for as long as the input stays open, and joining
        // it would hold up the exit. It touches no local of main, only the global flag.
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            g_stop = true;
        }).detach();
    }
    // A steady clock, so setting the system time does not shorten or stretch the lifetime.
    const auto started = std::chrono::steady_clock::now();
    // Polling means a stop request is noticed after up to about a tenth of a second.
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (maxLifetime > 0 &&
            std::chrono::steady_clock::now() - started > std::chrono::seconds(maxLifetime))
            break;
    }
    server.stop();
    return 0;
}
