#include "support/cuttingproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool sendAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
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
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const int fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &relay : m_relays)
        relay.join();
    for (const int fd : m_sockets)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool CuttingProxy::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void CuttingProxy::acceptLoop()
{
    while (!m_stopping) {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        const bool first = m_connections.fetch_add(1) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_relays.emplace_back([this, client, first] { relay(client, first); });
    }
}

void CuttingProxy::relay(int client, bool first)
{
    const int server = connectTo(m_targetPort);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(client);
        if (server >= 0)
            m_sockets.push_back(server);
    }
    qint64 fromServer = 0;
    char buffer[16384];
    while (server >= 0 && !m_stopping) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0)
            break;
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(server, buffer, n))
                break;
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            // The first connection passes on exactly cutAfter bytes, then ends.
            const bool cutting = first && fromServer + n >= m_cutAfter;
            if (cutting)
                n = ssize_t(m_cutAfter - fromServer);
            fromServer += n;
            if (!sendAll(client, buffer, n) || cutting) {
                m_cut = m_cut || cutting;
                break;
            }
        }
    }
    ::shutdown(client, SHUT_RDWR);
    if (server >= 0)
        ::shutdown(server, SHUT_RDWR);
}
