#include "platform/hardening.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace hardening
{

bool keepOutOfCrashDumps(std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    bool ok = true;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        *error = std::string("core files stay allowed: ") + std::strerror(errno);
        ok = false;
    }
#ifdef __linux__
    // Also keeps a core pattern that pipes to a handler (systemd-coredump, apport) from
    // collecting us, and keeps ptrace and /proc/<pid>/mem closed to the user's other programs.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        *error = std::string("the process stays dumpable: ") + std::strerror(errno);
        ok = false;
    }
#endif
    return ok;
}

} // namespace hardening
