#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The few TCP calls the redirect listener needs, on the IPv4 loopback address only. One file
// per platform implements them.
namespace loopback
{

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A fresh socket bound to 127.0.0.1:port and listening. The port can be taken again at once
// after an earlier attempt (address reuse on POSIX, which never lets a second socket share a
// port that someone is listening on; exclusive address use on Windows). Returns kNoSocket with
// *error set (the system's words) when the port is taken or the socket cannot be made.
Socket listenOn(std::uint16_t port, std::string *error);

// Accepts one waiting connection; *peer receives "('127.0.0.1', 51234)". kNoSocket when none.
Socket accept(Socket listener, std::string *peer);

// Reads at most `size` bytes: the count, 0 when the peer has closed its side, -1 on an error.
long receive(Socket s, char *buffer, std::size_t size);

// Writes all bytes (one call of ours, as many system writes as it takes).
bool sendAll(Socket s, const char *data, std::size_t size);

void close(Socket s);

// Wakes a waiting poll() from another thread.
class Waker
{
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    void wake();
    // Forgets earlier wakes.
    void drain();
    Socket handle() const { return m_read; }

private:
    Socket m_read = kNoSocket;
    Socket m_write = kNoSocket;
};

// Waits, without a time limit, until one of `sockets` can be read (or accepted on) or the
// waker is woken. ready[i] tells which sockets are ready; returns false when woken or when the
// wait itself failed.
bool poll(const std::vector<Socket> &sockets, Waker &waker, std::vector<bool> *ready);

} // namespace loopback
