/*
 * Keeps the list of registered cases and runs the wanted ones in order of registration. A case
 * reports its outcome by returning or by throwing, which runGroups() counts and turns into the
 * exit status.
 */
#include "check.h"

#include <cstring>
#include <exception>

#ifdef _WIN32
#include <windows.h>
#endif

namespace check
{

std::vector<Case> &cases()
{
    // Created on first use, because cases register during static initialisation, whose order
    // across source files is not defined.
    static std::vector<Case> all;
    return all;
}

void fail(const char *file, int line, const std::string &what)
{
    const char *base = std::strrchr(file, '/');
    throw Failure{std::string(base ? base + 1 : file) + ":" + std::to_string(line) + ": " + what};
}

void skip(const std::string &reason)
{
    throw Skipped{reason};
}

bool underWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function; the one in Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

int runGroups(int argc, char **argv)
{
    std::vector<std::string> groups(argv + 1, argv + argc);
    int failed = 0, passed = 0, skipped = 0, matched = 0;
    for (const Case &c : cases()) {
        // With no group named, all cases run.
        bool wanted = groups.empty();
        for (const std::string &g : groups)
            wanted = wanted || g == c.group;
        if (!wanted)
            continue;
        ++matched;
        const std::string title = c.group + ": " + c.name;
        try {
            c.body();
            ++passed;
            std::printf("PASS   %s\n", title.c_str());
        } catch (const Failure &f) {
            // Failure and Skipped do not derive from std::exception, so a case that catches
            // std::exception cannot swallow them.
            ++failed;
            std::printf("FAIL!  %s\n       %s\n", title.c_str(), f.where.c_str());
        } catch (const Skipped &s) {
            ++skipped;
            std::printf("SKIP   %s (%s)\n", title.c_str(), s.reason.c_str());
        } catch (const std::exception &e) {
            ++failed;
            std::printf("FAIL!  %s\n       exception: %s\n", title.c_str(), e.what());
        }
        // Flushed per case, so earlier results survive a crash in the next.
        std::fflush(stdout);
    }
    std::printf("Totals: %d passed, %d failed, %d skipped%s\n", passed, failed, skipped,
                underWine() ? " (under Wine)" : "");
    // A group name that matches nothing is a mistake in the test list, not a pass.
    return failed || matched == 0 ? 1 : 0;
}

} // namespace check

int main(int argc, char **argv)
{
    return check::runGroups(argc, argv);
}
