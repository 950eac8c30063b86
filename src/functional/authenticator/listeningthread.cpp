#include "functional/authenticator/listeningthread.h"

ListeningThread::ListeningThread() = default;

ListeningThread::~ListeningThread()
{
    abort();
    wait();
}

bool ListeningThread::listen(QString *error)
{
    *error = QStringLiteral("Signing in is not available in this build yet.");
    return false;
}

void ListeningThread::abort() {}

void ListeningThread::run() {}
