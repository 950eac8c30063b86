#include "selfupdate/selfupdate.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/processwait.h"

namespace selfupdate
{

namespace
{
const char kLauncher[] = "TavroluneLauncher.exe";
const char kNewBuild[] = "TavroluneLauncher.bak";

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

std::string inDir(const std::string &dir, const char *name)
{
    if (!dir.empty() && (dir.back() == '/' || dir.back() == kSeparator))
        return dir + name;
    return dir + kSeparator + name;
}

// An environment variable's value holds no line break (and never a NUL); a system's words
// may end with one.
std::string oneLine(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? std::string("no reason given") : text;
}

bool isDigits(const std::string &text)
{
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

// Whether a program can be started from `path`: a file, reached through links if need be.
bool isStartable(const std::string &path)
{
    std::error_code ec;
#ifdef _WIN32
    const auto where = std::filesystem::u8path(path);
#else
    const std::filesystem::path where(path);
#endif
    return std::filesystem::is_regular_file(where, ec);
}
} // namespace

std::string usage()
{
    return "usage: Updater.exe <process id of the launcher>\n"
           "Waits for the launcher to end, installs TavroluneLauncher.bak as "
           "TavroluneLauncher.exe and starts it again.";
}

std::int64_t parsePid(const std::vector<std::string> &arguments, std::string *error)
{
    if (arguments.size() != 1) {
        *error = arguments.empty()
                     ? std::string("no process id given")
                     : "expected one argument, got " + std::to_string(arguments.size());
        return 0;
    }
    const std::string &text = arguments.front();
    const bool digits = isDigits(text) && text.size() <= 18;
    const std::int64_t pid = digits ? std::stoll(text) : 0;
    // Process ids fit in 31 bits; a larger number would be cut down to some other process's
    // id, whose end would be taken for the launcher's.
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) {
        *error = "\"" + text + "\" is not a process id";
        return 0;
    }
    return pid;
}

int waitLimitFrom(const char *setting)
{
    if (!setting || !isDigits(setting) || std::string(setting).size() > 9)
        return kDefaultWaitLimitMs;
    const int ms = std::stoi(setting);
    return ms >= 1 && ms <= kDefaultWaitLimitMs ? ms : kDefaultWaitLimitMs;
}

int run(const std::vector<std::string> &arguments, Options o)
{
    if (!o.report)
        o.report = [](const std::string &line) {
            std::fputs(("Updater: " + line + "\n").c_str(), stdout);
            std::fflush(stdout);
        };
    if (!o.waitForExit)
        o.waitForExit = processwait::waitForExit;
    if (!o.replace)
        o.replace = fileops::replaceFile;
    if (!o.startDetached)
        o.startDetached = [](const std::string &program, const std::string &dir,
                             const std::vector<std::string> &environment) {
            std::string error;
            return process::startDetached(program, {}, dir, &error, environment) != 0;
        };

    std::string error;
    const std::int64_t pid = parsePid(arguments, &error);
    if (!pid) {
        o.report(error);
        o.report(usage());
        return Usage;
    }

    const std::string launcher = inDir(o.installDir, kLauncher);
    const std::string newBuild = inDir(o.installDir, kNewBuild);

    // Until the launcher has ended its executable may be in use, and replacing it under a
    // running launcher would leave two builds mixed up; so without that, nothing is touched.
    if (!o.waitForExit(pid, o.waitLimitMs)) {
        o.report("the launcher (process " + std::to_string(pid) + ") did not end within " +
                 std::to_string(o.waitLimitMs / 1000) + " seconds; nothing was changed.");
        return LauncherStillRunning;
    }

    // From here on the player waits for a launcher to come back: every path ends by starting
    // whichever build stands at TavroluneLauncher.exe. When that is still the old build because
    // the new one could not be put in place, it is told why (`failure`), so that it goes on
    // with the build it has instead of handing over again at once.
    auto restart = [&](int status, const std::string &failure = {}) {
        if (!isStartable(launcher)) {
            o.report("there is no launcher to start.");
            return status == Installed ? int(StartFailed) : status;
        }
        std::vector<std::string> environment;
        if (!failure.empty())
            environment.push_back(std::string(kHandOverFailedVariable) + "=" + failure);
        if (!o.startDetached(launcher, o.installDir, environment)) {
            o.report("could not start " + launcher + ".");
            return status == Installed ? int(StartFailed) : status;
        }
        return status;
    };

    const fileops::Entry build = fileops::entryAt(newBuild);
    if (build != fileops::Entry::File) {
        o.report(build != fileops::Entry::None
                     ? newBuild + " is not a plain file; keeping the current launcher."
                     : "there is no new build (" + newBuild + "); keeping the current launcher.");
        return restart(NoNewBuild);
    }

    // The new build takes the old one's permission bits, so it runs as the old one did.
    if (!fileops::adoptPermissions(newBuild, launcher, fileops::readHead(newBuild, 4), &error)) {
        o.report("could not set the permissions of " + newBuild + " (" + error +
                 "); keeping the current launcher.");
        return restart(ReplaceFailed, "the permissions of " + std::string(kNewBuild) +
                                          " could not be set: " + oneLine(error));
    }

    bool replaced = false;
    for (int attempt = 0; attempt < kReplaceAttempts && !replaced; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.replaceRetryMs));
        replaced = o.replace(newBuild, launcher, &error);
    }
    if (!replaced) {
        o.report("could not put the new build in place (" + error +
                 "); keeping the current launcher.");
        return restart(ReplaceFailed,
                       std::string(kLauncher) + " could not be replaced: " + oneLine(error));
    }
    o.report("installed the new launcher build.");
    return restart(Installed);
}

} // namespace selfupdate
