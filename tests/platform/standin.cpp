// A stand-in for the launcher and for any process the platform tests wait on. Its modes:
//   (no argument)   record a start: the build's mark (the last three bytes of its own image,
//                   "old" or "new" in the copies the tests make) and the working directory,
//                   one line appended to the file named by TAVROLUNE_STANDIN_LOG
//   sleep <ms>      sleep, then end
//   args <a>...     record each argument in brackets, one line
//   hardening       keep secrets out of crash dumps, then check that it took; status 0 if so
//   env <name>...   record each variable as [name=value], or [name unset], one line
//   -game ...       stand in for the game: record each argument in brackets, then each
//                   variable named in TAVROLUNE_STANDIN_ENV (comma-separated) as env does

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardening.h"
#include "platform/process.h"

#ifdef _WIN32
#include "platform/winstrings.h"
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace
{
std::filesystem::path pathOf(const std::string &text)
{
#ifdef _WIN32
    return std::filesystem::u8path(text);
#else
    return std::filesystem::path(text);
#endif
}

// A variable of the environment, in UTF-8, or nothing when it is not set (on Windows getenv
// would give it in the ANSI code page, which cannot hold every name).
std::optional<std::string> variable(const std::string &name)
{
#ifdef _WIN32
    const wchar_t *wide = _wgetenv(winstrings::widen(name).c_str());
    if (!wide)
        return std::nullopt;
    return winstrings::narrow(wide);
#else
    const char *raw = std::getenv(name.c_str());
    if (!raw)
        return std::nullopt;
    return std::string(raw);
#endif
}

void record(const std::string &line)
{
    const std::string log = variable("TAVROLUNE_STANDIN_LOG").value_or("");
    if (log.empty())
        return;
    std::ofstream out(pathOf(log), std::ios::binary | std::ios::app);
    out << line << '\n';
}

std::string mark()
{
    std::ifstream self(pathOf(process::executablePath()), std::ios::binary);
    self.seekg(-3, std::ios::end);
    std::string tail(3, '?');
    self.read(&tail[0], 3);
    return tail == "old" || tail == "new" ? tail : "???";
}

int hardeningCheck()
{
#ifndef _WIN32
    rlimit given{};
    if (::getrlimit(RLIMIT_CORE, &given) != 0)
        return 3;
#endif
    std::string error;
    if (!hardening::keepOutOfCrashDumps(&error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
#ifdef _WIN32
    return (GetErrorMode() & SEM_NOGPFAULTERRORBOX) ? 0 : 2;
#else
    // No core file; the hard limit stays, for the programs this one starts.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 ||
        core.rlim_max != given.rlim_max)
        return 2;
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 2;
#endif
}

int standIn(const std::vector<std::string> &args)
{
    if (args.empty()) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
#ifdef _WIN32
        record(mark() + "|" + cwd.u8string());
#else
        record(mark() + "|" + cwd.string());
#endif
        return 0;
    }
    if (args[0] == "sleep" && args.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[1].c_str())));
        return 0;
    }
    if (args[0] == "args") {
        std::string line;
        for (std::size_t i = 1; i < args.size(); ++i)
            line += "[" + args[i] + "]";
        record(line);
        return 0;
    }
    if (args[0] == "hardening")
        return hardeningCheck();
    if (args[0] == "env" || args[0] == "-game") {
        std::string line;
        std::vector<std::string> names(args.begin() + 1, args.end());
        if (args[0] == "-game") {
            for (const std::string &arg : args)
                line += "[" + arg + "]";
            names.clear();
            const std::string listed = variable("TAVROLUNE_STANDIN_ENV").value_or("");
            for (std::size_t start = 0; !listed.empty() && start <= listed.size();) {
                const std::size_t comma = std::min(listed.find(',', start), listed.size());
                names.push_back(listed.substr(start, comma - start));
                start = comma + 1;
            }
        }
        for (const std::string &name : names) {
            const std::optional<std::string> value = variable(name);
            line += "[" + name + (value ? "=" + *value : std::string(" unset")) + "]";
        }
        record(line);
        return 0;
    }
    return 64;
}
} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t *argv[])
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(winstrings::narrow(argv[i]));
    return standIn(args);
}
#else
int main(int argc, char *argv[])
{
    return standIn(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
