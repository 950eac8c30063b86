#pragma once

#include <QString>
#include <QThread>

// Trades an authorization code for tokens. Never started as a thread: run(code) is called on
// the GUI thread, so finished_signal reaches the controller before run returns.
class AuthenticationThread : public QThread
{
    Q_OBJECT
public:
    // The token request gives up after this long; the GUI thread waits for it.
    static constexpr int kTimeoutSeconds = 20;

    AuthenticationThread();

    // Posts the authorization-code grant with the web service settings. Emits finished_signal
    // with both tokens, or failed_signal with the reason in plain words (also kept in
    // failure() until the next run).
    void run(const QString &code);

    QString failure() const { return m_failure; }

signals:
    void finished_signal(const QString &access_token, const QString &refresh_token);
    // The exchange failed; the text is for the player.
    void failed_signal(const QString &reason);

protected:
    void run() override {}

private:
    void fail(const QString &reason);

    QString m_failure;
};
