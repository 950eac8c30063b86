#include "platform/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback
{

namespace
{
int fd(Socket s)
{
    return static_cast<int>(s);
}
} // namespace

Socket listenOn(std::uint16_t port, std::string *error)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::strerror(errno);
        return kNoSocket;
    }
    // Lets a new attempt bind while the previous attempt's connections linger in TIME_WAIT.
    // Linux still refuses the bind while any other socket listens on the port.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        *error = std::strerror(errno);
        ::close(s);
        return kNoSocket;
    }
    return s;
}

Socket accept(Socket listener, std::string *peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int s;
    do {
        // Close-on-exec is set in the same call that makes the descriptor, so a fork and exec on
        // another thread cannot slip in between and inherit the connection.
        s = ::accept4(fd(listener), reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0)
        return kNoSocket;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    *peer = "('" + std::string(text) + "', " + std::to_string(ntohs(address.sin_port)) + ")";
    return s;
}

long receive(Socket s, char *buffer, std::size_t size)
{
    ssize_t n;
    do {
        n = ::recv(fd(s), buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

bool sendAll(Socket s, const char *data, std::size_t size)
{
    while (size > 0) {
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The system may take only part: of 1000 bytes with 600 taken, the next round sends the
        // last 400.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close(Socket s)
{
    if (s != kNoSocket)
        ::close(fd(s));
}

Waker::Waker()
{
    int fds[2];
    // Non-blocking at both ends: drain's loop ends once the pipe is empty, and wake cannot hang on
    // a full one, which is readable anyway.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

Waker::~Waker()
{
    close(m_read);
    close(m_write);
}

void Waker::wake()
{
    const char byte = 1;
    if (m_write != kNoSocket)
        (void)!::write(fd(m_write), &byte, 1);
}

void Waker::drain()
{
    char bytes[64];
    if (m_read != kNoSocket)
        while (::read(fd(m_read), bytes, sizeof bytes) > 0) {
        }
}

bool poll(const std::vector<Socket> &sockets, Waker &waker, std::vector<bool> *ready)
{
    std::vector<pollfd> fds;
    fds.reserve(sockets.size() + 1);
    // The waker takes slot 0, so sockets[i] is found at fds[i + 1].
    fds.push_back({fd(waker.handle()), POLLIN, 0});
    for (Socket s : sockets)
        fds.push_back({fd(s), POLLIN, 0});
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), -1);
    } while (n < 0 && errno == EINTR);
    // A wake wins over sockets that are ready at the same moment; *ready is then left as it was.
    if (n < 0 || fds[0].revents != 0)
        return false;
    ready->assign(sockets.size(), false);
    // Hang-ups and errors count as ready too, so the next receive gets to report them.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        (*ready)[i] = fds[i + 1].revents != 0;
    return true;
}

} // namespace loopback
