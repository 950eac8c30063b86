#pragma once

#include <QString>
#include <QThread>

// Trades an authorization code for tokens. Never started as a thread: run(code) is called on
// the GUI thread, so finished_signal reaches the controller before run returns.
class AuthenticationThread : public QThread
{
    Q_OBJECT
public:
    AuthenticationThread();

    void run(const QString &code);

signals:
    void finished_signal(const QString &access_token, const QString &refresh_token);
    // The exchange failed; the text is for the player.
    void failed_signal(const QString &reason);

protected:
    void run() override {}
};
