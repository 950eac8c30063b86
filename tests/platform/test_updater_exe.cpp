// Updater.exe itself, as the launcher starts it: the real program in an installation whose
// path holds blanks and accents, with stand-in launcher builds that record their start.

#include <fstream>
#include <optional>
#include <thread>

#include "check.h"
#include "support.h"

#include "platform/fileops.h"
#include "selfupdate/selfupdate.h"

using namespace support;

namespace
{

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

const std::string kChecksums = ".\\TavroluneLauncher.exe: 0123\n";

// The stand-in's image with its build's mark appended.
void writeBuild(const fs::path &target, const std::string &mark)
{
    fs::copy_file(standIn(), target, fs::copy_options::overwrite_existing);
    std::ofstream(target, std::ios::binary | std::ios::app) << mark;
}

std::string markOf(const fs::path &build)
{
    const std::string content = readFile(build);
    return content.size() >= 3 ? content.substr(content.size() - 3) : content;
}

// An installation: the old launcher, the new build beside it, Updater.exe and a file that
// must stay untouched; the stand-ins record their starts outside it.
struct Installation {
    Installation()
    {
        writeBuild(dir / "TavroluneLauncher.exe", "old");
        writeBuild(dir / "TavroluneLauncher.bak", "new");
        writeFile(dir / "checksums.dat", kChecksums);
        fs::copy_file(binDir() / "Updater.exe", dir / "Updater.exe");
        setEnv("TAVROLUNE_STANDIN_LOG", str(markers / "started.txt"));
    }
    ~Installation() { unsetEnv("TAVROLUNE_STANDIN_LOG"); }

    Run runUpdater(const std::vector<std::string> &args) const
    {
        // Started from elsewhere: the program finds the launcher beside itself.
        return runProgram(dir / "Updater.exe", args, markers.path(), 30000);
    }
    // The mark of the build that was started, once one has recorded its start.
    std::string started(bool expectOne) const
    {
        for (int waited = 0; expectOne && waited < 10000; waited += 50) {
            if (readFile(markers / "started.txt") != "<missing>")
                break;
            sleepMs(50);
        }
        if (!expectOne)
            sleepMs(300);
        const std::string line = readFile(markers / "started.txt");
        if (line == "<missing>")
            return "";
        CHECK_EQ(line.substr(3), "|" + str(dir.path()) + "\n"); // started in its own folder
        return line.substr(0, 3);
    }

    TempDir dir;
    TempDir markers;
};

// The pid of a process that has already ended.
std::int64_t endedProcess()
{
    const std::int64_t pid = startSleeper(0);
    CHECK(pid > 0);
    CHECK(waitGone(pid, 20000));
    return pid;
}

struct Row {
    const char *name;
    const char *setup;
    int launcherMs; // how long the launcher takes to end; 0: already gone
    std::optional<std::vector<std::string>> args; // none: the launcher's pid
    int status;
    const char *launcherAfter;
    const char *started; // the build started, "" none
    const char *says;
};

void runRow(const Row &row)
{
    Installation inst;
    const std::string setup = row.setup;
    if (setup == "no-bak")
        fs::remove(inst.dir / "TavroluneLauncher.bak");
    if (setup == "short-bound")
        setEnv("TAVROLUNE_UPDATER_WAIT_LIMIT_MS", "1000");

    std::vector<std::string> args;
    if (row.args) {
        args = *row.args;
    } else {
        const std::int64_t pid = row.launcherMs ? startSleeper(row.launcherMs) : endedProcess();
        CHECK(pid > 0);
        args.push_back(std::to_string(pid));
    }
    const Run run = inst.runUpdater(args);
    unsetEnv("TAVROLUNE_UPDATER_WAIT_LIMIT_MS");

    CHECK_MSG(run.output.find(row.says) != std::string::npos, run.output);
    CHECK_EQ(run.status, row.status);
    CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.exe"), std::string(row.launcherAfter));
    CHECK_EQ(readFile(inst.dir / "checksums.dat"), kChecksums);
    if (row.status == selfupdate::Installed)
        CHECK(!fs::exists(inst.dir / "TavroluneLauncher.bak"));
    else if (setup != "no-bak")
        CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.bak"), std::string("new"));
    CHECK_EQ(inst.started(*row.started != '\0'), std::string(row.started));
}

const std::vector<std::string> kNoArgs;

const Row kRows[] = {
    {"normal hand-over", "", 800, std::nullopt, selfupdate::Installed, "new", "new",
     "installed the new launcher build"},
    {"launcher already gone", "", 0, std::nullopt, selfupdate::Installed, "new", "new",
     "installed"},
    {".bak missing", "no-bak", 0, std::nullopt, selfupdate::NoNewBuild, "old", "old",
     "there is no new build"},
    {"launcher never ends within the bound", "short-bound", 3000, std::nullopt,
     selfupdate::LauncherStillRunning, "old", "", "did not end within 1 seconds"},
    {"no argument", "", 0, kNoArgs, selfupdate::Usage, "old", "", "usage: Updater.exe"},
    {"two arguments", "", 0, std::vector<std::string>{"1", "2"}, selfupdate::Usage, "old", "",
     "usage: Updater.exe"},
    {"not a number", "", 0, std::vector<std::string>{"launcher"}, selfupdate::Usage, "old", "",
     "usage: Updater.exe"},
    {"beyond any process id", "", 0, std::vector<std::string>{"4294967297"}, selfupdate::Usage,
     "old", "", "is not a process id"},
};

struct RowCases {
    RowCases()
    {
        for (const Row &row : kRows)
            check::Register("updater", row.name, [&row] { runRow(row); });
    }
} rowCases;

} // namespace

// The old image still runs (or is held open) when the Updater comes to replace it: Windows
// refuses, and the Updater's retries carry it through once the hold ends. POSIX replaces at
// once.
TEST_CASE("updater", "the old image still running: replaced once it has ended")
{
    Installation inst;
    const std::int64_t ended = endedProcess(); // before the hold starts: spawning takes a while
    const std::int64_t running = startSleeper(1000, inst.dir / "TavroluneLauncher.exe");
    CHECK(running > 0);
    sleepMs(100); // its image is mapped
    if (kWindows) {
        // The hold is real: a replace now is refused.
        fs::copy_file(inst.dir / "TavroluneLauncher.bak", inst.dir / "probe.tmp");
        std::string error;
        CHECK(!fileops::replaceFile(str(inst.dir / "probe.tmp"),
                                    str(inst.dir / "TavroluneLauncher.exe"), &error));
        fs::remove(inst.dir / "probe.tmp");
    }
    const Run run = inst.runUpdater({std::to_string(ended)});
    CHECK_MSG(run.status == selfupdate::Installed, run.output);
    if (kWindows) // it could only succeed once the image was let go, most of a second later
        CHECK_MSG(run.elapsedMs >= 300, std::to_string(run.elapsedMs));
    CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.exe"), std::string("new"));
    CHECK_EQ(inst.started(true), std::string("new"));
    CHECK(waitGone(running, 20000));
}

TEST_CASE("updater", "the old build held open: replaced once released, kept while held")
{
    {
        Installation inst;
        const std::string ended = std::to_string(endedProcess());
        HeldOpen held(inst.dir / "TavroluneLauncher.exe");
        CHECK(held.ok());
        // Released from another thread while the Updater runs.
        std::thread releaser([&held] {
            sleepMs(700);
            held.release();
        });
        const Run run = inst.runUpdater({ended});
        releaser.join();
        CHECK_MSG(run.status == selfupdate::Installed, run.output);
        if (kWindows) // it could only succeed once the file was let go
            CHECK_MSG(run.elapsedMs >= 500, std::to_string(run.elapsedMs));
        CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.exe"), std::string("new"));
        CHECK_EQ(inst.started(true), std::string("new"));
    }
    if (!kWindows)
        return; // nothing holds a file against a rename on POSIX
    Installation inst;
    HeldOpen held(inst.dir / "TavroluneLauncher.exe");
    const Run run = inst.runUpdater({std::to_string(endedProcess())});
    CHECK_MSG(run.status == selfupdate::ReplaceFailed, run.output);
    CHECK_MSG(run.output.find("could not put the new build in place") != std::string::npos,
              run.output);
    CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.exe"), std::string("old"));
    CHECK_EQ(markOf(inst.dir / "TavroluneLauncher.bak"), std::string("new"));
    held.release();
    CHECK_EQ(inst.started(true), std::string("old"));
}
