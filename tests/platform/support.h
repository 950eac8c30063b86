#pragma once

// What the platform tests need around the code under test, for both systems: temporary
// directories (named with spaces and accents), whole-file reads and writes, running a program
// to its end with its output in a file, the process environment, a loopback client and a
// file held open.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support
{

namespace fs = std::filesystem;

// A path as the platform layer takes it (UTF-8 on Windows) and back.
std::string str(const fs::path &path);
fs::path pathOf(const std::string &text);

// A fresh directory under the system's temporary directory whose name holds a blank and
// accented letters, removed at the end of the scope.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return m_path; }
    fs::path operator/(const std::string &name) const { return m_path / pathOf(name); }

private:
    fs::path m_path;
};

void writeFile(const fs::path &path, const std::string &content);
// The path in a form the standard library can use beyond MAX_PATH: on Windows the absolute path
// with the \\?\ prefix (the library itself never adds it), elsewhere the path itself.
fs::path anyLength(const fs::path &path);
// The whole file, or "<missing>".
std::string readFile(const fs::path &path);

// The directory of the running test program, where Updater.exe and the stand-in lie.
fs::path binDir();
std::string standIn();

void setEnv(const std::string &name, const std::string &value);
void unsetEnv(const std::string &name);

struct Run {
    int status = -1; // -1: did not end within the limit (it was killed) or did not start
    std::string output;
    long long elapsedMs = 0;
};
// Runs a program to its end (at most `limitMs`) with standard output and error in one file.
Run runProgram(const fs::path &program, const std::vector<std::string> &arguments,
               const fs::path &workingDir, int limitMs);

// Starts the stand-in that sleeps `ms` milliseconds and ends; returns its pid.
std::int64_t startSleeper(int ms, const fs::path &program = {});

// Waits until a process has ended (the test's own bound, not the code under test's).
bool waitGone(std::int64_t pid, int limitMs);

void sleepMs(int ms);

// A TCP client connected to 127.0.0.1:port (the platform layer's socket type); -1 on failure.
std::intptr_t connectLoopback(std::uint16_t port);

// Holds a file open the way a program that does not share it would: on Windows without
// FILE_SHARE_DELETE, so it cannot be replaced or removed until released.
class HeldOpen
{
public:
    explicit HeldOpen(const fs::path &path);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;
    bool ok() const;
    void release();

private:
    std::intptr_t m_handle = -1;
};

} // namespace support
