#include "platform/hardening.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace hardening
{

namespace
{
// The limit as the process was started with it; set once, before any other thread runs, and
// only read afterwards (in a forked child too).
rlimit g_startCoreLimit{};
bool g_coreLimitLowered = false;
} // namespace

bool keepOutOfCrashDumps(std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    bool ok = true;
    // Only the soft limit goes to zero: that alone stops a core file, and the hard limit stays
    // as it was, so a program we start can be given back what we were given (lowering a hard
    // limit cannot be undone without privileges).
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) {
        *error = std::string("core files stay allowed: ") + std::strerror(errno);
        ok = false;
    } else {
        const rlimit lowered{0, limit.rlim_max};
        if (::setrlimit(RLIMIT_CORE, &lowered) != 0) {
            *error = std::string("core files stay allowed: ") + std::strerror(errno);
            ok = false;
        } else if (!g_coreLimitLowered) {
            g_startCoreLimit = limit;
            g_coreLimitLowered = true;
        }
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

void restoreForChild()
{
    if (g_coreLimitLowered)
        (void)::setrlimit(RLIMIT_CORE, &g_startCoreLimit);
}

} // namespace hardening
