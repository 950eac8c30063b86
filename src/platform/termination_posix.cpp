#include "platform/termination.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace termination
{

namespace
{
// The self-pipe: the signal handler may only write(2); a thread of ours reads and calls the
// handler outside signal context.
int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
} // namespace

bool onRequest(std::function<void()> handler)
{
    if (g_pipe[0] != -1 || ::pipe(g_pipe) != 0)
        return false;
    for (int fd : g_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // the game and Updater.exe inherit none of it
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);

    std::thread([handler = std::move(handler)] {
        char byte;
        for (;;) {
            const ssize_t got = ::read(g_pipe[0], &byte, 1);
            if (got == 1)
                handler();
            else if (got == 0 || errno != EINTR)
                return;
        }
    }).detach();

    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace termination
