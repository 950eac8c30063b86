#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

#include "core/result.h"
#include "platform/loopback.h"

// Receives the browser's redirect on 127.0.0.1:1436 and reports the authorization code or one
// of the two account states. The controller starts this one object for every sign-in attempt.
//
// Browsers open speculative connections that send nothing and ask for other paths (an icon)
// before or beside the real redirect, so the listener serves every connection at once and
// keeps accepting until a code or an account state has arrived. Each connection is read in
// chunks of at most 1024 bytes and each chunk is looked at on its own.
class ListeningThread : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 1436;
    static constexpr int kReadSize = 1024;
    // Connections served at once; a further one closes the oldest idle one.
    static constexpr int kMaxConnections = 32;

    ListeningThread();
    ~ListeningThread() override;

    // Takes the port afresh for a new attempt: a new socket and a cleared code_granted. Called
    // before the browser is opened, so an immediate redirect is never refused. ListenFailed
    // when the port cannot be taken.
    Status listen();

    // Ends a waiting run from another thread (used when the window closes), and gives the port
    // back when no run is going to use it.
    void abort();

    // The page that closes the browser tab, in the four writes it is sent in (336 bytes).
    static QList<QByteArray> reply();

    bool code_granted = false;
    loopback::Socket serversocket = loopback::kNoSocket;

signals:
    void finished_signal(const QString &code);
    void signup_request_signal(const QString &unused);
    void login_request_signal(const QString &unused);

protected:
    void run() override;

private:
    struct Connection;
    // A fresh listening socket and a cleared code_granted.
    Status bind();
    // Looks at one chunk: answers and reports a code, reports account states. Returns whether
    // an account state or a code was seen.
    bool handleChunk(loopback::Socket connection, const QByteArray &chunk);
    void closeServerSocket();

    std::unique_ptr<loopback::Waker> m_waker;
    std::atomic<bool> m_aborted{false};
};
