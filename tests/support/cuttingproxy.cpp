#include "support/cuttingproxy.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{

// The few calls whose names or types differ between Winsock and POSIX sockets.
#ifdef Q_OS_WIN
using Socket = SOCKET;
using Length = int;
const Socket kNoSocket = INVALID_SOCKET;
const int kShutBoth = SD_BOTH;
void closeSocket(Socket s)
{
    ::closesocket(s);
}
Length sendSome(Socket s, const char *data, qint64 size)
{
    return ::send(s, data, int(size), 0);
}
int pollSockets(WSAPOLLFD *fds, ULONG count, int ms)
{
    return ::WSAPoll(fds, count, ms);
}
using PollFd = WSAPOLLFD;
#else
using Socket = int;
using Length = ssize_t;
const Socket kNoSocket = -1;
const int kShutBoth = SHUT_RDWR;
void closeSocket(Socket s)
{
    ::close(s);
}
Length sendSome(Socket s, const char *data, qint64 size)
{
    return ::send(s, data, size_t(size), MSG_NOSIGNAL); // a closed peer raises no signal
}
int pollSockets(pollfd *fds, nfds_t count, int ms)
{
    return ::poll(fds, count, ms);
}
using PollFd = pollfd;
#endif

Socket toSocket(qintptr s)
{
    return Socket(s);
}

Socket connectTo(int port)
{
    const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd != kNoSocket &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd != kNoSocket)
        closeSocket(fd);
    return kNoSocket;
}

bool sendAll(Socket fd, const char *data, qint64 size)
{
    while (size > 0) {
        const Length n = sendSome(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

CuttingProxy::CuttingProxy(int targetPort, qint64 cutAfter)
    : m_targetPort(targetPort), m_cutAfter(cutAfter)
{
}

CuttingProxy::~CuttingProxy()
{
    m_stopping = true;
    const Socket listener = toSocket(m_listener);
#ifdef Q_OS_WIN
    // Winsock wakes a blocked accept only when its socket is closed.
    if (listener != kNoSocket)
        closeSocket(listener);
    if (m_acceptor.joinable())
        m_acceptor.join();
#else
    // POSIX wakes it on a shutdown; the descriptor is closed once nothing can use it.
    if (listener != kNoSocket)
        ::shutdown(listener, kShutBoth);
    if (m_acceptor.joinable())
        m_acceptor.join();
    if (listener != kNoSocket)
        closeSocket(listener);
#endif
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const qintptr fd : m_sockets)
            ::shutdown(toSocket(fd), kShutBoth);
    }
    for (std::thread &relay : m_relays)
        relay.join();
    for (const qintptr fd : m_sockets)
        closeSocket(toSocket(fd));
#ifdef Q_OS_WIN
    if (m_started)
        ::WSACleanup();
#endif
}

bool CuttingProxy::start()
{
#ifdef Q_OS_WIN
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
#endif
    m_started = true;
    const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener == kNoSocket)
        return false;
    m_listener = qintptr(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this, listener] { acceptLoop(qintptr(listener)); });
    return true;
}

void CuttingProxy::acceptLoop(qintptr listener)
{
    while (!m_stopping) {
        const Socket client = ::accept(toSocket(listener), nullptr, nullptr);
        if (client == kNoSocket)
            return;
        const bool first = m_connections.fetch_add(1) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_relays.emplace_back([this, client, first] { relay(qintptr(client), first); });
    }
}

void CuttingProxy::relay(qintptr clientHandle, bool first)
{
    const Socket client = toSocket(clientHandle);
    const Socket server = connectTo(m_targetPort);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(qintptr(client));
        if (server != kNoSocket)
            m_sockets.push_back(qintptr(server));
    }
    qint64 fromServer = 0;
    char buffer[16384];
    while (server != kNoSocket && !m_stopping) {
        PollFd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (pollSockets(fds, 2, 200) < 0)
            break;
        if (fds[0].revents) {
            const Length n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(server, buffer, n))
                break;
        }
        if (fds[1].revents) {
            qint64 n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            // The first connection passes on exactly cutAfter bytes, then ends.
            const bool cutting = first && fromServer + n >= m_cutAfter;
            if (cutting)
                n = m_cutAfter - fromServer;
            fromServer += n;
            if (!sendAll(client, buffer, n) || cutting) {
                m_cut = m_cut || cutting;
                break;
            }
        }
    }
    ::shutdown(client, kShutBoth);
    if (server != kNoSocket)
        ::shutdown(server, kShutBoth);
}
