#pragma once

#include <QString>
#include <QThread>

#include <optional>

#include "core/result.h"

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
    // with both tokens; otherwise failure() says why until the next run.
    void run(const QString &code);

    const std::optional<Error> &failure() const { return m_failure; }

signals:
    void finished_signal(const QString &access_token, const QString &refresh_token);

protected:
    void run() override {}

private:
    std::optional<Error> m_failure;
};
