#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "selfupdate/selfupdate.h"

#ifdef _WIN32
#include "platform/winstrings.h"
#endif

// Updater.exe <launcher process id>: started by the launcher right before it ends, after it
// has saved a new build of itself as TavroluneLauncher.bak beside it.
namespace
{
int runUpdater(const std::vector<std::string> &arguments)
{
    // The launcher that started us has ended; whoever read its output may be gone too, and a
    // report line must not end us before the launcher is back.
    process::surviveBrokenPipes();
    selfupdate::Options options;
    // The launcher lies beside this program; the working directory is not trusted for that.
    options.installDir = process::directoryOf(process::executablePath());
    // Lets the tests show the bound in milliseconds; it can only shorten the shipped wait.
    options.waitLimitMs = selfupdate::waitLimitFrom(std::getenv("TAVROLUNE_UPDATER_WAIT_LIMIT_MS"));
    return selfupdate::run(arguments, options);
}
} // namespace

#ifdef _WIN32
// The arguments as the system holds them (UTF-16), so no code page can change them.
int wmain(int argc, wchar_t *argv[])
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(winstrings::narrow(argv[i]));
    return runUpdater(arguments);
}
#else
int main(int argc, char *argv[])
{
    return runUpdater(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
