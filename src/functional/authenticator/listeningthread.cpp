#include "functional/authenticator/listeningthread.h"

#include <QList>

#include <algorithm>
#include <vector>

#include "core/diagnostics.h"
#include "core/messages.h"
#include "core/platformqt.h"

namespace
{
const QString kCodeMarker = QStringLiteral("code=");
const QString kCodeEnd = QStringLiteral(" HTTP");
const QString kSignupMarker = QStringLiteral("state=notfound");
const QString kLoginMarker = QStringLiteral("state=pleaselogin");

// The code runs from the first "code=" to the next "code=" or the first " HTTP" after it,
// whichever comes first, else to the end of the chunk. It is taken verbatim.
QString codeIn(const QString &text, int marker)
{
    const int start = marker + kCodeMarker.size();
    int end = text.size();
    const int nextMarker = text.indexOf(kCodeMarker, start);
    const int httpEnd = text.indexOf(kCodeEnd, start);
    if (nextMarker >= 0)
        end = nextMarker;
    if (httpEnd >= 0 && httpEnd < end)
        end = httpEnd;
    return text.mid(start, end - start);
}
} // namespace

struct ListeningThread::Connection {
    loopback::Socket socket;
    bool spoke; // sent anything yet
};

ListeningThread::ListeningThread() : m_waker(std::make_unique<loopback::Waker>()) {}

ListeningThread::~ListeningThread()
{
    abort();
    wait();
    closeServerSocket();
}

QList<QByteArray> ListeningThread::reply()
{
    const QByteArray indent(24, ' ');
    QByteArray page = "\n";
    for (const char *line : {"<!DOCTYPE html>", "<html>", "<body>", "<script>", "window.close();",
                             "</script> ", "</body>", "</html>"})
        page += indent + line + '\n';
    page += QByteArray(20, ' ');
    return {QByteArrayLiteral("HTTP/1.0 200 OK\n"), QByteArrayLiteral("Content-Type: text/html\n"),
            QByteArrayLiteral("\n"), page};
}

Status ListeningThread::listen()
{
    // A run still closing its sockets after the previous attempt is let finish first.
    if (isRunning()) {
        m_aborted = true;
        m_waker->wake();
        wait();
    }
    m_waker->drain();
    m_aborted = false;
    return bind();
}

Status ListeningThread::bind()
{
    closeServerSocket();
    code_granted = false;
    const Result<loopback::Socket> listening = loopback::listenOn(kPort);
    if (!listening)
        return Error{ErrorCode::ListenFailed, QString::number(kPort), {}}.because(
            listening.error());
    serversocket = *listening;
    return {};
}

void ListeningThread::abort()
{
    m_aborted = true;
    m_waker->wake();
    if (!isRunning())
        closeServerSocket();
}

void ListeningThread::closeServerSocket()
{
    loopback::close(serversocket);
    serversocket = loopback::kNoSocket;
}

bool ListeningThread::handleChunk(loopback::Socket connection, const QByteArray &chunk)
{
    // Bytes that are not UTF-8 become replacement characters; the markers are ASCII and are
    // still found around them.
    const QString text = QString::fromUtf8(chunk);
    bool seen = false;
    const int marker = text.indexOf(kCodeMarker);
    if (marker >= 0) {
        const QString code = codeIn(text, marker);
        code_granted = true;
        seen = true;
        for (const QByteArray &part : reply())
            if (!loopback::sendAll(connection, part.constData(), size_t(part.size())))
                break; // the browser went away; the code has come all the same
        emit finished_signal(code);
    }
    if (text.contains(kSignupMarker)) {
        seen = true;
        emit signup_request_signal(QString());
    }
    if (text.contains(kLoginMarker)) {
        seen = true;
        emit login_request_signal(QString());
    }
    return seen;
}

void ListeningThread::run()
{
    // Started without listen(): take the port now, unless the window is already closing.
    if (serversocket == loopback::kNoSocket) {
        if (m_aborted)
            return;
        const Status bound = bind();
        if (!bound) {
            diagnostics::line(bound.error());
            return;
        }
    }

    std::vector<Connection> connections;
    // Once an account state has come, only its connection is read further (a code may still
    // follow on it) and nothing new is accepted; the attempt ends when that connection closes.
    loopback::Socket chosen = loopback::kNoSocket;
    bool done = false;
    std::vector<loopback::Socket> watched;
    std::vector<loopback::Socket> readable;
    std::vector<bool> ready;
    char buffer[kReadSize];

    auto drop = [&connections](loopback::Socket s) {
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (it->socket == s) {
                loopback::close(s);
                connections.erase(it);
                return;
            }
    };

    while (!code_granted && !done && !m_aborted) {
        const bool accepting = chosen == loopback::kNoSocket;
        watched.clear();
        if (accepting)
            watched.push_back(serversocket);
        for (const Connection &c : connections)
            watched.push_back(c.socket);
        if (!loopback::poll(watched, *m_waker, &ready))
            break;

        readable.clear();
        for (std::size_t i = accepting ? 1 : 0; i < watched.size(); ++i)
            if (ready[i])
                readable.push_back(watched[i]);

        for (loopback::Socket s : readable) {
            if (code_granted || done)
                break;
            const auto it = std::find_if(connections.begin(), connections.end(),
                                         [s](const Connection &c) { return c.socket == s; });
            if (it == connections.end())
                continue; // closed by an account state on another connection
            const long n = loopback::receive(s, buffer, sizeof buffer);
            if (n <= 0) {
                // This browser connection is done; the others go on.
                done = s == chosen;
                drop(s);
                continue;
            }
            it->spoke = true;
            if (handleChunk(s, QByteArray(buffer, int(n))) && !code_granted &&
                chosen == loopback::kNoSocket) {
                chosen = s;
                for (std::size_t j = connections.size(); j-- > 0;)
                    if (connections[j].socket != chosen) {
                        loopback::close(connections[j].socket);
                        connections.erase(connections.begin() + long(j));
                    }
            }
        }

        if (accepting && ready[0] && !code_granted && chosen == loopback::kNoSocket) {
            QString peer;
            const loopback::Socket s = loopback::accept(serversocket, &peer);
            if (s != loopback::kNoSocket) {
                diagnostics::line(QStringLiteral("Connected from ") + peer);
                if (int(connections.size()) >= kMaxConnections) {
                    // Make room: the oldest connection that never sent anything, else the oldest.
                    auto victim = std::find_if(connections.begin(), connections.end(),
                                               [](const Connection &c) { return !c.spoke; });
                    if (victim == connections.end())
                        victim = connections.begin();
                    drop(victim->socket);
                }
                connections.push_back({s, false});
            }
        }
    }

    for (const Connection &c : connections)
        loopback::close(c.socket);
    closeServerSocket();
}
