#include "platform/processwait.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>

namespace processwait
{

namespace
{
// A process that has ended but that its parent has not reaped yet still answers kill(pid, 0);
// on Linux its state in /proc tells it apart.
bool isZombie(std::int64_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    std::string text(4096, '\0');
    stat.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stat.gcount()));
    const auto close = text.rfind(')'); // the command name may hold blanks or brackets
    return close != std::string::npos && close > 0 && text.size() > close + 2 &&
           text[close + 2] == 'Z';
}

bool hasEnded(std::int64_t pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == ESRCH; // EPERM: it exists but belongs to someone else
    return isZombie(pid);
}
} // namespace

bool waitForExit(std::int64_t pid, int limitMs)
{
    if (pid <= 0)
        return false; // 0 and negative values name process groups, never one process
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (hasEnded(pid))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace processwait
