#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What Updater.exe does once the launcher has saved a new build as TavroluneLauncher.bak and
// ended: wait for the launcher's process to end, put the new build in the place of
// TavroluneLauncher.exe in one step, and start the launcher again. It touches no other file.
// Built on the standard library and the platform layer only: Updater.exe carries no Qt.
// Paths are std::string in the platform layer's form (UTF-8 on Windows).
namespace selfupdate
{

// Exit statuses of Updater.exe.
enum Status {
    Installed = 0,        // new build in place and started
    Usage = 2,            // bad command line; nothing touched
    LauncherStillRunning, // the launcher did not end in time; nothing touched
    NoNewBuild,           // TavroluneLauncher.bak missing or not a plain file
    ReplaceFailed,        // the new build could not be put in place; the old one stays
    StartFailed,          // the launcher is in place but could not be started
};

constexpr int kDefaultWaitLimitMs = 30000;

// When the new build could not be put in place, the launcher started again (the old build)
// finds why in this environment variable: it must not hand over the same build again at once,
// and tells the player. The launcher reads the same name.
constexpr char kHandOverFailedVariable[] = "TAVROLUNE_HANDOVER_FAILED";

// Right after the launcher's process ends, Windows may still hold its image for a moment (and
// a scanner may hold the file open); a few retries ride that out.
constexpr int kReplaceAttempts = 10;
constexpr int kReplaceRetryMs = 200;

struct Options {
    std::string installDir;                // where both launcher files lie
    int waitLimitMs = kDefaultWaitLimitMs; // how long the launcher may take to end
    int replaceRetryMs = kReplaceRetryMs;  // the pause between two attempts to replace
    // Seams for the failure cases; the defaults are the platform's.
    std::function<bool(std::int64_t pid, int limitMs)> waitForExit;
    std::function<bool(const std::string &source, const std::string &target, std::string *error)>
        replace;
    // `environment`: "NAME=value" entries the launcher gets besides this program's own.
    std::function<bool(const std::string &program, const std::string &workingDir,
                       const std::vector<std::string> &environment)>
        startDetached;
    std::function<void(const std::string &line)> report; // default: a line on standard output
};

// The launcher's process id from the command line (the arguments after the program name):
// exactly one, all decimal digits, above zero. Returns 0 with *error set otherwise.
std::int64_t parsePid(const std::vector<std::string> &arguments, std::string *error);

// The usage text for a bad command line.
std::string usage();

// A shorter wait for the launcher's end, from the text of a test's environment setting:
// a whole number of milliseconds from 1 up to the shipped bound. Anything else, the shipped
// bound: the setting can only ever shorten the wait.
int waitLimitFrom(const char *setting);

// Runs the whole hand-over and returns the exit status.
int run(const std::vector<std::string> &arguments, Options options);

} // namespace selfupdate
