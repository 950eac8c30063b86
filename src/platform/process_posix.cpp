#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process
{

std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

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
        if (::chdir(workingDir.c_str()) == 0)
            ::execv(program.c_str(), argv.data());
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
