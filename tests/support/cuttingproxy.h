#pragma once

#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 in front of a local server that cuts its first connection once the
// server has sent `cutAfter` bytes through it: both sides are closed at once, whatever was
// under way, as a server that goes away mid-answer would. Later connections are relayed whole.
// Bytes, not time, decide the cut, so a test that uses it never waits on a clock.
class CuttingProxy
{
public:
    CuttingProxy(int targetPort, qint64 cutAfter);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy &) = delete;
    CuttingProxy &operator=(const CuttingProxy &) = delete;

    // Starts listening; false when no port could be bound.
    bool start();
    int port() const { return m_port; }
    // How many connections came in, and whether the first one was cut.
    int connections() const { return m_connections.load(); }
    bool cut() const { return m_cut.load(); }

private:
    // Sockets are held as qintptr: a Winsock SOCKET is pointer-sized, a POSIX one an int.
    void acceptLoop(qintptr listener);
    void relay(qintptr client, bool first);

    int m_targetPort;
    qint64 m_cutAfter;
    qintptr m_listener = -1;
    int m_port = 0;
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_cut{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::vector<qintptr> m_sockets; // open sockets, shut down when the proxy goes
};
