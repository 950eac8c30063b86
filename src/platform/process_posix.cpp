#include "platform/process.h"

#include "platform/hardening.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace process
{

namespace
{
// Set once in main, before any other thread runs; read in a forked child.
bool g_ignoringBrokenPipes = false;
std::mutex g_ownMutex;
std::vector<std::string> &ownVariables()
{
    static std::vector<std::string> names;
    return names;
}

std::string nameOf(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

// The environment for a program we start, built before the fork (nothing after it may
// allocate): ours without the variables set for this process alone, with `extra` in place.
std::vector<std::string> childEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> lock(g_ownMutex);
        left = ownVariables();
    }
    for (const std::string &entry : extra)
        left.push_back(nameOf(entry));
    std::vector<std::string> entries;
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        if (std::find(left.begin(), left.end(), nameOf(entry)) == left.end())
            entries.push_back(entry);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}
} // namespace

void surviveBrokenPipes()
{
    struct sigaction ignore {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) == 0)
        g_ignoringBrokenPipes = true;
}

bool setForThisProcess(const std::string &name, const std::string &value)
{
    if (std::getenv(name.c_str()))
        return false;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_ownMutex);
    ownVariables().push_back(name);
    return true;
}

std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error,
                           const std::vector<std::string> &extraEnvironment)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = childEnvironment(extraEnvironment);
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    // The intermediate child starts the program and ends at once, so the program is nobody's
    // child here and leaves no zombie. A pipe closed on exec carries back two kinds of record,
    // each one atomic write: the program's pid (positive) and, when its start failed, the
    // negated errno. End of file means both writers are gone.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return 0;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        *error = std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return 0;
    }
    if (middle == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t child = ::fork();
        if (child != 0) {
            const std::int64_t record = child > 0 ? child : -std::int64_t(errno);
            (void)!::write(pipeFds[1], &record, sizeof record);
            ::_exit(0);
        }
        // The program gets what we were given, not what we keep for ourselves. (An ignored
        // signal stays ignored across exec; a handled one is reset by exec itself.)
        hardening::restoreForChild();
        if (g_ignoringBrokenPipes) {
            struct sigaction byDefault {
            };
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            ::sigaction(SIGPIPE, &byDefault, nullptr);
        }
        if (::chdir(workingDir.c_str()) == 0)
            ::execve(program.c_str(), argv.data(), envp.data());
        const std::int64_t record = -std::int64_t(errno);
        (void)!::write(pipeFds[1], &record, sizeof record);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::int64_t pid = 0;
    int err = 0;
    std::int64_t record;
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], &record, sizeof record);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != sizeof record)
            break;
        if (record > 0)
            pid = record;
        else
            err = static_cast<int>(-record);
    }
    ::close(pipeFds[0]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (err != 0 || pid <= 0) {
        *error = std::strerror(err != 0 ? err : ECHILD);
        return 0;
    }
    return pid;
}

std::string executablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace process
