#pragma once

#include <QString>
#include <QThread>

// Receives the browser's redirect on 127.0.0.1:1436 and reports the authorization code or one
// of the two account states. The controller starts this one object for every sign-in attempt.
class ListeningThread : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 1436;

    ListeningThread();
    ~ListeningThread() override;

    // Binds and listens before the browser is opened, so an immediate redirect is never
    // refused. Returns false with *error set when the port cannot be taken.
    bool listen(QString *error);

    // Ends a waiting run from another thread (used when the window closes).
    void abort();

    bool code_granted = false;
    int serversocket = -1;

signals:
    void finished_signal(const QString &code);
    void signup_request_signal(const QString &unused);
    void login_request_signal(const QString &unused);

protected:
    void run() override;
};
