/*
 * The loopback calls on Winsock, with a UDP socket connected to itself in the role of the wake-up
 * signal. Winsock must be started before a socket is made, so both places that create one,
 * listenOn and the Waker's constructor, call startup first; the other functions work on sockets
 * that already exist. poll watches the waker beside the caller's sockets, and a queued wake byte
 * makes it return false until drain has read it.
 */
#include "platform/loopback.h"

#include "platform/winstrings.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace loopback
{

namespace
{
// Runs WSAStartup once however many threads arrive together; call_once holds the later ones back
// until the first has finished.
void startup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

SOCKET sock(Socket s)
{
    return static_cast<SOCKET>(s);
}
} // namespace

Socket listenOn(std::uint16_t port, std::string *error)
{
    startup();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = winstrings::systemError(static_cast<unsigned long>(WSAGetLastError()));
        return kNoSocket;
    }
    // Windows binds again at once after an earlier attempt; exclusive use keeps any other
    // program from binding the same port over ours.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                 sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        *error = winstrings::systemError(static_cast<unsigned long>(WSAGetLastError()));
        ::closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

Socket accept(Socket listener, std::string *peer)
{
    sockaddr_in address{};
    int length = sizeof address;
    // The peer's address comes back in network byte order, hence the ntohs before the port is
    // printed.
    const SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr *>(&address), &length);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    *peer = "('" + std::string(text) + "', " + std::to_string(ntohs(address.sin_port)) + ")";
    return static_cast<Socket>(s);
}

long receive(Socket s, char *buffer, std::size_t size)
{
    const int n = ::recv(sock(s), buffer, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool sendAll(Socket s, const char *data, std::size_t size)
{
    while (size > 0) {
        // send may take fewer bytes than offered, so the loop moves on by the count it returns:
        // 600 of 1000 taken leaves 400 for the next round.
        const int n = ::send(sock(s), data, static_cast<int>(size), 0);
        if (n == SOCKET_ERROR || n == 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close(Socket s)
{
    if (s != kNoSocket)
        ::closesocket(sock(s));
}

// A datagram socket bound to the loopback address that sends itself a byte to wake the wait.
Waker::Waker()
{
    startup();
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so bind picks a free one and getsockname reads it back for connect. Once
    // connected, the socket can use plain send and takes datagrams from its own address only.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Without non-blocking mode drain would hang in recv as soon as the queue is empty.
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return;
    }
    // One socket serves as both ends, which is why the destructor closes only m_read; closing
    // m_write as well would close the same handle twice.
    m_read = m_write = static_cast<Socket>(s);
}

Waker::~Waker()
{
    close(m_read);
}

void Waker::wake()
{
    const char byte = 1;
    if (m_write != kNoSocket)
        ::send(sock(m_write), &byte, 1, 0);
}

void Waker::drain()
{
    char bytes[64];
    // One recv takes one datagram, so several wakes need several rounds; the loop ends when recv
    // fails because nothing is left.
    if (m_read != kNoSocket)
        while (::recv(sock(m_read), bytes, sizeof bytes, 0) > 0) {
        }
}

bool poll(const std::vector<Socket> &sockets, Waker &waker, std::vector<bool> *ready)
{
    std::vector<WSAPOLLFD> fds;
    fds.reserve(sockets.size() + 1);
    // The waker comes first, which shifts the caller's sockets by one: sockets[0] is fds[1].
    fds.push_back({sock(waker.handle()), POLLRDNORM, 0});
    for (Socket s : sockets)
        fds.push_back({sock(s), POLLRDNORM, 0});
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1);
    // Checked before *ready is touched, so after a wake or a failed wait the caller must not read
    // it as fresh.
    if (n == SOCKET_ERROR || fds[0].revents != 0)
        return false;
    ready->assign(sockets.size(), false);
    // Not just POLLRDNORM: a hang-up or error flag also marks the socket ready, and the call made
    // on it then shows what happened.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        (*ready)[i] = fds[i + 1].revents != 0;
    return true;
}

} // namespace loopback
