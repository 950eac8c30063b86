#include "functional/authenticator/authenticationthread.h"

AuthenticationThread::AuthenticationThread() = default;

void AuthenticationThread::run(const QString &)
{
    emit failed_signal(QStringLiteral("Signing in is not available in this build yet."));
}
